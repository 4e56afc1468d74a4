// The converter and its batch mode against inputs that are not plain files, walks
// that meet what they cannot read, targets that lead to one file, and reports that
// must survive names, lost output and signals; run as processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/player/orbplay_run.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/process.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {
const std::string example = std::string(RUZIZI_SOURCE_ROOT) + "/examples/example.mod";

// The parentheses put the redirection on the whole command: without them 2>&1 would cover just the
// last part of a pipeline, and error text from the others would miss the captured output.
orbplay_run::Run shell(const std::string& command) { return orbplay_run::shell("(" + command + ") 2>&1"); }

std::string quoted(const fs::path& path) {
    // Nothing inside is escaped, so the path must not hold a single quote itself.
    std::string text = path.string();
    text.insert(text.begin(), '\'');
    text.push_back('\'');
    return text;
}

// A tree that user 65534 may walk and write into.
void open_to_everyone(const fs::path& folder) {
    fs::permissions(folder, fs::perms::all);
}
}  // namespace

TEST(Inputs, PipesAndFifosConvertAsTheFileDoesAndFoldersAreRefused) {
    TempDir dir;
    const std::string ruzizi = RUZIZI_EXECUTABLE;
    // The ORB made from the plain file is the measure for the pipe and the fifo below.
    ASSERT_EQ(run_child({example, (dir / "file.orb").string()}).status, 0);
    const Bytes orb = read_file(dir / "file.orb");

    orbplay_run::Run run = shell("cat " + example + " | " + ruzizi + " /dev/stdin " + quoted(dir / "piped.orb"));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir / "piped.orb"), orb);
    EXPECT_NE(run.out.find("In/Out: 6268 / 3825 bytes\n"), std::string::npos) << run.out;

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a fifo waits until the other end is opened too, so cat runs in the background while
    // the converter reads. The shell's status is then that of the converter, the last command in
    // the group.
    run = shell("cat " + example + " >" + quoted(dir / "fifo") + " & " + ruzizi + " " + quoted(dir / "fifo") + " " +
                quoted(dir / "fifo.orb"));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir / "fifo.orb"), orb);

    // The whole input is held in memory, up to 256 MiB.
    run = shell("head -c 268435457 /dev/zero | " + ruzizi + " /dev/stdin " + quoted(dir / "big.orb"));
    // The 268435457 bytes sent are 256 * 1024 * 1024 + 1, the smallest input past the limit.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "ruzizi: /dev/stdin: the input is too large (more than 256 MiB)\n" + converter_banner +
                           "Could not open /dev/stdin\n");
    EXPECT_FALSE(fs::exists(dir / "big.orb"));

    const ChildResult folder = run_child({dir.path().string(), (dir / "folder.orb").string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.out, converter_banner + "Could not open " + dir.path().string() + "\n");
    // With the streams apart, the reason is on standard error while the banner and the refusal go
    // to standard output; the shell run above saw both in one text.
    EXPECT_EQ(folder.err, "ruzizi: " + dir.path().string() + ": is a folder\n");
    EXPECT_FALSE(fs::exists(dir / "folder.orb"));
}

