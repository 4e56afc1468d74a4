// The C interface: the three ways of loading give one module, a failing read fails the
// load and leaves nothing, the cells read as orbdump prints them, and the player renders
// the C++ player's frames, on any number of threads at once.
#include <gtest/gtest.h>

#include <ruzizi/player.h>
#include <ruzizi/ruzizi_c.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/player/song_fixture.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/support.h"
#include "tools/orbdump_lib.h"
#include "track/cell_text.h"

namespace {

namespace fs = std::filesystem;

// Deleter for CModule, so a module is freed on every way out of a test, including the early return
// of a failed ASSERT. unique_ptr does not call it for a null pointer, which is what a failed load
// leaves.
struct CModuleFree {
    void operator()(ruzizi_module* m) const { ruzizi_module_free(m); }
};
using CModule = std::unique_ptr<ruzizi_module, CModuleFree>;
// The same for players. The tests declare the module before its player, and locals are destroyed
// in reverse order, so the player goes first.
struct CPlayerFree {
    void operator()(ruzizi_player* p) const { ruzizi_player_free(p); }
};
using CPlayer = std::unique_ptr<ruzizi_player, CPlayerFree>;

// Built from the source root the build passes in, so the song is found in the source tree and not
// in the corpus.
fs::path example_path() { return fs::path{RUZIZI_SOURCE_ROOT} / "examples" / "example.mod"; }

// Caller input over bytes in memory, counting its reads; the read numbered fail_at (from
// 1) fails.
struct CountedInput {
    // Its own copy of the song, so inputs made from the same bytes do not disturb each other.
    Bytes bytes;
    // Offset of the next byte to read; a seek may set it past the end.
    std::size_t at = 0;
    std::size_t reads = 0;
    // 0 fails nothing, since reads is at least 1 by the time the two are compared.
    std::size_t fail_at = 0;

