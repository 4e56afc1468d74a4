// The conversion in memory gives what the command line gives for the same file: the
// ORB bytes, the console text and the outcome (tests/convert/concurrency_test.cpp runs
// it on several threads at once).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/convert_memory.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"

namespace {
using ConvertInMemory = LeakCheckedTest;

struct InMemory {
    int ok = 0;
    ErrorCode error = ERR_NONE;
    Bytes orb;
    std::string console;
};

InMemory convert_in_memory(const Bytes& source) {
    InMemory r;
    r.ok = ruzizi::convert_bytes(source, false, r.orb, &r.console);
    r.error = last_error;
    return r;
}
}  // namespace

// Every corpus module, whole and cut at three places (inside the header, the patterns
// or tracks, the sample data), converts to the command line's bytes and text; a
// failure gives no bytes and the error the line names.
TEST_F(ConvertInMemory, CorpusModulesGiveTheCommandLinesBytesAndText) {
    SKIP_WITHOUT_CORPUS();
    for (const auto& path : corpus_files(song_extensions())) {
        const Bytes whole = read_file(path);
        for (const std::size_t keep : {whole.size(), whole.size() * 3 / 4, whole.size() / 4, std::size_t{40}}) {
            SCOPED_TRACE(path.filename().string() + " " + std::to_string(keep));
            const Bytes bytes(whole.begin(), whole.begin() + static_cast<long>(std::min(keep, whole.size())));
            const Converted line = convert_bytes(bytes);
            const InMemory memory = convert_in_memory(bytes);
            EXPECT_EQ(memory.ok, line.status == 0 ? 1 : 0);
            EXPECT_EQ(memory.console, line.console);
            EXPECT_EQ(memory.orb, line.output);
            if (!memory.ok) {
                EXPECT_TRUE(memory.orb.empty());
                EXPECT_NE(memory.console.find(std::string("Korvid Error: ") + error_text(memory.error) + "\n"),
                          std::string::npos);
            }
        }
    }
}

// Untagged 15-sample MODs convert only when asked for, and the choice is the call's own.
TEST_F(ConvertInMemory, UntaggedModsFollowTheCallsChoice) {
    Bytes old(600 + 1024, 0);
    old[470] = 1;  // song length
    Bytes orb;
    EXPECT_EQ(ruzizi::convert_bytes(old, false, orb, nullptr), 0);
    EXPECT_EQ(last_error, ERR_UNKNOWN);
    EXPECT_EQ(untagged_mod_allowed(), 0);
    EXPECT_EQ(ruzizi::convert_bytes(old, true, orb, nullptr), 1);
    EXPECT_FALSE(orb.empty());
}
