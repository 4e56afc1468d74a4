// The converter's options, run as a process: help and version, wrong use, the guard
// that keeps modules from being overwritten, standard output as the target, untagged
// MODs, and the batch form into a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/mod_fixture.h"
#include "tests/support/process.h"
#include "tests/support/s3m_fixture.h"

namespace fs = std::filesystem;

namespace {
// Compared as the whole output, so one extra line printed on wrong use fails the test.
const std::string usage = converter_banner + "Usage: RUZIZI <src.mod> <dst.orb>\n\n";
const std::string refusal_tail = ": it holds a module, not an ORB file (-f replaces it)\n";

// Builds a MOD with an empty tag. The sample length of 2 goes with four data bytes, because MOD
// files count sample lengths in two-byte words.
Bytes untagged_mod() {
    ModFixture fixture;
    fixture.untagged = true;
    fixture.tag = "";
    fixture.samples = {{"old", 2}};
    fixture.sample_data = {9, 8, 7, 6};
    return fixture.build();
}

// The ORB a plain two-operand run writes for the source, and the last line it prints.
struct Single {
    // Stays empty when the run left no target file.
    Bytes orb;
    // Held without the "Korvid Error: " prefix, so that it can be compared with the reason in a
    // batch "fail" line.
    std::string last_line;
    int status;
};
// Runs the two-operand form and gathers what the batch test compares: the bytes written, the exit
// status and the final message. Every call uses the same target name in the scratch folder, so
// results have to be read before the next call.
Single convert_alone(const fs::path& source, const fs::path& scratch) {
    const fs::path target = scratch / "alone.orb";
    // Without this, a failed run would hand back the ORB of the call before it.
    fs::remove(target);
    ChildResult r = run_child({source.string(), target.string()});
    Single s{{}, "", r.status};
    if (fs::exists(target)) s.orb = read_file(target);
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A carriage return counts as a break too, so "a\rb" gives "b". With no break at all,
    // find_last_of returns npos, adding 1 wraps it to 0, and the whole text is kept.
    s.last_line = text.substr(text.find_last_of("\r\n") + 1);
    // 14 is the length of the prefix, including the space after the colon.
    if (s.last_line.starts_with("Korvid Error: ")) s.last_line.erase(0, 14);
    return s;
}

// Lists everything below the folder at any depth, folders included: a file sub/x adds both "sub"
// and "sub/x". The paths are relative, so tests can compare against plain names. A folder that
// does not exist makes the iterator throw.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.insert(e.path().lexically_relative(folder).string());
    return names;
}
}  // namespace

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ChildResult r = run_child({option});
        EXPECT_EQ(r.status, 0);
        // Asking for position 0 demands that the output opens with this text; finding it further
        // on would not do.
        EXPECT_EQ(r.out.find(converter_banner + "Usage: ruzizi [-f] [-u] SRC DST\n"), 0u);
        for (const char* mentioned : {"--force", "--untagged", "--output", "--recursive", "--jobs", "--quiet", "--version"}) {
            EXPECT_NE(r.out.find(mentioned), std::string::npos) << mentioned;
        }
    }
    for (const char* option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        ChildResult r = run_child({option});
        EXPECT_EQ(r.status, 0);
        // Equality also rules out the banner that the help text starts with.
        EXPECT_EQ(r.out, std::string("ruzizi ") + ruzizi_version() + "\n");
    }
    EXPECT_TRUE(fs::exists(fs::path(RUZIZI_SOURCE_ROOT) / "docs" / "ruzizi.1"));
}