    // The callbacks get this object's address as their user pointer, so the input must neither
    // move nor go away while the returned struct is in use. The lambdas capture nothing, which is
    // what lets them become plain function pointers.
    ruzizi_io io() {
        return ruzizi_io{
            [](void* user, void* buffer, std::size_t n) -> std::size_t {
                auto& in = *static_cast<CountedInput*>(user);
                // Counted before the comparison, so reads runs from 1. The failing read returns
                // before it touches the buffer or the offset.
                if (++in.reads == in.fail_at) return RUZIZI_IO_ERROR;
                // The inner min keeps the unsigned subtraction from wrapping after a seek past the
                // end: at 120 in 100 bytes it gives 100 - 100 = 0, which is the end of the input,
                // where 100 - 120 would be a huge count.
                const std::size_t got = std::min(n, in.bytes.size() - std::min(in.at, in.bytes.size()));
                // Skipped for 0 bytes, since an empty vector may have a null data pointer and an
                // offset past the end makes no valid source address.
                if (got != 0) std::memcpy(buffer, in.bytes.data() + in.at, got);
                in.at += got;
                return got;
            },
            [](void* user, std::uint64_t offset) -> int {
                // Any offset is accepted; one past the end shows only as a read of 0 bytes. Seeks
                // are not counted in reads and do not fail.
                static_cast<CountedInput*>(user)->at = static_cast<std::size_t>(offset);
                return 0;
            },
            [](void* user) -> std::int64_t { return static_cast<std::int64_t>(static_cast<CountedInput*>(user)->at); },
            this, bytes.size()};
    }
};

// Everything the interface tells of a module, as text: two loads that give the same
// text gave the same module.
std::string describe(const ruzizi_module* m) {
    std::string text;
    appendf(text, "%s|%s|%d|%u|%u|%u|%.6f\n", ruzizi_module_title(m), ruzizi_module_type(m), ruzizi_module_format(m),
            ruzizi_module_channels(m), ruzizi_module_initial_speed(m), ruzizi_module_initial_tempo(m),
            ruzizi_module_duration(m));
    for (unsigned i = 0; i < ruzizi_module_orders(m); ++i) appendf(text, " %d", ruzizi_module_order(m, i));
    text += '\n';
    for (unsigned i = 0; i < ruzizi_module_samples(m); ++i) {
        // Cleared for each sample, so a call that fails adds zeros to the text and not the sample
        // before. The checks here are EXPECT because ASSERT needs a function that returns void.
        ruzizi_sample_info s{};
        EXPECT_EQ(ruzizi_module_sample(m, i, &s, nullptr), 1);
        appendf(text, "%s %u %u %u %u %u %u %u\n", s.name, s.length, s.loop_start, s.loop_end, s.frames, s.base_rate,
                s.volume, s.flags);
    }
    // The row count is asked for each pattern, since it is a property of the pattern and not of
    // the module.
    for (unsigned p = 0; p < ruzizi_module_patterns(m); ++p) {
        for (unsigned row = 0; row < ruzizi_module_pattern_rows(m, p); ++row) {
            for (unsigned c = 0; c < ruzizi_module_channels(m); ++c) {
                char cell[RUZIZI_CELL_TEXT_BYTES];
                EXPECT_EQ(ruzizi_module_cell_text(m, p, row, c, cell, sizeof cell, nullptr), 1);
                text += cell;
                text += '|';
            }
            // A line break per row keeps two modules with the same cells but a different channel
            // count from giving the same text.
            text += '\n';
        }
    }
    return text;
}

// A null module means the load failed, and error then holds the reason.
struct LoadResult {
    CModule module;
    int error;
};

LoadResult load_path(const fs::path& path) {
    // -1 is no code of the library (its text is "Unknown error"), so a load that leaves the error
    // unwritten does not pass for one that reported something.
    int error = -1;
    CModule module{ruzizi_load_path(path.c_str(), 0, &error)};
    return {std::move(module), error};
}

// One caller passes a temporary, which is gone once the load returns, so the module has to stand
// without these bytes from then on.
LoadResult load_memory(const Bytes& bytes) {
    int error = -1;
    CModule module{ruzizi_load_memory(bytes.data(), bytes.size(), 0, &error)};
    return {std::move(module), error};
}

// The first full song of each format (a file named m-...) that plays for at least ten
// seconds.
std::vector<fs::path> some_corpus_modules() {
    std::vector<fs::path> picked;
    for (const std::string& ext : song_extensions()) {
        std::vector<fs::path> files = corpus_files({ext});
        // Files named m-... come first and both groups keep their order. The others stay in the
        // list, so one of them is picked when no m-... file loads and is long enough.
        std::stable_partition(files.begin(), files.end(),
                              [](const fs::path& f) { return f.filename().string().starts_with("m-"); });
        for (const fs::path& f : files) {
            const LoadResult r = load_path(f);
            // The module is tested first, so a file that does not load is passed over and its
            // duration is not asked for.
            if (r.module && ruzizi_module_duration(r.module.get()) >= 10) {
                picked.push_back(f);
                break;
            }
        }
    }
    return picked;
}

// Those and the bundled example.
std::vector<fs::path> test_songs() {
    std::vector<fs::path> files = some_corpus_modules();
    // The example is added last, so the list holds at least one song even when no format offers
    // one.
    files.push_back(example_path());
    return files;
}

// The C++ player's first frames of a module loaded through the sample bank, as 16-bit
// and as float frames (two players of the same settings).
struct Rendered {
    std::vector<std::int16_t> pcm;
    std::vector<float> floats;
};

// Gives the reference the C player is compared with. A module that does not load leaves both
// vectors empty, and the caller must check for that, or two empty results would count as equal.
Rendered cpp_render(const fs::path& path, const PlayerConfig& config, std::size_t frames) {
    const BankedModule module{path};
    Rendered out;
    // Values per frame: render counts frames, while the vectors count single values.
    const std::size_t width = config.stereo ? 2 : 1;
    if (module.get() != nullptr) {
        out.pcm.resize(frames * width);
        // The argument is evaluated before resize runs, so the player fills the vector at full
        // size and it then shrinks to the frames really made. With 100 stereo frames asked for and
        // 60 made, the vector goes from 200 values to 120.
        out.pcm.resize(open_player(*module.get(), config)->render(out.pcm.data(), frames) * width);
        out.floats.resize(frames * width);
        // A second player, because rendering moves a player on and the float frames must start at
        // the beginning too.
        out.floats.resize(open_player(*module.get(), config)->render_float(out.floats.data(), frames) * width);
    }
    return out;
}

// Opens a player and records a test failure unless the error reads RUZIZI_OK. The pointer may
// still be null, so the helpers below test it before rendering.
CPlayer c_player(const ruzizi_module* module, const ruzizi_player_config& config) {
    int error = -1;
    CPlayer player{ruzizi_player_open(module, &config, &error)};
    EXPECT_EQ(error, RUZIZI_OK);
    return player;
}

// Renders from where the player stands, so calls in a row give consecutive stretches of the song.
// The width must match the player's setting: a stereo player writes two values a frame and would
// overrun a buffer made for one.
std::vector<std::int16_t> c_render(ruzizi_player* player, std::size_t frames, unsigned width = 2) {
    std::vector<std::int16_t> out(frames * width);
    out.resize(ruzizi_player_render(player, out.data(), frames) * width);
    return out;
}

// Opens a fresh player for each call, so the frames start at the beginning of the song.
std::vector<std::int16_t> c_render(const ruzizi_module* module, const ruzizi_player_config& config, std::size_t frames) {
    CPlayer player = c_player(module, config);
    return player ? c_render(player.get(), frames, config.stereo != 0 ? 2 : 1) : std::vector<std::int16_t>{};
}

std::vector<float> c_render_float(const ruzizi_module* module, const ruzizi_player_config& config, std::size_t frames) {
    CPlayer player = c_player(module, config);
    const std::size_t width = config.stereo != 0 ? 2 : 1;
    std::vector<float> out(frames * width);
    // Cut to the frames made, so that a song ending at a different frame shows in the comparison
    // as a different length.
    if (player) out.resize(ruzizi_player_render_float(player.get(), out.data(), frames) * width);
    return out;
}

ruzizi_player_config config_at(std::uint32_t rate) {
    ruzizi_player_config config;
    // The struct is declared without values, so the defaults must be filled in first; setting the
    // rate before this call would lose it.
    ruzizi_player_config_default(&config);
    config.rate = rate;
    return config;
}

// Files that no way can load belong here too: the three loads must then fail with the same code.
// The asserts on codes and null pointers come before the descriptions, which need a module from
// each way.
TEST(CApiLoad, PathMemoryAndCallbacksGiveTheSameModule) {
    SKIP_WITHOUT_CORPUS();
    std::vector<fs::path> files = corpus_files(song_extensions());
    files.push_back(example_path());
    std::size_t loaded = 0;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = read_file(path);
        LoadResult from_path = load_path(path);
        LoadResult from_memory = load_memory(bytes);
        CountedInput input{bytes};
        const ruzizi_io io = input.io();
        int io_error = -1;
        CModule from_io{ruzizi_load_io(&io, 0, &io_error)};
        ASSERT_EQ(from_path.error, from_memory.error);
        ASSERT_EQ(from_path.error, io_error);
        // The negation turns each pointer into a bool, so this compares whether there is a module
        // and not its address.
        ASSERT_EQ(!from_path.module, !from_memory.module);
        ASSERT_EQ(!from_path.module, !from_io);
        if (!from_path.module) continue;
        ++loaded;
        const std::string described = describe(from_path.module.get());
        EXPECT_EQ(described, describe(from_memory.module.get()));
        EXPECT_EQ(described, describe(from_io.get()));
    }
    // Keeps the test from passing when nearly everything is refused alike: of 41 files at least 21
    // must load, since 41 / 2 is 20.
    EXPECT_GT(loaded, files.size() / 2);
}

