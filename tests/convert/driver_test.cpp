/*
 * Runs the converter as a user would, mostly as a child process on files in a temporary folder,
 * and checks its exit status, its console text and what is left on disk. Status 255 stands for
 * wrong usage, 1 for a failed open, load or write, and 0 for success. Several tests also pin what
 * happens to the target: a failed open or load leaves it as it was, and a successful run keeps the
 * mode and the link of an existing one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/leak_checked_test.h"
#include "tests/support/mod_fixture.h"

namespace fs = std::filesystem;

namespace {
using Driver = LeakCheckedTest;
}  // namespace

TEST_F(Driver, WrongArgumentCountPrintsUsage) {
    // Exactly two arguments are accepted, so none, one and three cover both sides.
    // ReadOnlyTargetsAreNotReplaced uses the same 255 to find out whether the executable can be
    // started at all.
    const std::vector<std::vector<std::string>> cases = {{}, {"a"}, {"a", "b", "c"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        ProcessResult r = run_ruzizi(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.output, converter_banner + "Usage: RUZIZI <src.mod> <dst.orb>\n\n");
    }
}

TEST_F(Driver, OpenFailuresNameTheFile) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    std::string missing = (dir / "missing.mod").string();
    std::string song = (dir / "song.mod").string();
    std::string nowhere = (dir / "no" / "such" / "out.orb").string();
    // The target could be created here, so its absence afterwards shows that a source that cannot
    // be opened leaves no empty output behind.
    ProcessResult r = run_ruzizi({missing, (dir / "out.orb").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, converter_banner + "Could not open " + missing + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.orb"));

    // Now the source is good and the parent folders of the target do not exist, so the message has
    // to name the target.
    r = run_ruzizi({song, nowhere});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, converter_banner + "Could not open " + nowhere + "\n");

    r = run_ruzizi({song, dir.path().string()});  // a folder is no file to write
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, converter_banner + "Could not open " + dir.path().string() + "\n");
}

TEST_F(Driver, NoModuleFailsAndLeavesTheTargetAlone) {
    TempDir dir;
    write_file(dir / "text.txt", Bytes(2000, 'x'));
    write_file(dir / "empty", {});
    const Bytes precious = {'k', 'e', 'e', 'p'};
    write_file(dir / "kept.orb", precious);
    for (const char* src : {"text.txt", "empty"}) {
        SCOPED_TRACE(src);
        ProcessResult r = run_ruzizi({(dir / src).string(), (dir / "new.orb").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, converter_banner + "Korvid Error: Unknown type of module\n");
        EXPECT_FALSE(fs::exists(dir / "new.orb"));
        // The same failure with a target that already exists: its four bytes must survive, so the
        // target may not be emptied before the module has loaded.
        r = run_ruzizi({(dir / src).string(), (dir / "kept.orb").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "kept.orb"), precious);
    }
    // The three are text.txt, empty and kept.orb; a temporary file left by any of the four runs
    // would make a fourth.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);  // no stray files
}

TEST_F(Driver, SuccessReportsTheRealSizes) {
    TempDir dir;
    Bytes source = mod_one_note();
    write_file(dir / "song.mod", source);
    ProcessResult r = run_ruzizi({(dir / "song.mod").string(), (dir / "song.orb").string()});
    EXPECT_EQ(r.status, 0);
    // Read from disk after the run, so the printed size is held against the file itself.
    std::uintmax_t out_size = fs::file_size(dir / "song.orb");
    std::string tail = "Module succesfully converted..\nIn/Out: " + std::to_string(source.size()) + " / " +
                       std::to_string(out_size) + " bytes\n";
    // Keeps the unsigned subtraction in the next line from wrapping when the output is shorter
    // than expected.
    ASSERT_GE(r.output.size(), tail.size());
    EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail);
    // A find result of 0 means that the output starts with this text.
    EXPECT_EQ(r.output.find(converter_banner + "Title     : tiny song\nModType   : Protracker\nChannels  : 4\n"
                                     "Patterns  : 1\nSonglength: 1\n"),
              0u);
}

TEST_F(Driver, TitleOfNullIsPrintedAsNull) {
    ModFixture fixture;
    fixture.title = "";
    Converted c = convert_bytes(fixture.build());
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.console.find("Title     : (null)\n"), std::string::npos);
}

TEST_F(Driver, ReplacingATargetKeepsItsPermissionsAndFollowsLinks) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    write_file(dir / "old.orb", {1, 2, 3});
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so a
    // replacement that forgot to carry the mode over would show.
    fs::permissions(dir / "old.orb", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The relative name resolves from the folder of the link, not from the working directory.
    fs::create_symlink("old.orb", dir / "link.orb");
    ProcessResult r = run_ruzizi({(dir / "song.mod").string(), (dir / "link.orb").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_symlink(dir / "link.orb"));
    // The old file held three bytes; a larger one proves that the new image went through the link
    // and did not replace it.
    EXPECT_GT(fs::file_size(dir / "old.orb"), 3u);
    EXPECT_EQ(fs::status(dir / "old.orb").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Driver, NewTargetGetsTheModeTheUmaskLeaves) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    // Each mode is 0666 without the bits of the umask: 022 leaves 0644, 077 leaves 0600 and 002
    // leaves 0664.
    const struct {
        mode_t umask;
        fs::perms mode;
    } cases[] = {{022, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
                 {077, fs::perms::owner_read | fs::perms::owner_write},
                 {002, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::group_write | fs::perms::others_read}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        // A target left from the case before would keep its own mode and hide the effect of the
        // umask.
        fs::remove(dir / "new.orb");
        // The umask belongs to the whole process and the child inherits it, so it is changed just
        // for the run and put back before anything else creates files.
        const mode_t saved = umask(c.umask);
        ProcessResult r = run_ruzizi({(dir / "song.mod").string(), (dir / "new.orb").string()});
        umask(saved);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fs::status(dir / "new.orb").permissions(), c.mode);
    }
}

TEST_F(Driver, ConvertingAFileOntoItselfWorks) {
    TempDir dir;
    Bytes source = mod_one_note();
    write_file(dir / "song", source);
    // Works only if the source has been read in full before its name receives the image. The
    // reported input size must still be that of the module, although the file on disk is the image
    // by then.
    ProcessResult r = run_ruzizi({(dir / "song").string(), (dir / "song").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    Bytes out = read_file(dir / "song");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{'O', 'R', '0', '0'}));
    EXPECT_NE(r.output.find("In/Out: " + std::to_string(source.size()) + " / " + std::to_string(out.size())),
              std::string::npos);
}

TEST_F(Driver, WriteFailuresAreReported) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    // On Linux this device opens normally and refuses written data as if the disk were full, so
    // the error comes from writing and not from opening. Systems without it skip this part.
    if (fs::exists("/dev/full")) {
        ProcessResult r = run_ruzizi({(dir / "song.mod").string(), "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Korvid Error: Error writing module\n"), std::string::npos);
        EXPECT_EQ(r.output.find("succesfully"), std::string::npos);
    }
    ProcessResult r = run_ruzizi({(dir / "song.mod").string(), "/dev/null"});
    EXPECT_EQ(r.status, 0);  // a device is written in place
}

TEST_F(Driver, ReadOnlyTargetsAreNotReplaced) {
    // Root may write anywhere; as root the converter runs as an unprivileged user.
    if (geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root, and no setpriv to drop it";
    // The unprivileged user must be able to reach the executable (a checkout below a
    // private home folder is out of its reach).
    if (run_ruzizi({}, true).status != 255) GTEST_SKIP() << "the unprivileged user cannot run " << RUZIZI_EXECUTABLE;
    TempDir dir;
    const auto read_and_enter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // Others must be able to enter the folder and read the module in it, or the unprivileged run
    // would fail on the source instead of the target.
    fs::permissions(dir.path(), read_and_enter | fs::perms::owner_write);
    write_file(dir / "song.mod", mod_one_note());
    fs::permissions(dir / "song.mod", read_only);
    fs::create_directory(dir / "locked");
    // Without the write bit no file can be created inside, while the folder can still be entered.
    fs::permissions(dir / "locked", read_and_enter);
    const Bytes precious = {'o', 'l', 'd'};
    write_file(dir / "kept.orb", precious);
    // Set after the write, which the mode would otherwise forbid to an ordinary user.
    fs::permissions(dir / "kept.orb", read_only);

    struct Case {
        const char* what;
        std::string target;
    };
    // For an ordinary user the second target lies in a folder that user may write to, where the
    // system would allow a rename over the read-only file. The converter therefore has to respect
    // the mode of the file itself.
    const Case cases[] = {{"new file in a read-only folder", (dir / "locked" / "out.orb").string()},
                          {"read-only file", (dir / "kept.orb").string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument asks for the unprivileged run when the tests are run by root, whom
        // these modes would not stop.
        ProcessResult r = run_ruzizi({(dir / "song.mod").string(), c.target}, true);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, converter_banner + "Could not open " + c.target + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "locked" / "out.orb"));
    EXPECT_EQ(read_file(dir / "kept.orb"), precious);
    // The three are song.mod, locked and kept.orb; the iterator does not descend into locked,
    // which is checked separately above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);  // no stray files
}
