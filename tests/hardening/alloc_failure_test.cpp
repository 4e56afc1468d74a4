// Every guarded allocation of a whole conversion refused in turn, for one module of
// each format: the run either succeeds (the refusal hit nothing it needs, such as a
// name) or fails with "Failed allocating structure", and nothing stays allocated.
#include <gtest/gtest.h>

#include "tests/support/leak_checked_test.h"
#include "tests/support/sweep.h"

namespace {
// The smallest corpus file of the extension that converts.
Bytes smallest_converting(const std::string& extension) {
    Bytes best;
    for (const auto& path : corpus_files({extension})) {
        Bytes bytes = read_file(path);
        if ((best.empty() || bytes.size() < best.size()) && convert_in_process(bytes).ok) best = bytes;
    }
    return best;
}
using AllocationFailure = LeakCheckedTest;
}  // namespace

TEST_F(AllocationFailure, EveryRefusalFailsCleanlyInEachFormat) {
    SKIP_WITHOUT_CORPUS();
    std::vector<std::pair<std::string, Bytes>> modules;
    for (const std::string& extension : song_extensions()) {
        if (extension == ".ult") continue;  // a built one stands in, below
        modules.emplace_back(extension, smallest_converting(extension));
    }
    // A small ULT built here, of the version with pan positions.
    Bytes ult = {'M', 'A', 'S', '_', 'U', 'T', 'r', 'a', 'c', 'k', '_', 'V', '0', '0', '3'};
    ult.resize(48, 'u');
    ult[47] = 0;                       // no skipped block
    ult.push_back(1);                  // one sample record
    Bytes record(64, 0);
    record[0] = 'S';
    record[56] = 4;                    // data end 4: four bytes of data
    ult.insert(ult.end(), record.begin(), record.end());
    Bytes orders(256, 0xFF);
    orders[0] = 0;
    ult.insert(ult.end(), orders.begin(), orders.end());
    ult.push_back(1);                  // two channels
    ult.push_back(0);                  // one pattern
    ult.push_back(3);                  // pan bytes
    ult.push_back(12);
    for (int t = 0; t < 2; ++t) ult.insert(ult.end(), {0xFC, 64, 0, 0, 0, 0, 0});
    ult.insert(ult.end(), {1, 2, 3, 4});
    modules.emplace_back(".ult", ult);
    Converted orb = convert_bytes(modules[0].second);
    ASSERT_EQ(orb.status, 0);
    modules.emplace_back(".orb", orb.output);

    for (const auto& [what, bytes] : modules) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(bytes.empty());
        fail_allocation_at(0);
        ASSERT_TRUE(convert_in_process(bytes).ok);
        const std::size_t requests = allocation_count();
        ASSERT_GT(requests, 3u);
        for (std::size_t n = 1; n <= requests; ++n) {
            SCOPED_TRACE(n);
            fail_allocation_at(n);
            StreamConversion c = convert_in_process(bytes);
            fail_allocation_at(0);
            if (!c.ok) {
                const std::string want = "Korvid Error: Failed allocating structure\n";
                ASSERT_GE(c.console.size(), want.size());
                EXPECT_EQ(c.console.substr(c.console.size() - want.size()), want);
            }
            ASSERT_EQ(live_blocks(), 0u);
        }
    }
}