// The probe is compared with a real load of the same bytes. Where the load succeeds, both must
// name the same format; where it fails, the probe may still claim the file, or must report it as
// unknown.
TEST(CApiLoad, ProbeNamesTheFormatThatLoadsWithoutLoading) {
    SKIP_WITHOUT_CORPUS();
    std::size_t untagged = 0;
    for (const fs::path& path : corpus_files(song_extensions())) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = read_file(path);
        // Taken before the probe and compared right after it, before the load below allocates
        // anything of its own.
        const std::size_t blocks = live_blocks();
        int format = -1, error = -1;
        const int probed = ruzizi_probe(bytes.data(), bytes.size(), 0, &format, &error);
        EXPECT_EQ(live_blocks(), blocks);
        const LoadResult r = load_memory(bytes);
        if (r.module) {
            ASSERT_EQ(probed, 1);
            EXPECT_EQ(format, ruzizi_module_format(r.module.get()));
            continue;
        }
        if (probed == 1) continue;  // claimed, and damaged past the probe's look
        EXPECT_EQ(error, RUZIZI_ERROR_UNKNOWN);
        // Untagged 15-sample MODs are taken when the call asks for them.
        if (ruzizi_probe(bytes.data(), bytes.size(), RUZIZI_UNTAGGED_MOD, &format, nullptr) == 1) {
            EXPECT_EQ(format, RUZIZI_FORMAT_MOD);
            int load_error = -1;
            CModule module{ruzizi_load_memory(bytes.data(), bytes.size(), RUZIZI_UNTAGGED_MOD, &load_error)};
            // The probe's claim alone is not enough: the file counts only when it also loads with
            // the same flag.
            if (module) ++untagged;
        }
    }
    EXPECT_GT(untagged, 5u);
    int format = -1;
    // These four bytes are no whole module, yet the probe claims them: it goes by the start of the
    // data.
    EXPECT_EQ(ruzizi_probe("OR00", 4, 0, &format, nullptr), 1);
    EXPECT_EQ(format, RUZIZI_FORMAT_ORB);
    EXPECT_STREQ(ruzizi_format_name(format), "ORB");
}

// One load without a failure counts the reads; then the load is repeated once per read, with read
// 1, 2, 3 and so on failing. A song that takes 40 reads is thus loaded 41 times.
TEST(CApiLoad, ReadFailingAtAnyCallFailsTheLoadAndLeavesNothing) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<fs::path> files = test_songs();
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        CountedInput whole{read_file(path)};
        const ruzizi_io whole_io = whole.io();
        CModule ok{ruzizi_load_io(&whole_io, 0, nullptr)};
        ASSERT_TRUE(ok);
        // Freed before the blocks are counted, or the count would include this module and the
        // comparisons below would start too high.
        ok.reset();
        const std::size_t blocks = live_blocks();
        for (std::size_t n = 1; n <= whole.reads; ++n) {
            SCOPED_TRACE(n);
            // The values are bytes, at, reads and fail_at in the order of the fields, so each
            // round starts at offset 0 with no reads counted.
            CountedInput input{whole.bytes, 0, 0, n};
            const ruzizi_io io = input.io();
            int error = -1;
            CModule module{ruzizi_load_io(&io, 0, &error)};
            EXPECT_FALSE(module);
            // The same code whichever read fails: an input error must not be reported as damage to
            // the part being read, such as a short pattern.
            EXPECT_EQ(error, RUZIZI_ERROR_READ);
            EXPECT_EQ(live_blocks(), blocks);
        }
    }
}

