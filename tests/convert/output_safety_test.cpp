// The output file against hostile paths, closed streams, signals and limits, run as a
// process: links go through the kernel, the temporary file never outlives the run,
// replaced files keep their owner and mode, and every failure names its reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <cstring>
#include <set>

#include "tests/support/mod_fixture.h"
#include "tests/support/process.h"
#include "tests/support/s3m_fixture.h"

namespace fs = std::filesystem;

namespace {
const std::string write_error = "Korvid Error: Error writing module\n";

// An S3M whose one sample holds `bytes` bytes, so that its conversion takes long
// enough to be caught while it writes.
void write_big_s3m(const fs::path& path, std::uint32_t bytes) { write_file(path, s3m_with_sample_of(bytes)); }

// Hidden names are listed too, so a temporary file left behind shows up when a test compares the
// whole folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The ORB of the source written by a plain run into a scratch file.
Bytes orb_of(const fs::path& source, const fs::path& scratch) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value. The scratch file is
    // removed because several tests compare the folder's whole listing afterwards.
    EXPECT_EQ(run_child({source.string(), scratch.string()}).status, 0);
    Bytes orb = read_file(scratch);
    fs::remove(scratch);
    return orb;
}

}  // namespace

TEST(OutputSafety, LinksAreFollowedByTheKernel) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    const std::string song = (dir / "song.mod").string();
    // The two links point at each other, so following either never ends. A link text without a
    // slash is resolved from the folder of the link, not from the working directory.
    fs::create_symlink("loop2", dir / "loop1");
    fs::create_symlink("loop1", dir / "loop2");
    write_file(dir / "target.orb", {7});
    std::string previous = "target.orb";
    // chain1 points at target.orb and each later link at the one before it, so chain20 takes 20
    // links to resolve. Linux gives up after 40 in one lookup: chain45 fails with ELOOP, chain20
    // arrives.
    for (int i = 1; i <= 45; ++i) {
        const std::string name = "chain" + std::to_string(i);
        fs::create_symlink(previous, dir / name);
        previous = name;
    }
    for (const char* target : {"loop1", "chain45"}) {
        SCOPED_TRACE(target);
        const std::string path = (dir / target).string();
        ChildResult r = run_child({song, path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, converter_banner + "Could not open " + path + "\n");
        EXPECT_EQ(r.err, "ruzizi: " + path + ": Too many levels of symbolic links\n");
        EXPECT_TRUE(fs::is_symlink(dir / target));
    }
    EXPECT_EQ(read_file(dir / "target.orb"), Bytes{7});
    // Within the kernel's limit the chain leads to its file, which is replaced.
    ChildResult r = run_child({song, (dir / "chain20").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "target.orb"), orb_of(dir / "song.mod", dir / "scratch.orb"));
    EXPECT_TRUE(fs::is_symlink(dir / "chain20"));
    // A link to a file that does not exist yet creates that file.
    fs::create_symlink("made.orb", dir / "dangling");
    EXPECT_EQ(run_child({song, (dir / "dangling").string()}).status, 0);
    // A rename onto the name given on the command line would turn the link into a regular file; it
    // has to hit the name the link leads to.
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(fs::file_size(dir / "made.orb"), fs::file_size(dir / "target.orb"));
}

