// Every corpus file cut at every offset of its first 4 KiB and at a spread of offsets
// beyond: each cut converts or fails with one of the converter's error lines, leaks
// nothing, and a failed run leaves no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/leak_checked_test.h"
#include "tests/support/sweep.h"

namespace fs = std::filesystem;

namespace {
std::vector<std::size_t> cut_offsets(std::size_t size) {
    std::vector<std::size_t> cuts;
    const std::size_t dense = std::min<std::size_t>(size, 4096);
    for (std::size_t n = 0; n < dense; ++n) cuts.push_back(n);
    if (size > 4096) {
        constexpr std::size_t spread = 64;
        for (std::size_t i = 0; i < spread; ++i) cuts.push_back(4096 + (size - 4096) * i / spread);
        cuts.push_back(size - 1);
    }
    cuts.push_back(size);
    std::reverse(cuts.begin(), cuts.end());  // longest first: each cut only shortens the file
    return cuts;
}

class TruncationSweep : public LeakCheckedTest, public ::testing::WithParamInterface<fs::path> {};
}  // namespace

// The sweep has no cases without the corpus; this test says so instead.
TEST(TruncationSweepCorpus, IsThere) {
    SKIP_WITHOUT_CORPUS();
    EXPECT_FALSE(corpus_files({""}).empty());
}
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TruncationSweep);

TEST_P(TruncationSweep, EveryCutConvertsOrFailsWithAnErrorLine) {
    const Bytes whole = read_file(GetParam());
    std::size_t checked_on_disk = 0;
    for (std::size_t cut : cut_offsets(whole.size())) {
        SCOPED_TRACE(cut);
        StreamConversion c = convert_cut_in_process(whole, cut);
        if (!c.ok) {
            EXPECT_TRUE(ends_with_read_error(c.console)) << c.console.substr(c.console.size() > 300 ? c.console.size() - 300 : 0);
        }
        ASSERT_EQ(live_blocks(), 0u);

        // Through the driver and real files, for a share of the cuts: the exit status
        // matches, and a failed run leaves no target and no stray file.
        if (cut % 509 != 0 && cut != whole.size()) continue;
        ++checked_on_disk;
        Converted d = convert_bytes(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_EQ(d.status, c.ok ? 0 : 1);
        EXPECT_EQ(d.target_exists, c.ok);
        EXPECT_EQ(d.stray_files, 0u);
        ASSERT_EQ(live_blocks(), 0u);
    }
    EXPECT_GT(checked_on_disk, 0u);
}

INSTANTIATE_TEST_SUITE_P(Corpus, TruncationSweep, ::testing::ValuesIn(corpus_list()),
                         [](const ::testing::TestParamInfo<fs::path>& param) {
                             std::string name = param.param.filename().string();
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name + "_" + std::to_string(param.index);
                         });
