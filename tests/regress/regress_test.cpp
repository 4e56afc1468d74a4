// Inputs that once broke the converter or the player, replayed: each must end as its
// row says. A file in tests/regress/ without a row fails the test, so every finding
// gets one.
#include <gtest/gtest.h>

#include <ruzizi/player.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {
// Every input must end the converter with its row's `outcome` as the last line.
enum class Fault : std::uint8_t {
    CONVERTER,  // found in the converter
    PLAYER,     // found in the player, which must also open it, render, seek to its last order and render again
};

struct Regression {
    const char* file;     // under tests/regress/
    Fault where;
    const char* outcome;  // the last line the converter prints
    const char* fault;    // what it caught
};

const Regression regressions[] = {
    {"mod/unnamed-sample.mod", Fault::CONVERTER, "In/Out:",
     "the writer handed a null pointer to fwrite for an empty title or sample name"},
    {"mod/endless-loop-states.mod", Fault::PLAYER, "Korvid Error: Error loading sample",
     "a song whose pattern loops never repeat a state had the player walk a day of it at every seek"},
    {"mod/delayed-arpeggios.mod", Fault::PLAYER, "In/Out:",
     "32 channels of arpeggios on rows delayed 16 times at tempo 255 had every walk of the song run each tick's effects "
     "for a day of song"},
    {"mtm/odd-16bit-sample.mtm", Fault::CONVERTER, "In/Out:",
     "the sample behind a 16-bit sample of odd byte count was read one byte early"},
    {"s3m/shared-sample-block.s3m", Fault::CONVERTER, "Korvid Error: Error loading sample",
     "600 sample records naming one 8 KiB block wrote an ORB 85 times the size of the file"},
    {"s3m/patterns-in-one-run.s3m", Fault::CONVERTER, "Korvid Error: Error loading pattern",
     "16383 patterns pointing into one 65 KB run of packed bytes read it thousands of times over"},
};

fs::path regress_dir() { return fs::path(RUZIZI_SOURCE_ROOT) / "tests" / "regress"; }

// The file loads with its samples in the bank (a sample cut short stays silent), and a
// player renders a tenth of a second, seeks to the last order and renders again.
void expect_plays(const fs::path& path, const char* fault) {
    FileHandle file{std::fopen(path.string().c_str(), "rb")};
    ASSERT_TRUE(file);
    use_sample_bank();
    ModuleHandle module{load_module(file.get())};
    ASSERT_TRUE(module) << module_error_text();
    (void)load_samples(module.get());
    std::unique_ptr<Player> player = open_player(*module, {});
    ASSERT_TRUE(player);
    std::vector<std::int16_t> out(2 * 4410);
    EXPECT_EQ(player->render(out.data(), 4410), 4410u) << fault;
    EXPECT_EQ(player->seek_order(module->song_length - 1u), 1) << fault;
    EXPECT_EQ(player->render(out.data(), 4410), 4410u) << fault;
}
using Regressions = LeakCheckedTest;
}  // namespace

TEST_F(Regressions, EveryInputEndsAsItsRowSays) {
    std::set<std::string> listed;
    for (const Regression& r : regressions) {
        SCOPED_TRACE(r.file);
        listed.insert(r.file);
        if (r.where == Fault::PLAYER) expect_plays(regress_dir() / r.file, r.fault);
        Converted c = convert_bytes(read_file(regress_dir() / r.file));
        std::string last = c.console.substr(c.console.rfind('\n', c.console.size() - 2) + 1);
        EXPECT_EQ(last.rfind(r.outcome, 0), 0u) << r.fault << "\n" << c.console;
        EXPECT_EQ(c.target_exists, c.status == 0);
        EXPECT_EQ(live_blocks(), 0u);
    }
    for (const auto& entry : fs::recursive_directory_iterator(regress_dir())) {
        if (!entry.is_regular_file() || entry.path().extension() == ".cpp") continue;
        EXPECT_TRUE(listed.count(fs::relative(entry.path(), regress_dir()).string()))
            << entry.path() << " has no row in the regression table";
    }
}

TEST_F(Regressions, SamplesClaimingMoreThanTheFileFailBeforeAnythingIsWritten) {
    Converted c = convert_bytes(read_file(regress_dir() / "s3m/shared-sample-block.s3m"));
    EXPECT_EQ(c.console, "Zanzel's .MOD .MTM .S3M .ULT .FAR .669 to .ORB converter\n\nKorvid Error: Error loading sample\n");
    EXPECT_EQ(c.stray_files, 0u);
}

TEST_F(Regressions, OddSixteenBitSampleKeepsTheNextSamplesBytes) {
    Converted c = convert_bytes(read_file(regress_dir() / "mtm/odd-16bit-sample.mtm"));
    // Must stop here on failure, since stepping back seven bytes from the end of a shorter output
    // would be undefined.
    ASSERT_EQ(c.status, 0);
    const Bytes tail = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22};
    EXPECT_EQ(Bytes(c.output.end() - static_cast<std::ptrdiff_t>(tail.size()), c.output.end()), tail);
}