TEST(CApiLoad, FailuresSayWhyInTheLibrarysWords) {
    TempDir dir;
    Bytes header_cut = mod_one_note();
    // A MOD with 31 samples has 20 + 31 * 30 + 2 + 128 + 4 = 1084 bytes before its first pattern.
    // A pattern of four channels takes 64 * 4 * 4 = 1024 bytes, so 100 are far too few.
    header_cut.resize(1084 + 100);  // the tag is there, the pattern is not
    struct Case {
        const char* what;
        Bytes bytes;
        int want;
        const char* text;
    };
    const Case cases[] = {
        {"not a module", Bytes(2000, 'x'), RUZIZI_ERROR_UNKNOWN, "Unknown type of module"},
        {"empty", Bytes{}, RUZIZI_ERROR_UNKNOWN, "Unknown type of module"},
        {"pattern cut short", header_cut, RUZIZI_ERROR_PATTERN, "Error loading pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file is written anew for each case, so loading by path and from memory see the
        // same bytes and must give the same code.
        write_file(dir / "song", c.bytes);
        EXPECT_EQ(load_path(dir / "song").error, c.want);
        EXPECT_EQ(load_memory(c.bytes).error, c.want);
        EXPECT_STREQ(ruzizi_error_text(c.want), c.text);
    }
    EXPECT_EQ(load_path(dir / "missing").error, RUZIZI_ERROR_OPEN);
    int error = -1;
    // A null pointer with a size above 0 is refused as an argument error, before the question of a
    // format arises.
    EXPECT_EQ(ruzizi_load_memory(nullptr, 10, 0, &error), nullptr);
    EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);
    EXPECT_STREQ(ruzizi_error_text(RUZIZI_ERROR_ARGUMENT), "Invalid argument");
    EXPECT_STREQ(ruzizi_error_text(RUZIZI_ERROR_READ), "Could not read the input");
    // One number above the known codes and one below them: both must give a text and not reach
    // outside the list.
    EXPECT_STREQ(ruzizi_error_text(99), "Unknown error");
    EXPECT_STREQ(ruzizi_error_text(-1), "Unknown error");
    // The test's own vectors are still alive here, so the count covers the library's blocks and
    // not theirs. It is compared with 0, so it also fails if an earlier test in the same process
    // left a block behind.
    EXPECT_EQ(live_blocks(), 0u);
}

TEST(CApiMetadata, TellsTheModulesFieldsAndBounds) {
    ModFixture f;
    f.title = "metadata song";
    f.song_length = 3;
    f.orders = {1, 0, 1};
    f.patterns = 2;
    // MOD files count sample lengths and loops in words of two bytes. Length 8 becomes 16, loop
    // start 2 becomes 4, and loop length 4 becomes 8, so the loop ends at 4 + 8 = 12; the second
    // sample's 3 words are 6 bytes.
    f.samples = {{"looped", 8, 0, 48, 2, 4}, {"plain", 3}};
    f.sample_data = Bytes(22, 0x11);
    // Pattern 1, row 5, channel 2: sample 1 at period 428 with effect C and parameter 20 hex. The
    // cell checks below look for these values at this place.
    f.events = {{1, 5, 2, 1, 428, 0xC, 0x20}};
    const LoadResult r = load_memory(f.build());
    ASSERT_TRUE(r.module);
    const ruzizi_module* m = r.module.get();
    EXPECT_STREQ(ruzizi_module_title(m), "metadata song");
    EXPECT_EQ(ruzizi_module_format(m), RUZIZI_FORMAT_MOD);
    EXPECT_STREQ(ruzizi_format_name(RUZIZI_FORMAT_MOD), "MOD");
    EXPECT_EQ(ruzizi_module_orders(m), 3u);
    EXPECT_EQ(ruzizi_module_order(m, 0), 1);
    // The song has orders 0 to 2; an index past them gives -1, which no pattern number can be.
    EXPECT_EQ(ruzizi_module_order(m, 3), -1);
    EXPECT_EQ(ruzizi_module_pattern_rows(m, 1), 64u);
    // Patterns 0 and 1 exist. A number past them has 0 rows, so a loop over its rows simply does
    // nothing.
    EXPECT_EQ(ruzizi_module_pattern_rows(m, 2), 0u);

    ruzizi_sample_info s{};
    ASSERT_EQ(ruzizi_module_sample(m, 0, &s, nullptr), 1);
    EXPECT_STREQ(s.name, "looped");
    EXPECT_EQ(s.length, 16u);
    EXPECT_EQ(s.loop_start, 4u);
    EXPECT_EQ(s.loop_end, 12u);
    EXPECT_EQ(s.frames, 16u);
    EXPECT_NE(s.flags & RUZIZI_SAMPLE_LOOP, 0);
    ASSERT_EQ(ruzizi_module_sample(m, 1, &s, nullptr), 1);
    EXPECT_EQ(s.length, 6u);
    EXPECT_EQ(s.frames, 6u);  // the file holds 22 bytes: 16 + 6
    int error = -1;
    // The sample count is itself the first index out of range.
    EXPECT_EQ(ruzizi_module_sample(m, ruzizi_module_samples(m), &s, &error), 0);
    EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);

    ruzizi_cell cell{};
    ASSERT_EQ(ruzizi_module_cell(m, 1, 5, 2, &cell, &error), 1);
    // Notes count semitones from 0, twelve to an octave: 48 = 4 * 12 is the C-4 of the text below.
    // The instrument counts from 0 here and from 1 in the text, so 0 here is 001 there.
    EXPECT_EQ(cell.note, 48);
    EXPECT_EQ(cell.instrument, 0);
    ASSERT_EQ(cell.effect_count, 1u);
    EXPECT_EQ(cell.effects[0].command, RUZIZI_EFFECT_MOD + 0xC);
    EXPECT_EQ(cell.effects[0].parameter, 0x20);
    char text[RUZIZI_CELL_TEXT_BYTES];
    ASSERT_EQ(ruzizi_module_cell_text(m, 1, 5, 2, text, sizeof text, &error), 1);
    EXPECT_STREQ(text, "C-4 001  C20  ...  ...");
    ASSERT_EQ(ruzizi_module_cell(m, 1, 5, 1, &cell, &error), 1);
    // The channel next to the event is empty: the call still succeeds, with -1 for no note and no
    // effects.
    EXPECT_EQ(cell.note, -1);
    EXPECT_EQ(cell.effect_count, 0u);
    struct Outside {
        unsigned pattern, row, channel;
        std::size_t size;
    };
    // The first three are each one past a limit: pattern 2 of 2, row 64 of 64, channel 4 of 4. The
    // last names the cell read above, whose text has 22 characters and needs a 23rd byte for the
    // terminator, so a size of 22 is one too small.
    for (const Outside& o : {Outside{2, 0, 0, 64}, Outside{0, 64, 0, 64}, Outside{0, 0, 4, 64}, Outside{1, 5, 2, 22}}) {
        error = -1;
        // The numeric cell takes no buffer size, so the case with the short buffer would succeed
        // here and is tried on the text call only.
        if (o.size == 64) {
            EXPECT_EQ(ruzizi_module_cell(m, o.pattern, o.row, o.channel, &cell, &error), 0);
        }
        EXPECT_EQ(ruzizi_module_cell_text(m, o.pattern, o.row, o.channel, text, o.size, &error), 0);
        EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);
    }
}