TEST(CommandLine, WrongUseGetsTheUsageAndStatus255) {
    // The rows cover unknown options, -o without a folder or without sources, job counts of 0 and
    // "x", batch options without -o, a value given to a flag, and too few or too many operands.
    const std::vector<std::vector<std::string>> cases = {
        {"-x", "a", "b"},      {"--bogus", "a", "b"}, {"-o"},           {"-o", "dir"},       {"-j", "0", "-o", "d", "a"},
        {"-j", "x", "-o", "d", "a"}, {"-q", "a", "b"}, {"-r", "a", "b"}, {"-j", "2", "a", "b"}, {"-f", "a"},
        {"--force=1", "a", "b"}, {"--", "a", "b", "c"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ChildResult r = run_child(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage);
    }
}

TEST(CommandLine, DoubleDashLetsOperandsBeginWithADash) {
    TempDir dir;
    write_file(dir / "-song.mod", mod_one_note());
    ChildResult r = run_child({"-f", "--", (dir / "-song.mod").string(), (dir / "-song.orb").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "-song.orb"));
}

// Each module is tried as a target twice: the plain run must leave its bytes alone, then the
// forced run must replace them. The order matters, because after the forced run the target is an
// ORB file and would no longer be refused.
TEST(ModuleGuard, AModuleAsTargetIsRefusedUnlessForced) {
    TempDir dir;
    const Bytes mod = mod_one_note();
    write_file(dir / "song.mod", mod);
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The last entry has no tag, and a plain conversion rejects such a file as unknown, yet as a
    // target it must still be recognised and kept.
    const Case modules[] = {{"other.s3m", S3mFixture{}.build()}, {"other.mod", mod_one_note()}, {"old.mod", untagged_mod()}};
    for (const Case& c : modules) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        const std::string target = (dir / c.name).string();
        ChildResult r = run_child({(dir / "song.mod").string(), target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, converter_banner + "Not replacing " + target + refusal_tail);
        EXPECT_EQ(read_file(dir / c.name), c.bytes);
        r = run_child({"--force", (dir / "song.mod").string(), target});
        EXPECT_EQ(r.status, 0) << r.out;
        // The first byte tells that an ORB now stands there; at() throws on an empty file where an
        // index would read past the end.
        EXPECT_EQ(Bytes(read_file(dir / c.name)).at(0), 'O');
    }
    // An ORB file, and a file of no format, are targets as before.
    ASSERT_EQ(run_child({(dir / "song.mod").string(), (dir / "song.orb").string()}).status, 0);
    write_file(dir / "notes.txt", Bytes(3000, 'x'));
    // song.orb exists already from the run above, so this replaces an ORB with an ORB and needs no
    // -f.
    for (const char* target : {"song.orb", "notes.txt"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(run_child({(dir / "song.mod").string(), (dir / target).string()}).status, 0);
    }
    // Listing the whole folder also catches stray files left by the refused and forced runs.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"song.mod", "other.s3m", "other.mod", "old.mod", "song.orb", "notes.txt"}));
}

// The ORB is given as source and the module as target. The message is left open here; what counts
// is that the run fails and both files keep their bytes.
TEST(ModuleGuard, SwappedOperandsLoseNothing) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    ASSERT_EQ(run_child({(dir / "song.mod").string(), (dir / "song.orb").string()}).status, 0);
    const Bytes orb = read_file(dir / "song.orb");
    ChildResult r = run_child({(dir / "song.orb").string(), (dir / "song.mod").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "song.mod"), mod_one_note());
    EXPECT_EQ(read_file(dir / "song.orb"), orb);
}

TEST(StandardOutputTarget, DashAndItsNamesWriteTheOrbThereAndMessagesToStandardError) {
    TempDir dir;
    write_file(dir / "song.mod", mod_one_note());
    ASSERT_EQ(run_child({(dir / "song.mod").string(), (dir / "file.orb").string()}).status, 0);
    // The ORB written to an ordinary file is the reference for every form of standard output
    // below.
    const Bytes orb = read_file(dir / "file.orb");
    for (const char* target : {"-", "/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(target);
        ChildResult r = run_child({(dir / "song.mod").string(), target});
        EXPECT_EQ(r.status, 0) << r.err;
        // A single message byte straying into standard output would break this equality.
        EXPECT_EQ(Bytes(r.out.begin(), r.out.end()), orb);
        EXPECT_EQ(r.err.find(converter_banner + "Title     : tiny song\n"), 0u);
        EXPECT_NE(r.err.find("Module succesfully converted..\n"), std::string::npos);
    }
    // A regular file behind standard output is the shell's redirect: written in place.
    ChildSetup redirect;
    redirect.stdout_file = (dir / "redirected.orb").string();
    EXPECT_EQ(run_child({(dir / "song.mod").string(), "/dev/stdout"}, redirect).status, 0);
    EXPECT_EQ(read_file(dir / "redirected.orb"), orb);

    ChildSetup closed;
    // The child starts without a standard output, so the failure can only be reported on standard
    // error.
    closed.close_stdout = true;
    ChildResult r = run_child({(dir / "song.mod").string(), "-"}, closed);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(converter_banner + "Could not open -\n"), std::string::npos) << r.err;
}

TEST(CommandLine, UntaggedModsNeedTheOption) {
    TempDir dir;
    write_file(dir / "old.mod", untagged_mod());
    ChildResult r = run_child({(dir / "old.mod").string(), (dir / "old.orb").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, converter_banner + "Korvid Error: Unknown type of module\n");
    for (const char* option : {"-u", "--untagged"}) {
        SCOPED_TRACE(option);
        // The second round writes over the ORB of the first, which is allowed without -f.
        r = run_child({option, (dir / "old.mod").string(), (dir / "old.orb").string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ModType   : "), std::string::npos);
    }
    r = run_child({"-o", (dir / "out").string(), (dir / "old.mod").string()});
    // The batch form gives the same reason without the banner and the "Korvid Error: " prefix, and
    // adds a tally even for one module.
    EXPECT_EQ(r.out, "fail " + (dir / "old.mod").string() + ": Unknown type of module\nConverted 0 of 1 modules, 1 failed\n");
    r = run_child({"-u", "-o", (dir / "out").string(), (dir / "old.mod").string()});
    EXPECT_EQ(r.status, 0);
    // The right-hand file comes from the single -u runs above, so this compares the batch form
    // with the single one.
    EXPECT_EQ(read_file(dir / "out" / "old.orb"), read_file(dir / "old.orb"));
}

// Converts the corpus once as a batch, then file by file, and builds from the single runs the
// exact report the batch should have printed.
TEST(Batch, EveryCorpusFileGivesWhatItsSingleConversionGives) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<fs::path> files = corpus_files(song_extensions());
    TempDir dir;
    std::vector<std::string> args = {"-j", "4", "-o", (dir / "out").string()};
    for (const fs::path& f : files) args.push_back(f.string());
    ChildResult r = run_child(args);

    // Lines are added in argument order, so the report must keep that order even though four jobs
    // share the work.
    std::string expected;
    std::set<std::string> expected_names;
    std::size_t ok = 0;
    for (const fs::path& f : files) {
        // The scratch file lands beside the output folder and not in it, so it stays out of the
        // listing checked at the end.
        const Single s = convert_alone(f, dir.path());
        // Drops the last extension only. The sources need distinct stems, because two that lead to
        // one target make the batch refuse to start.
        const std::string name = f.stem().string() + ".orb";
        const fs::path target = dir / "out" / name;
        if (s.status == 0) {
            ++ok;
            expected_names.insert(name);
            // The sizes are those of the source and then of the ORB, in bytes.
            expected += "ok   " + f.string() + " -> " + target.string() + " (" + std::to_string(fs::file_size(f)) + " / " +
                        std::to_string(s.orb.size()) + " bytes)\n";
            EXPECT_EQ(read_file(target), s.orb) << f;
        } else {
            expected += "fail " + f.string() + ": " + s.last_line + "\n";
        }
    }
    const std::size_t failed = files.size() - ok;
    expected += "Converted " + std::to_string(ok) + " of " + std::to_string(files.size()) + " modules";
    // The failure count appears only when there is one: 4 good files of 5 give "Converted 4 of 5
    // modules, 1 failed".
    if (failed > 0) expected += ", " + std::to_string(failed) + " failed";
    EXPECT_EQ(r.out, expected + "\n");
    EXPECT_EQ(r.status, failed > 0 ? 1 : 0);
    EXPECT_EQ(names_in(dir / "out"), expected_names);  // no temporary files left behind
}

TEST(Batch, NamesFoldersAndQuietOutput) {
    TempDir dir;
    fs::create_directories(dir / "songs" / "sub");
    // Here the format stands in front of the name, and it is the front part that goes: mod.intro
    // becomes intro.orb.
    write_file(dir / "songs" / "mod.intro", mod_one_note());
    write_file(dir / "songs" / "tune.mod", mod_one_note());
    // With the format at both ends only the last one is dropped, which gives s3m.deep.orb.
    write_file(dir / "songs" / "sub" / "s3m.deep.s3m", S3mFixture{}.build());
    write_file(dir / "songs" / "sub" / "notes.txt", Bytes(100, 'x'));
    const std::string out = (dir / "out").string(), songs = (dir / "songs").string();

    ChildResult r = run_child({"-o", out, songs});
    // Without -r a folder is not walked; it counts as one failed module.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "fail " + songs + ": is a folder\nConverted 0 of 1 modules, 1 failed\n");

    r = run_child({"-r", "-q", "-o", out, songs});
    EXPECT_EQ(r.status, 1);
    // Quiet drops the "ok" lines but keeps failures and the tally. The walk does not pass over
    // notes.txt for its extension, so it is the fourth file and the one that fails.
    EXPECT_EQ(r.out, "fail " + songs + "/sub/notes.txt: Unknown type of module\nConverted 3 of 4 modules, 1 failed\n");
    // The subfolder is repeated under the output folder, so equal names in different folders get
    // separate targets.
    EXPECT_EQ(names_in(dir / "out"), (std::set<std::string>{"intro.orb", "tune.orb", "sub", "sub/s3m.deep.orb"}));

    // An output folder inside the folder walked is not walked itself.
    const std::string inside = (dir / "songs" / "orb").string();
    // This first run fills the inner folder, so that the second has ORB files it could stumble
    // over. Status 1 comes from notes.txt; were the ORBs walked as well, the count would rise
    // above 4.
    ASSERT_EQ(run_child({"-r", "-q", "-o", inside, songs}).status, 1);
    r = run_child({"-r", "-q", "-o", inside, songs});
    EXPECT_EQ(r.out, "fail " + songs + "/sub/notes.txt: Unknown type of module\nConverted 3 of 4 modules, 1 failed\n");
    fs::remove_all(inside);

    r = run_child({"-o", out, (dir / "songs" / "tune.mod").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 5), "ok   ");
    // What follows the first line break is the tally alone, with no failure part.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "Converted 1 of 1 modules\n");
}

TEST(Batch, RefusesCollisionsAndAFileAsFolderBeforeConverting) {
    TempDir dir;
    write_file(dir / "a.mod", mod_one_note());
    write_file(dir / "a.s3m", S3mFixture{}.build());
    write_file(dir / "plain", {1});
    // Both names come down to a.orb, so one result would overwrite the other.
    ChildResult r = run_child({"-o", (dir / "out").string(), (dir / "a.mod").string(), (dir / "a.s3m").string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ruzizi: " + (dir / "a.mod").string() + " and " + (dir / "a.s3m").string() +
                         " would both be converted into " + (dir / "out" / "a.orb").string() + "\n");
    // The output folder is missing as well, which shows that the names are compared before
    // anything is created.
    EXPECT_FALSE(fs::exists(dir / "out"));

    r = run_child({"-o", (dir / "plain").string(), (dir / "a.mod").string()});
    // Status 255, as for wrong use, marks a batch that never started; a batch with failed modules
    // ends with 1.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ruzizi: " + (dir / "plain").string() + " is not a folder\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.mod", "a.s3m", "plain"}));
}

TEST(Batch, TheGuardAppliesToEveryTarget) {
    TempDir dir;
    write_file(dir / "a.mod", mod_one_note());
    fs::create_directory(dir / "out");
    write_file(dir / "out" / "a.orb", S3mFixture{}.build());  // a module under an ORB name
    const std::string target = (dir / "out" / "a.orb").string();
    ChildResult r = run_child({"-o", (dir / "out").string(), (dir / "a.mod").string()});
    EXPECT_EQ(r.status, 1);
    // The tail loses its line break here because the next literal starts with one.
    EXPECT_EQ(r.out, "fail " + (dir / "a.mod").string() + ": Not replacing " + target + refusal_tail.substr(0, refusal_tail.size() - 1) +
                         "\nConverted 0 of 1 modules, 1 failed\n");
    // The fixture builds the same bytes each time, so a fresh build serves as the copy to compare
    // with.
    EXPECT_EQ(read_file(target), S3mFixture{}.build());
    EXPECT_EQ(run_child({"-f", "-o", (dir / "out").string(), (dir / "a.mod").string()}).status, 0);
    EXPECT_EQ(read_file(target).at(0), 'O');
}