TEST(Inputs, LostStandardOutputFailsTheRun) {
    TempDir dir;
    ChildSetup full;
    // Writes to /dev/full fail with ENOSPC. In the first run the ORB goes to a real folder and
    // just the report is lost, which is enough for status 1; in the second, the operand - sends
    // the ORB itself to standard output.
    full.stdout_file = "/dev/full";
    // The batch report is the result the run was asked for.
    ChildResult r = run_child({"-o", (dir / "out").string(), example}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ruzizi: standard output: No space left on device\n");
    // An ORB poured into a full standard output.
    r = run_child({example, "-"}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ruzizi: -: No space left on device\n"), std::string::npos) << r.err;
}

TEST(BatchWalk, UnreadableFoldersBrokenLinksAndFifosGetTheirLines) {
    // Root passes permission checks and would walk the closed folder, so the converter has to run
    // as another user, and it takes root to switch to one.
    if (!nobody_can_run()) GTEST_SKIP() << "needs root and setpriv to walk as another user";
    TempDir dir;
    open_to_everyone(dir.path());
    const fs::path tree = dir / "tree";
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directories(tree / folder);
        write_file(tree / folder / "song.mod", mod_one_note());
    }
    fs::create_symlink("nowhere.mod", tree / "c" / "gone.mod");
    ASSERT_EQ(mkfifo((tree / "c" / "pipe.mod").c_str(), 0666), 0);
    // The umask may have narrowed the modes given at creation, so they are widened here, before
    // folder b is closed. Links are passed over because fs::permissions follows them and gone.mod
    // leads nowhere.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all);
    }
    fs::permissions(tree / "b", fs::perms::none);
    ChildSetup nobody;
    nobody.as_nobody = true;
    const std::string t = tree.string(), out = (dir / "out").string();
    ChildResult r = run_child({"-v", "-r", "-o", out, t}, nobody);
    fs::permissions(tree / "b", fs::perms::all);
    EXPECT_EQ(r.status, 1);
    const std::string sizes = " (" + std::to_string(mod_one_note().size()) + " / " +
                              std::to_string(fs::file_size(dir / "out" / "a" / "song.orb")) + " bytes)\n";
    // The closed folder b counts as one failed module in place of the song inside it, and the fifo
    // is a skip outside the total, so a/song.mod, b, gone.mod and c/song.mod make the 4. One size
    // text serves both converted songs, as their sources have the same bytes.
    EXPECT_EQ(r.out, "ok   " + t + "/a/song.mod -> " + out + "/a/song.orb" + sizes +
                         "fail " + t + "/b: Permission denied\n"
                         "fail " + t + "/c/gone.mod: Could not open " + t + "/c/gone.mod\n"
                         "skip " + t + "/c/pipe.mod: not a regular file\n"
                         "ok   " + t + "/c/song.mod -> " + out + "/c/song.orb" + sizes +
                         "Converted 2 of 4 modules, 2 failed, 1 skipped\n");
    EXPECT_EQ(r.err, "ruzizi: " + t + "/c/gone.mod: No such file or directory\n");

    // An unreadable folder given as the operand is no empty folder either.
    fs::permissions(tree / "a", fs::perms::none);
    r = run_child({"-r", "-o", out, t + "/a"}, nobody);
    fs::permissions(tree / "a", fs::perms::all);
    EXPECT_EQ(r.status, 1);
    // The operand itself is the one failed module here, which gives 0 of 1 rather than an empty
    // total.
    EXPECT_EQ(r.out, "fail " + t + "/a: Permission denied\nConverted 0 of 1 modules, 1 failed\n");
}

TEST(BatchTargets, SourcesThatLeadToOneFileAreRefusedOrFailNamingTheOther) {
    TempDir dir;
    for (const char* folder : {"A", "B"}) {
        fs::create_directories(dir / "in" / folder);
        write_file(dir / "in" / folder / "x.mod", mod_one_note());
    }
    fs::create_directories(dir / "out" / "A");
    // The link is relative to out, so out/B is out/A and both songs would become the same x.orb.
    // As the folders exist beforehand, the clash is found before converting: the run ends with
    // 255, not the 1 of failed modules, and writes nothing.
    fs::create_directory_symlink("A", dir / "out" / "B");
    const std::string in = (dir / "in").string(), out = (dir / "out").string();
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(jobs);
        const ChildResult r = run_child({"-j", jobs, "-r", "-o", out, in});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ruzizi: " + in + "/A/x.mod and " + in + "/B/x.mod would both be converted into " + out +
                             "/B/x.orb\n");
        EXPECT_FALSE(fs::exists(dir / "out" / "A" / "x.orb"));
    }

    // A link that leads to a file only once the run has written it: whichever source
    // gets there second fails, naming the first, and the first one's file stays. One
    // job at a time that is always y; two at once race for it, and a repeat of the run
    // gives both orders.
    fs::create_directory(dir / "flat");
    write_file(dir / "x.mod", mod_one_note());
    write_file(dir / "y.s3m", S3mFixture{}.build());
    const std::string x = (dir / "x.mod").string(), y = (dir / "y.s3m").string();
    // These references are made outside flat, which is emptied in each round; their bytes tell
    // below whose conversion was kept.
    ASSERT_EQ(run_child({x, (dir / "x.orb").string()}).status, 0);
    ASSERT_EQ(run_child({y, (dir / "y.orb").string()}).status, 0);
    const std::string flat = (dir / "flat").string();
    for (const char* jobs : {"1", "2", "2", "2", "2", "2", "2", "2", "2"}) {
        SCOPED_TRACE(jobs);
        // Each round needs a link whose target does not exist yet, so the x.orb of the round
        // before has to go.
        fs::remove_all(dir / "flat");
        fs::create_directory(dir / "flat");
        fs::create_symlink("x.orb", dir / "flat" / "y.orb");
        const ChildResult r = run_child({"-j", jobs, "-o", flat, x, y});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        const bool x_first = r.out.find("ok   " + x + " -> " + flat + "/x.orb") != std::string::npos;
        if (std::string(jobs) == "1") {
            EXPECT_TRUE(x_first) << r.out;
        }
        // The loser's line gives the path its rival wrote under: flat/x.orb when x won, flat/y.orb
        // when y did. Either way the bytes lie in flat/x.orb, since y.orb is just a link to it, so
        // that file is the one compared.
        const std::string line = x_first ? "fail " + y + ": " + flat + "/x.orb already holds the conversion of " + x
                                         : "fail " + x + ": " + flat + "/y.orb already holds the conversion of " + y;
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir / "flat" / "x.orb"), read_file(dir / (x_first ? "x.orb" : "y.orb")));
    }
}