TEST(OutputSafety, ProtectedSymlinksHoldForTheConverter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
    const char* setting = "/proc/sys/fs/protected_symlinks";
    std::string before;
    std::getline(std::ifstream(setting), before);
    if (before != "1") {
        // The write can fail without a word, for example where /proc is mounted read-only, so the
        // value is read back and the test skipped if it did not take.
        std::ofstream(setting) << "1";
        std::string now;
        std::getline(std::ifstream(setting), now);
        if (now != "1") GTEST_SKIP() << "fs.protected_symlinks is " << before << " and cannot be set here";
    }
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    write_file(dir / "victim", {'m', 'i', 'n', 'e'});
    fs::create_directory(dir / "public");
    // With the setting at 1 the kernel refuses to follow a link in a sticky, world-writable folder
    // unless the link belongs to the process's user or to the folder's owner. Here both are root
    // and the link is given to 65534, so the open ends in EACCES.
    fs::permissions(dir / "public", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_symlink(dir / "victim", dir / "public" / "song.orb");
    // lchown changes the link; chown would follow it and give away victim instead.
    ASSERT_EQ(lchown((dir / "public" / "song.orb").c_str(), 65534, 65534), 0);
    const std::string target = (dir / "public" / "song.orb").string();
    ChildResult r = run_child({(dir / "song.mod").string(), target});
    // The setting is system-wide, so it is put back before the checks rather than after them.
    if (before != "1") std::ofstream(setting) << before;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, converter_banner + "Could not open " + target + "\n");
    EXPECT_EQ(r.err, "ruzizi: " + target + ": Permission denied\n");
    EXPECT_EQ(read_file(dir / "victim"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(names_in(dir / "public"), std::set<std::string>{"song.orb"});
}

TEST(OutputSafety, ClosedStandardStreamsTakeNoFileTheRunOpens) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    const Bytes orb = orb_of(dir / "song.mod", dir / "scratch.orb");
    // A process started without descriptors 0 and 1 gets these numbers for the next files it
    // opens. If the output landed on 1, messages for standard output would be written into the
    // ORB, which the comparison with orb would show.
    ChildSetup closed;
    closed.close_stdin = true;
    closed.close_stdout = true;
    ChildResult r = run_child({(dir / "song.mod").string(), (dir / "out.orb").string()}, closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out.orb"), orb);
    // "-" then names no stream: the run must not pour the ORB into what took its place.
    r = run_child({(dir / "song.mod").string(), "-"}, closed);
    EXPECT_EQ(r.status, 1);
    // With "-" as the target, standard output is meant for the ORB, so the banner is expected on
    // standard error.
    EXPECT_EQ(r.err, converter_banner + "Could not open -\n");
}

TEST(OutputSafety, SignalsRemoveEveryTemporaryFile) {
    TempDir dir;
    fs::create_directory(dir / "in");
    for (const char* name : {"a.s3m", "b.s3m", "c.s3m"}) write_big_s3m(dir / "in" / name, 32u << 20);
    const std::string a = (dir / "in" / "a.s3m").string();
    // Every signal from outside whose default action ends the process, in the
    // converter and in orbplay alike; the process still ends by the signal.
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                           SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
    for (const bool player : {false, true}) {
        for (int sig : signals) {
            SCOPED_TRACE(std::string(player ? "orbplay " : "ruzizi ") + strsignal(sig));
            ChildSetup setup;
            if (player) setup.program = RUZIZI_ORBPLAY;
            setup.signal = sig;
            // The condition looks in dir, where the output goes, not in its subfolder "in", so the
            // signal is meant for a moment when there is a temporary file to remove.
            setup.signal_when = [&] { return temp_file_in(dir.path()); };
            const std::vector<std::string> args =
                player ? std::vector<std::string>{"--loops", "forever", "--seconds", "600", "--rate", "8000",
                                                  std::string(RUZIZI_SOURCE_ROOT) + "/examples/example.mod",
                                                  (dir / "out.wav").string()}
                       : std::vector<std::string>{a, (dir / "out.orb").string()};
            ChildResult r = run_until_signalled(args, setup, [&] {
                // A run that finishes before the signal reaches it leaves its output, which would
                // spoil the listing below on another attempt. Removing a name that does not exist
                // is no error, so both programs share this step.
                fs::remove(dir / "out.orb");
                fs::remove(dir / "out.wav");
            }, signal_landed);
            ASSERT_TRUE(r.signalled) << "the run ended before its temporary file was seen";
            EXPECT_EQ(r.signal, sig);
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in"});
        }
    }
    ChildSetup batch;
    batch.signal = SIGTERM;
    batch.signal_when = [&] { return temp_file_in(dir / "out"); };
    ChildResult r = run_until_signalled({"-j", "3", "-o", (dir / "out").string(), a, (dir / "in" / "b.s3m").string(),
                                         (dir / "in" / "c.s3m").string()},
                                        batch, [&] { fs::remove_all(dir / "out"); }, signal_landed);
    ASSERT_TRUE(r.signalled);
    EXPECT_EQ(r.signal, SIGTERM);
    // Up to three conversions run side by side, so some may have finished when the signal came.
    // Their outputs may stay; only names with the temporary prefix are wrong.
    for (const std::string& name : names_in(dir / "out")) EXPECT_FALSE(name.starts_with(".ruzizi")) << name;
}

TEST(OutputSafety, FailedWritesAreWriteErrorsWithoutLeftovers) {
    TempDir dir;
    write_big_s3m(dir / "big.s3m", 1u << 20);
    const std::string big = (dir / "big.s3m").string(), out = (dir / "out.orb").string();

    // A reader of the messages that quits early takes nothing from the ORB.
    ChildSetup quits;
    quits.stdout_keep = 1;
    ChildResult r = run_child({big, out}, quits);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(out), orb_of(dir / "big.s3m", dir / "scratch.orb").size());
    fs::remove(out);

    // A reader of the ORB itself that quits early fails the conversion.
    r = run_child({big, "-"}, quits);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(write_error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ruzizi: -: Broken pipe\n"), std::string::npos) << r.err;

    ChildSetup limited;
    // 65536 bytes are far fewer than the 1048576 of the sample, so the limit is hit in mid-write.
    // Crossing it raises SIGXFSZ, which ends a process by default; status 1 and the EFBIG text
    // below need a run that outlives the signal.
    limited.file_size_limit = 64 * 1024;
    r = run_child({big, out}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.size() - write_error.size()), write_error);
    EXPECT_EQ(r.err, "ruzizi: " + out + ": File too large\n");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"big.s3m"});
}

