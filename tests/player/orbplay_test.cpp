// orbplay as a process: its command line, the --info text and the WAV it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "loader/bytes.h"
#include "tests/support/support.h"

namespace {

// The result of one finished run. A status of -1 means there is no exit code, either because the
// pipe could not be opened or because the process ended by a signal.
struct ToolRun {
    int status;
    std::string output;  // standard output and standard error
};

// Runs the tool through the shell, so args is split at spaces and a path containing one would
// become two arguments. With with_errors false the error stream is discarded, leaving only
// standard output in the result.
ToolRun orbplay(const std::string& args, bool with_errors = true) {
    const std::string command = std::string(RUZIZI_ORBPLAY) + " " + args + (with_errors ? " 2>&1" : " 2>/dev/null");
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string out;
    char chunk[4096];
    // Reading to end of file before pclose lets the child finish writing; closing the pipe earlier
    // could end it with SIGPIPE and lose its exit code.
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

const std::string example = std::string(RUZIZI_SOURCE_ROOT) + "/examples/example.mod";

TEST(Orbplay, InfoPrintsDurationAndRows) {
    const ToolRun run = orbplay("--info " + example);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "Duration: 0:30.720 (30.720 s)\nRows: 256\n");
}

TEST(Orbplay, OptionOutOfRangeGetsTheUsage) {
    for (const char* args : {"--rate 7999 a b", "--rate 192001 a b", "--loops 0 a b", "--seconds 0 a b", "--rate x a b",
                             "--bogus a b", "a", "a b c", "--info"}) {
        SCOPED_TRACE(args);
        const ToolRun run = orbplay(args);
        EXPECT_EQ(run.status, 255);
        // rfind with position 0 can match only at the very start, so this is a prefix test and the
        // rest of the usage text may change freely.
        EXPECT_EQ(run.output.rfind("Usage: orbplay", 0), 0u) << run.output;
    }
}

TEST(Orbplay, OtherErrorsNameTheFile) {
    TempDir dir;
    const std::string missing = (dir / "missing.mod").string();
    ToolRun run = orbplay(missing + " " + (dir / "out.wav").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "orbplay: " + missing + ": No such file or directory\n");

    const std::string junk = (dir / "junk.mod").string();
    const std::string junk_text = "not a module at all";
    write_file(junk, Bytes(junk_text.begin(), junk_text.end()));
    run = orbplay("--info " + junk);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "orbplay: " + junk + ": Unknown type of module\n");
}

TEST(Orbplay, WritesAWavFileOrTheSameBytesToStandardOutput) {
    TempDir dir;
    const std::string wav = (dir / "out.wav").string();
    ASSERT_EQ(orbplay("--mono --rate 8000 --seconds 2 " + example + " " + wav).status, 0);
    const Bytes file = read_file(dir / "out.wav");
    const std::string bytes(file.begin(), file.end());
    // An assertion rather than an expectation, because the reads at fixed offsets below need the
    // whole header. Two seconds at 8000 frames of 2 bytes make 32000 bytes after the 44 of the
    // header.
    ASSERT_EQ(bytes.size(), 44u + 2 * 8000 * 2);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32_at(file.data() + 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32_at(file.data() + 24), 8000u);              // rate
    EXPECT_EQ(le32_at(file.data() + 20), 1u | 1u << 16);      // PCM, one channel
    EXPECT_EQ(le32_at(file.data() + 40), bytes.size() - 44);  // data size
    // The error stream is dropped here since the WAV itself arrives on standard output, and a
    // single message mixed in would break the byte comparison.
    EXPECT_EQ(orbplay("--mono --rate 8000 --seconds 2 " + example + " -", false).output, bytes);

    // Without a cap the file holds the whole song, two passes of it with --loops 2, and
    // the tenth of a second its voices fade out in.
    ASSERT_EQ(orbplay("--rate 8000 --loops 2 " + example + " " + wav).status, 0);
    // Two passes of 30720 ms plus 100 ms give 61540 ms, times 8 frames of 4 bytes (16-bit stereo,
    // as --mono is absent): 1969280 bytes after the header.
    EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + (2 * 30720u + 100) * 8 * 4);  // 8 frames a millisecond
}

TEST(Orbplay, HelpAndVersion) {
    EXPECT_EQ(orbplay("--help").output.rfind("Usage: orbplay", 0), 0u);
    const ToolRun version = orbplay("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output.rfind("orbplay ", 0), 0u);
}

}  // namespace