// orbdump's grid lines: the row number, then each channel's cell after " | ".
std::vector<std::string> orbdump_cells(const fs::path& path, unsigned pattern) {
    TempDir dir;
    const std::string number = std::to_string(pattern);
    const char* args[] = {path.c_str(), number.c_str()};
    std::FILE* out = std::fopen((dir / "dump").c_str(), "wb");
    EXPECT_EQ(run_orbdump(args, out, stderr), 0);
    // Closed before the file is read back, since the last lines may still be in the stream's
    // buffer.
    std::fclose(out);
    const Bytes dump = read_file(dir / "dump");
    std::vector<std::string> cells;
    std::string text(dump.begin(), dump.end());
    std::size_t line_start = text.find('\n') + 1;  // past "Pattern N: R rows"
    while (line_start < text.size()) {
        const std::size_t end = text.find('\n', line_start);
        const std::string line = text.substr(line_start, end - line_start);
        line_start = end + 1;
        if (line.empty() || line[0] == ' ') continue;  // the blank line, the "+ channel" lines
        // A cell runs from the end of one separator to the start of the next, or to the end of the
        // line. From "05 | A | B" the loop takes A, then B; the row number before the first
        // separator is passed over.
        for (std::size_t at = line.find(" | "); at != std::string::npos;) {
            const std::size_t next = line.find(" | ", at + 3);
            // The grid may pad a cell to its column, so trailing spaces are removed below before
            // it is compared with the bare cell text.
            std::string cell = line.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3);
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            cells.push_back(cell);
            at = next;
        }
    }
    return cells;
}

TEST(CApiPattern, CellTextIsOrbdumpsGrid) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<fs::path> files = test_songs();
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        const LoadResult r = load_path(path);
        ASSERT_TRUE(r.module);
        const ruzizi_module* m = r.module.get();
        // At most four patterns of each song are compared, since every one of them runs the dump
        // again.
        for (unsigned p = 0; p < std::min(ruzizi_module_patterns(m), 4u); ++p) {
            std::vector<std::string> cells;
            for (unsigned row = 0; row < ruzizi_module_pattern_rows(m, p); ++row) {
                for (unsigned c = 0; c < ruzizi_module_channels(m); ++c) {
                    char text[RUZIZI_CELL_TEXT_BYTES];
                    ASSERT_EQ(ruzizi_module_cell_text(m, p, row, c, text, sizeof text, nullptr), 1);
                    // Collected row by row and, within a row, channel by channel, the order in
                    // which the grid is read back. Comparing the whole lists also catches a
                    // missing or extra cell.
                    cells.emplace_back(text);
                }
            }
            EXPECT_EQ(cells, orbdump_cells(path, p)) << "pattern " << p;
        }
    }
}

TEST(CApiConvert, GivesTheCommandLinesBytesAndText) {
    SKIP_WITHOUT_CORPUS();
    std::vector<fs::path> files = corpus_files(song_extensions());
    files.push_back(example_path());
    TempDir dir;
    std::size_t converted = 0;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        const fs::path target = dir / "out.orb";
        // Removes the file of the round before, so a conversion that writes nothing cannot be
        // compared with an older result.
        fs::remove(target);
        const ProcessResult cli = run_ruzizi({path.string(), target.string()});
        const Bytes bytes = read_file(path);
        void* orb = nullptr;
        std::size_t orb_size = 0;
        char* console = nullptr;
        int error = -1;
        const int status = ruzizi_convert(bytes.data(), bytes.size(), 0, &orb, &orb_size, &console, &error);
        // The text is handed out for failed conversions too, so it is checked before the status is
        // looked at. The caller owns it and gives it back with ruzizi_free.
        ASSERT_NE(console, nullptr);
        EXPECT_EQ(std::string(console), cli.output);
        ruzizi_free(console);
        EXPECT_EQ(status == 1, cli.status == 0);
        if (status == 1) {
            ++converted;
            ASSERT_NE(orb, nullptr);
            EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(orb), static_cast<std::uint8_t*>(orb) + orb_size), read_file(target));
        } else {
            EXPECT_EQ(orb, nullptr);
            EXPECT_NE(cli.output.find(std::string("Korvid Error: ") + ruzizi_error_text(error)), std::string::npos);
        }
        // Runs after failures too, when orb is null.
        ruzizi_free(orb);
        // Without the text, the same bytes.
        void* quiet = nullptr;
        std::size_t quiet_size = 0;
        // Null is accepted for both the console text and the error, and leaving them out must not
        // change the outcome.
        EXPECT_EQ(ruzizi_convert(bytes.data(), bytes.size(), 0, &quiet, &quiet_size, nullptr, nullptr), status);
        EXPECT_EQ(quiet_size, orb_size);
        ruzizi_free(quiet);
    }
    EXPECT_GT(converted, files.size() / 2);
    EXPECT_EQ(live_blocks(), 0u);
}