TEST(OutputSafety, NamesOfEveryLengthAndDescriptors) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    const std::string song = (dir / "song.mod").string();
    const Bytes orb = orb_of(dir / "song.mod", dir / "scratch.orb");

    const std::string longest = std::string(251, 'n') + ".orb";  // 255 bytes, the most a name may have
    // A temporary name made by appending to the target's name would be too long here, although the
    // target itself is allowed.
    EXPECT_EQ(run_child({song, (dir / longest).string()}).status, 0);
    EXPECT_EQ(read_file(dir / longest), orb);
    const std::string too_long = (dir / (longest + "x")).string();
    ChildResult r = run_child({song, too_long});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ruzizi: " + too_long + ": File name too long\n");

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ChildSetup piped;
    // The child sees this descriptor as number 3. The pipe is read only after the run is over, so
    // the ORB has to fit in the pipe's buffer, as that of a one-note song does.
    piped.pass_fd = pipe_fds[1];
    r = run_child({song, "/dev/fd/3"}, piped);
    // With the parent's write end closed, reading an empty pipe returns 0 instead of blocking, so
    // a run that wrote nothing fails the test and does not hang it.
    close(pipe_fds[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    // Room for one byte more than expected lets a surplus show in the count that read returns.
    Bytes through(orb.size() + 1);
    EXPECT_EQ(read(pipe_fds[0], through.data(), through.size()), static_cast<ssize_t>(orb.size()));
    through.resize(orb.size());
    EXPECT_EQ(through, orb);
    close(pipe_fds[0]);

    // This file loses its name before the run and lives on through the descriptor alone. The ORB
    // has to be written into it directly, since a rename would have no name to replace; the size
    // is read with fstat for the same reason.
    const int gone = open((dir / "gone.orb").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(gone, 0);
    fs::remove(dir / "gone.orb");
    ChildSetup unlinked;
    unlinked.pass_fd = gone;
    r = run_child({song, "/dev/fd/3"}, unlinked);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    fstat(gone, &st);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), orb.size());
    close(gone);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"song.mod", longest}));
}