TEST(BatchTargets, AFolderConvertedIntoItselfSkipsItsOwnOutputTheSecondTime) {
    TempDir dir;
    fs::create_directory(dir / "music");
    write_file(dir / "music" / "a.mod", mod_one_note());
    const std::string music = (dir / "music").string();
    ChildResult r = run_child({"-r", "-o", music, music});
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes orb = read_file(dir / "music" / "a.orb");
    // The folder now holds a.orb as well, which the walk meets as a possible input. Being the
    // target of a.mod, it is skipped and left out of the total, 1 of 1, while a.mod is converted
    // again to the same bytes.
    r = run_child({"-v", "-r", "-o", music, music});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "ok   " + music + "/a.mod -> " + music + "/a.orb (" +
                                                         std::to_string(mod_one_note().size()) + " / " +
                                                         std::to_string(orb.size()) + " bytes)\n");
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "skip " + music + "/a.orb: the output of " + music +
                                                      "/a.mod\nConverted 1 of 1 modules, 1 skipped\n");
    EXPECT_EQ(read_file(dir / "music" / "a.orb"), orb);
}

TEST(BatchReport, ControlCharactersInNamesAreEscapedSoEachLineStaysOne) {
    TempDir dir;
    write_file(dir / "new\nline.mod", mod_one_note());
    // The hex escape ends at the space, so the name holds byte 1 and then a space. The three bytes
    // of content are no known module, which makes this conversion fail.
    write_file(dir / "tab\tand\x01 space.xyz", {1, 2, 3});
    const std::string out = (dir / "out").string(), d = dir.path().string();
    const ChildResult r = run_child({"-o", out, d + "/new\nline.mod", d + "/tab\tand\x01 space.xyz"});
    EXPECT_EQ(r.status, 1);
    const std::string orb_size = std::to_string(fs::file_size(dir / "out" / "new\nline.orb"));
    // On disk the ORB keeps its real newline, which is how file_size finds it; the report spells
    // control characters out, as a backslash with n, t or x01, and leaves the plain space alone.
    EXPECT_EQ(r.out, "ok   " + d + "/new\\nline.mod -> " + out + "/new\\nline.orb (" +
                         std::to_string(mod_one_note().size()) + " / " + orb_size + " bytes)\n" +
                         "fail " + d + "/tab\\tand\\x01 space.xyz: Unknown type of module\n"
                         "Converted 1 of 2 modules, 1 failed\n");
}

TEST(BatchReport, ASignalReportsEveryConversionThatHadFinishedInOrder) {
    TempDir dir;
    fs::create_directory(dir / "in");
    // 64u << 20 is 67108864 bytes of sample, meant to keep this conversion going after the
    // one-note songs are done.
    write_file(dir / "in" / "a.s3m", s3m_with_sample_of(64u << 20));
    for (const char* name : {"b.mod", "c.mod", "d.mod"}) write_file(dir / "in" / name, mod_one_note());
    const fs::path out = dir / "out", report = dir / "report";
    const std::string in = (dir / "in").string();
    ChildSetup setup;
    setup.stdout_file = report.string();
    setup.signal = SIGTERM;
    // The small songs are done while the big one, first in the order, still converts.
    setup.signal_when = [&] {
        // The temporary file stands for the big song under way, the ORBs under their final names
        // for the small ones finished.
        return temp_file_in(out) && fs::exists(out / "b.orb") && fs::exists(out / "c.orb") && fs::exists(out / "d.orb");
    };
    // Four jobs let the four songs run side by side. Emptying out matters between tries, as ORBs
    // left from an earlier one would help satisfy signal_when too soon.
    const ChildResult r =
        run_until_signalled({"-j", "4", "-o", out.string(), in + "/a.s3m", in + "/b.mod", in + "/c.mod", in + "/d.mod"},
                            setup, [&] { fs::remove_all(out); }, signal_landed);
    ASSERT_TRUE(r.signalled) << "the big conversion ended before the small ones were seen";
    EXPECT_EQ(r.signal, SIGTERM);
    const std::string sizes = " (" + std::to_string(mod_one_note().size()) + " / " +
                              std::to_string(fs::file_size(out / "b.orb")) + " bytes)\n";
    // The big song has no line though it comes first, and comparing the whole file also rules out
    // a closing summary after the signal.
    std::string want;
    for (const char* name : {"b", "c", "d"}) {
        want += "ok   " + in + "/" + name + ".mod -> " + out.string() + "/" + name + ".orb" + sizes;
    }
    const Bytes written = read_file(report);
    EXPECT_EQ(std::string(written.begin(), written.end()), want);
}