TEST(CApiPlayer, RendersTheCppPlayersFrames) {
    SKIP_WITHOUT_CORPUS();
    struct Setting {
        const char* what;
        ruzizi_player_config c;
    };
    // The values are, in order: rate, stereo, interpolation, repeat, forever, separation in
    // percent, gain in dB and fade in seconds.
    const Setting settings[] = {
        {"defaults", {44100, 1, RUZIZI_INTERPOLATION_LINEAR, 1, 0, 100, 0, 0}},
        {"mono, 22050 Hz, no interpolation", {22050, 0, RUZIZI_INTERPOLATION_NONE, 1, 0, 100, 0, 0}},
        {"two passes, half separation, fade", {32000, 1, RUZIZI_INTERPOLATION_LINEAR, 2, 0, 50, 0, 1.5}},
        {"for ever, 9 dB louder", {48000, 1, RUZIZI_INTERPOLATION_LINEAR, 1, 1, 100, 9.0, 0}},
    };
    const std::vector<fs::path> files = test_songs();
    for (const fs::path& path : files) {
        const LoadResult r = load_path(path);
        ASSERT_TRUE(r.module);
        for (const Setting& s : settings) {
            SCOPED_TRACE(path.string() + ", " + s.what);
            // The C++ settings are filled in by hand, field by field, so a field the C interface
            // passed on wrongly would show as different frames.
            PlayerConfig config;
            config.rate = s.c.rate;
            config.stereo = s.c.stereo != 0;
            config.interpolation = s.c.interpolation == RUZIZI_INTERPOLATION_NONE ? Interpolation::NONE
                                                                                  : Interpolation::LINEAR;
            config.loops = s.c.repeat;
            config.separation = static_cast<std::uint8_t>(s.c.separation);
            config.fade_seconds = s.c.fade_seconds;
            config.forever = s.c.forever != 0;
            config.gain_db = s.c.gain_db;
            // Three seconds at the setting's own rate: 44100 gives 132300 frames, which in stereo
            // are 264600 values.
            const std::size_t frames = 3 * s.c.rate;
            const Rendered want = cpp_render(path, config, frames);
            // Without this, a reference that failed to load would equal a C render that gave
            // nothing.
            ASSERT_FALSE(want.pcm.empty());
            EXPECT_EQ(c_render(r.module.get(), s.c, frames), want.pcm);
            EXPECT_EQ(c_render_float(r.module.get(), s.c, frames), want.floats);
        }
    }
    ruzizi_player_config bad;
    ruzizi_player_config_default(&bad);
    // Just below 8000, a rate the next test opens players with.
    bad.rate = 7999;
    int error = -1;
    const LoadResult r = load_path(example_path());
    EXPECT_EQ(ruzizi_player_open(r.module.get(), &bad, &error), nullptr);
    EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);
    // This call has no error to write, so refused settings show as a length of 0.
    EXPECT_EQ(ruzizi_render_length(r.module.get(), &bad, 1000), 0u);
    // Back to a valid rate, so that the gain is the only thing left to refuse.
    bad = config_at(44100);
    bad.gain_db = 1000;
    EXPECT_EQ(ruzizi_player_open(r.module.get(), &bad, &error), nullptr);
    EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);
}

// Played for ever, the song goes on at its jump target: frame for frame the render of
// three passes over their length, and on past it.
TEST(CApiPlayer, ForeverIsThreePassesWithoutASeamAndGoesOn) {
    SKIP_WITHOUT_CORPUS();
    // Full songs of at most two minutes: three passes of a longer one take long to render.
    std::vector<fs::path> files;
    for (const fs::path& f : corpus_files(song_extensions())) {
        const LoadResult r = load_path(f);
        // A file that does not load counts as 0 seconds long and so drops out at the lower limit.
        const double seconds = r.module ? ruzizi_module_duration(r.module.get()) : 0;
        if (f.filename().string().starts_with("m-") && seconds >= 10 && seconds <= 120 && files.size() < 4) {
            files.push_back(f);
        }
    }
    files.push_back(example_path());
    // Four songs from the corpus and the example; fewer would mean the corpus has too few of
    // fitting length.
    ASSERT_EQ(files.size(), 5u);
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        const LoadResult r = load_path(path);
        ASSERT_TRUE(r.module);
        // A low rate keeps the number of frames small, as whole songs are rendered here.
        ruzizi_player_config three = config_at(8000), forever = config_at(8000);
        three.repeat = 3;
        forever.forever = 1;
        // The three passes without the tenth of a second in which their last voices fade.
        const std::uint64_t passes = ruzizi_render_length(r.module.get(), &three, UINT64_MAX) - 8000 / 10;
        ASSERT_GT(passes, 3 * 8000u);
        // An endless song has no length of its own, so the answer is the cap itself.
        EXPECT_EQ(ruzizi_render_length(r.module.get(), &forever, 10 * passes), 10 * passes);
        CPlayer endless = c_player(r.module.get(), forever);
        EXPECT_EQ(c_render(endless.get(), passes), c_render(r.module.get(), three, passes));
        // The same player goes on from the frame where the comparison stopped, so these ten
        // seconds lie past the end of the third pass.
        const std::vector<std::int16_t> after = c_render(endless.get(), 10 * 8000);
        EXPECT_EQ(after.size(), 2 * 10 * 8000u);
        // Fails only if every value is 0: a player that went on in silence would still deliver the
        // full number of frames.
        EXPECT_NE(std::count(after.begin(), after.end(), 0), static_cast<std::ptrdiff_t>(after.size()));
        EXPECT_EQ(ruzizi_player_ended(endless.get()), 0);
    }
}