TEST(OutputSafety, ReplacedFilesKeepModeAndOwnerAndAreNeverReadableMeanwhile) {
    TempDir dir;
    write_big_s3m(dir / "big.s3m", 16u << 20);
    const std::string big = (dir / "big.s3m").string(), secret = (dir / "secret.orb").string();
    write_file(dir / "secret.orb", {1});
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    mode_t seen_mode = 0;
    ChildSetup look;
    look.signal_when = [&] {
        for (const auto& e : fs::directory_iterator(dir.path())) {
            struct stat st {};
            if (e.path().filename().string().starts_with(".ruzizi") && stat(e.path().c_str(), &st) == 0) {
                seen_mode = st.st_mode & 07777;
                return true;
            }
        }
        return false;
    };
    ChildResult r = run_child({big, secret}, look);
    EXPECT_EQ(r.status, 0);
    // The conversion may end before the look finds the temporary file, and then there is no mode
    // to judge.
    if (r.signalled) {
        EXPECT_EQ(seen_mode, 0600u);
    }
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    if (geteuid() != 0) return;
    // Root keeps another user's ownership and the setuid and setgid bits with it.
    write_file(dir / "setid.orb", {1});
    // Owner first, mode second: Linux clears the setuid and setgid bits of an executable file when
    // its owner changes, even for root. The same order matters to whoever restores both on a new
    // file.
    ASSERT_EQ(chown((dir / "setid.orb").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "setid.orb").c_str(), 06755), 0);
    write_file(dir / "song.mod", mod_one_note());
    EXPECT_EQ(run_child({(dir / "song.mod").string(), (dir / "setid.orb").string()}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "setid.orb").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 06755u);

    // A user who may not keep the owner drops the setuid and setgid bits instead.
    if (!nobody_can_run()) GTEST_SKIP() << "user 65534 cannot run " << RUZIZI_EXECUTABLE;
    // User 65534 must create a file in the folder and rename it over one that belongs to root.
    // Both need write permission on the folder, and no sticky bit may forbid the second.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "song.mod", fs::perms::all);
    write_file(dir / "shared.orb", {1});
    ASSERT_EQ(chmod((dir / "shared.orb").c_str(), 06777), 0);
    ChildSetup nobody;
    nobody.as_nobody = true;
    r = run_child({(dir / "song.mod").string(), (dir / "shared.orb").string()}, nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat((dir / "shared.orb").c_str(), &st), 0);
    // The new file belongs to the user who ran the converter. Setuid and setgid bits carried over
    // from root's file would now lend the rights of 65534, so 06777 shrinks to 0777.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(OutputSafety, FailuresNameTheirReasonOnStandardError) {
    TempDir dir;
    write_big_s3m(dir / "big.s3m", 16u << 20);
    const std::string big = (dir / "big.s3m").string(), target = (dir / "target.orb").string();

    // The target replaced while it is written is not overwritten by the rename.
    const auto place_target_and_other = [&] {
        // The contents are told apart later: 1 is the old target, 2 the file swapped in, and an
        // ORB would mean that the rename went through.
        write_file(dir / "target.orb", {1});
        write_file(dir / "other", {2});
    };
    place_target_and_other();
    ChildSetup swap;
    // The condition does the swap itself: as soon as a temporary file is seen it renames "other"
    // over the target, so r.signalled here means that the swap took place.
    swap.signal_when = [&] {
        if (!temp_file_in(dir.path())) return false;
        fs::rename(dir / "other", dir / "target.orb");
        return true;
    };
    // A swap that lands after the converter's last look at the target is one it
    // cannot see (the conversion then succeeds, as it should).
    ChildResult r = run_until_signalled({big, target}, swap, place_target_and_other,
                                        [](const ChildResult& run) { return run.status != 0; });
    ASSERT_TRUE(r.signalled) << "the conversion ended before its temporary file was seen";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.size() - write_error.size()), write_error);
    EXPECT_EQ(r.err, "ruzizi: " + target + ": the file was replaced while it was written\n");
    EXPECT_EQ(read_file(dir / "target.orb"), Bytes{2});
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"big.s3m", "target.orb"}));

    const std::string missing = (dir / "nowhere" / "x.orb").string();
    r = run_child({big, missing});
    EXPECT_EQ(r.err, "ruzizi: " + missing + ": No such file or directory\n");
    r = run_child({(dir / "absent.mod").string(), target});
    EXPECT_EQ(r.err, "ruzizi: " + (dir / "absent.mod").string() + ": No such file or directory\n");

    if (!nobody_can_run()) GTEST_SKIP() << "user 65534 cannot run " << RUZIZI_EXECUTABLE;
    fs::create_directory(dir / "locked");
    fs::permissions(dir.path(), fs::perms::all);
    // Mode 0711 lets user 65534 pass through the folder but not create anything in it. The other
    // two permission changes open the path and the source, so that the refusal comes from
    // "locked".
    fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir / "big.s3m", fs::perms::all);
    const std::string locked = (dir / "locked" / "x.orb").string();
    ChildSetup nobody;
    nobody.as_nobody = true;
    r = run_child({big, locked}, nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, converter_banner + "Could not open " + locked + "\n");
    EXPECT_EQ(r.err, "ruzizi: " + locked + ": Permission denied\n");
}