TEST(CApiPlayer, SeekLandsWithinATickAndThePositionSaysSo) {
    const LoadResult r = load_path(example_path());
    ASSERT_TRUE(r.module);
    const double duration = ruzizi_module_duration(r.module.get());
    CPlayer player = c_player(r.module.get(), config_at(44100));
    // Forward to the middle and near the end, then back almost to the start, so one player is made
    // to seek in both directions.
    for (const double at : {7.3, duration / 2, duration - 0.5, 1.01}) {
        SCOPED_TRACE(at);
        int error = -1;
        ASSERT_EQ(ruzizi_player_seek_seconds(player.get(), at, &error), 1);
        ruzizi_position p{};
        ruzizi_player_position(player.get(), &p);
        ASSERT_GT(p.tempo, 0u);
        // A tick lasts 2.5 / tempo seconds, 0.02 at tempo 125. The tempo is asserted above 0 first
        // because it divides here.
        EXPECT_LE(std::abs(p.seconds - at), 2.5 / p.tempo);
        EXPECT_EQ(p.pattern, static_cast<unsigned>(ruzizi_module_order(r.module.get(), p.order)));
        // Rendering on from there moves the song time on with the output.
        (void)c_render(player.get(), 4410);
        ruzizi_position later{};
        ruzizi_player_position(player.get(), &later);
        // 4410 frames at 44100 Hz are 0.1 seconds; the reported time may again be off by up to a
        // tick.
        EXPECT_NEAR(later.seconds, p.seconds + 0.1, 2.5 / p.tempo);
    }
    int error = -1;
    ASSERT_EQ(ruzizi_player_seek_seconds(player.get(), 0.0, &error), 1);
    ruzizi_position start{};
    ruzizi_player_position(player.get(), &start);
    // The start is compared exactly, with no tolerance: order, row, tick and time must all be 0.
    EXPECT_EQ(std::make_tuple(start.order, start.row, start.tick, start.seconds), std::make_tuple(0u, 0u, 0u, 0.0));
    EXPECT_EQ(ruzizi_player_seek_seconds(player.get(), duration + 10, &error), 0);
    EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);
    ASSERT_EQ(ruzizi_player_seek_order(player.get(), 2, 5, &error), 1);
    (void)c_render(player.get(), 1);  // the position is the one of the tick that plays
    ruzizi_position p{};
    ruzizi_player_position(player.get(), &p);
    EXPECT_EQ(p.order, 2u);
    EXPECT_EQ(p.row, 5u);
    // The number of orders is the first order out of range.
    EXPECT_EQ(ruzizi_player_seek_order(player.get(), ruzizi_module_orders(r.module.get()), 0, &error), 0);
}

// A muted channel sounds as one at volume 0 and the song flows on as it would; the
// channel's meter reads 0 while another's does not.
TEST(CApiPlayer, MuteEqualsVolumeZeroAndDiffersFromTheSong) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<fs::path> files = test_songs();
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.string());
        const LoadResult r = load_path(path);
        ASSERT_TRUE(r.module);
        const ruzizi_player_config config = config_at(22050);
        // Three players with the same settings, so whatever differs between their frames comes
        // from the mute or the volume alone.
        CPlayer muted = c_player(r.module.get(), config), quiet = c_player(r.module.get(), config),
                plain = c_player(r.module.get(), config);
        int error = -1;
        // The channel that sounds most in the first ten seconds.
        unsigned loudest = 0;
        double loudest_level = 0;
        {
            // A player of its own, so the search does not move the three that are compared from
            // the start of the song.
            CPlayer probe = c_player(r.module.get(), config);
            std::vector<double> peak(ruzizi_player_channels(probe.get()), 0.0);
            // 100 blocks of 2205 frames are 220500, the ten seconds rendered below. The meter is
            // read after each block and its highest value kept, since a channel may happen to be
            // silent at any one moment.
            for (int block = 0; block < 100; ++block) {
                (void)c_render(probe.get(), 2205);
                for (unsigned c = 0; c < peak.size(); ++c) {
                    ruzizi_channel_view view{};
                    ASSERT_EQ(ruzizi_player_channel(probe.get(), c, &view, &error), 1);
                    EXPECT_GE(view.level, 0.0);
                    EXPECT_LE(view.level, 1.0);
                    peak[c] = std::max(peak[c], view.level);
                }
            }
            loudest = static_cast<unsigned>(std::max_element(peak.begin(), peak.end()) - peak.begin());
            loudest_level = peak[loudest];
        }
        // Muting a channel that never sounds would change nothing, and the comparison with the
        // plain song would then fail for no fault of the mute.
        ASSERT_GT(loudest_level, 0.0);
        ASSERT_EQ(ruzizi_player_set_mute(muted.get(), loudest, 1, &error), 1);
        ASSERT_EQ(ruzizi_player_set_volume(quiet.get(), loudest, 0.0, &error), 1);
        const std::vector<std::int16_t> without = c_render(muted.get(), 10 * 22050);
        EXPECT_EQ(without, c_render(quiet.get(), 10 * 22050));
        EXPECT_NE(without, c_render(plain.get(), 10 * 22050));
        ruzizi_channel_view view{};
        ASSERT_EQ(ruzizi_player_channel(muted.get(), loudest, &view, &error), 1);
        EXPECT_EQ(view.level, 0.0);
        ruzizi_position a{}, b{};
        ruzizi_player_position(muted.get(), &a);
        ruzizi_player_position(plain.get(), &b);
        // Both players have rendered the same number of frames, so equal places mean the muted
        // channel still had its effect on the flow of the song.
        EXPECT_EQ(std::make_tuple(a.order, a.row, a.tick), std::make_tuple(b.order, b.row, b.tick));
    }
    const LoadResult r = load_path(example_path());
    CPlayer player = c_player(r.module.get(), config_at(22050));
    int error = -1;
    // The example has four channels, 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(ruzizi_player_set_mute(player.get(), 4, 1, &error), 0);
    EXPECT_EQ(ruzizi_player_set_volume(player.get(), 0, 1.5, &error), 0);
    EXPECT_EQ(ruzizi_player_set_gain(player.get(), 1000, &error), 0);
    EXPECT_EQ(error, RUZIZI_ERROR_ARGUMENT);
}

// Each thread loads its own module (from memory, through callbacks or from its path),
// renders it and converts it; every result equals the one made alone.
TEST(Concurrency, CApiLoadsPlaysAndConvertsOnEightThreads) {
    SKIP_WITHOUT_CORPUS();
    std::vector<fs::path> paths;
    for (const fs::path& f : corpus_files(song_extensions())) {
        if (paths.size() == 8) break;
        const LoadResult r = load_path(f);
        const Bytes bytes = read_file(f);
        void* orb = nullptr;
        std::size_t size = 0;
        // Tried beforehand, so that each of the eight songs is known to load, convert and last
        // longer than the one second rendered below.
        const bool converts = ruzizi_convert(bytes.data(), bytes.size(), 0, &orb, &size, nullptr, nullptr) == 1;
        ruzizi_free(orb);
        if (r.module && converts && ruzizi_module_duration(r.module.get()) >= 2) paths.push_back(f);
    }
    ASSERT_EQ(paths.size(), 8u);
    const ruzizi_player_config config = config_at(22050);
    constexpr std::size_t frames = 22050;
    struct Result {
        std::vector<std::int16_t> pcm;
        Bytes orb;
    };
    // The index picks both the song and the way of loading: 0, 3 and 6 load from memory, 1, 4 and
    // 7 through callbacks, 2 and 5 by path. Run alone and in a thread, an index therefore does the
    // same work.
    auto run = [&](std::size_t i) {
        const Bytes bytes = read_file(paths[i]);
        CModule module;
        if (i % 3 == 0) {
            module.reset(ruzizi_load_memory(bytes.data(), bytes.size(), 0, nullptr));
        } else if (i % 3 == 1) {
            // The input ends with this branch while the module is rendered after it, so a loaded
            // module must not need its callbacks any more.
            CountedInput input{bytes};
            const ruzizi_io io = input.io();
            module.reset(ruzizi_load_io(&io, 0, nullptr));
        } else {
            module.reset(ruzizi_load_path(paths[i].c_str(), 0, nullptr));
        }
        Result result;
        // An empty result is not passed over: the checks for empty frames and bytes at the end
        // catch it.
        if (!module) return result;
        result.pcm = c_render(module.get(), config, frames);
        void* orb = nullptr;
        std::size_t size = 0;
        if (ruzizi_convert(bytes.data(), bytes.size(), 0, &orb, &size, nullptr, nullptr) == 1) {
            result.orb.assign(static_cast<std::uint8_t*>(orb), static_cast<std::uint8_t*>(orb) + size);
        }
        ruzizi_free(orb);
        return result;
    };
    std::vector<Result> alone;
    // The reference runs finish one after another before the first thread starts.
    for (std::size_t i = 0; i < paths.size(); ++i) alone.push_back(run(i));
    // Sized in full beforehand, so each thread writes to an element of its own and the vector does
    // not move under them; no lock is needed.
    std::vector<Result> together(paths.size());
    std::vector<std::thread> threads;
    // The index is captured by value: by reference, a thread could see the loop's later value and
    // work on another thread's song.
    for (std::size_t i = 0; i < paths.size(); ++i) threads.emplace_back([&, i] { together[i] = run(i); });
    // All threads must be done before any result is read.
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].string());
        // Two empty results would compare equal, so the reference must hold something for the
        // comparisons to mean anything.
        EXPECT_FALSE(alone[i].pcm.empty());
        EXPECT_FALSE(alone[i].orb.empty());
        EXPECT_EQ(together[i].pcm, alone[i].pcm);
        EXPECT_EQ(together[i].orb, alone[i].orb);
    }
}

}  // namespace
