#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/leak_checked_test.h"
#include "tests/support/mod_fixture.h"
#include "tools/orbdump_lib.h"
#include "track/track.h"

namespace {
struct Dump {
    int status;
    std::string text;    // standard output
    std::string errors;  // standard error
};

Dump run_dump(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = run_orbdump(argv, out, err);
    set_console(out);  // end_capture reads the stream back and closes it
    std::string text = end_capture(out);
    set_console(err);
    return {status, std::move(text), end_capture(err)};
}

Dump dump_bytes(const Bytes& bytes, const std::vector<std::string>& more = {}) {
    TempDir dir;
    write_file(dir / "song", bytes);
    std::vector<std::string> args = {(dir / "song").string()};
    args.insert(args.end(), more.begin(), more.end());
    return run_dump(args);
}

std::string golden(const std::string& name) {
    Bytes bytes = read_file(std::string(RUZIZI_SOURCE_ROOT) + "/tests/tools/golden/" + name);
    return std::string(bytes.begin(), bytes.end());
}

// Two patterns, three of the tracks of pattern 1 equal, a sample of each kind of record.
Bytes small_mod() {
    ModFixture fixture;
    fixture.song_length = 3;
    fixture.orders = {0, 1, 0};
    fixture.patterns = 2;
    fixture.samples = {{"kick", 2}, {"", 0, 0, 0}, {"lead", 3, 1, 48, 1, 2}};
    fixture.events = {
        {0, 0, 0, 1, 428, 0xC, 0x20}, {0, 1, 1, 3, 214, 0xF, 0x06},  {0, 2, 3, 0, 0, 0x0, 0x37},
        {0, 63, 2, 16, 113, 0xD, 0}, {1, 0, 0, 0, 1712, 0xE, 0x91},
    };
    fixture.sample_data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    return fixture.build();
}

Bytes small_orb() {
    Converted c = convert_bytes(small_mod());
    EXPECT_EQ(c.status, 0) << c.console;
    return c.output;
}

// Two kept channels in the order of their settings (source channel 1 first), one
// instrument with its data after the pattern, one pattern packed from offset 192.
Bytes small_s3m() {
    ByteWriter w;
    w.text("s3m song", 28).fill(4).le16(3).le16(1).le16(1).fill(4).le16(1).text("SCRM", 4);
    w.u8(0).u8(6).u8(125).fill(13);
    w.u8(8).u8(0).fill(30, 255);            // channel settings
    w.u8(0).u8(254).u8(0);                  // order list: the song ends at the marker
    w.le16(112 / 16).le16(192 / 16).fill(112 - 103);
    w.u8(1).text("lead.smp", 12).u8(0).le16(288 / 16).le32(4).le32(1).le32(3).u8(48).fill(2).u8(1).le32(16000);
    w.fill(12).text("lead", 28).text("SCRS", 4);
    w.le16(0);                                          // packed length, not read
    w.u8(0xE1).u8(0x40).u8(1).u8(32).u8(1).u8(6);       // row 0, source channel 1
    w.u8(0x80).u8(4).u8(0x0F).u8(0);                    // source channel 0: D0F
    w.u8(0x60).u8(254).u8(0).u8(40);                    // row 1: note off, volume 40
    w.u8(0x81).u8(20).u8(0x90).u8(0);                   // T90
    w.u8(0xA1).u8(0x5B).u8(2).u8(11).u8(0x34).u8(0);    // row 2: K gives 400
    w.fill(61);                                         // rows 3 to 63
    w.fill(288 - w.size()).raw({1, 2, 3, 4});
    return w.bytes;
}

// Two channels over two stored tracks and the empty track 0; a 16-bit sample whose
// byte counts halve to frames.
Bytes small_mtm() {
    ByteWriter w;
    w.text("MTM", 3).u8(0x10).text("mtm song", 20).le16(2).u8(0).u8(1).le16(3).u8(1).fill(2).u8(2);
    w.u8(0).u8(15).fill(30, 8);                                    // pan positions
    w.text("bass", 22).le32(8).le32(2).le32(6).u8(1).u8(40).u8(1);  // 16-bit, looped
    w.u8(0).u8(0).fill(126);                                       // order list
    Bytes track1(192, 0), track2(192, 0);
    track1[0] = 25 << 2, track1[1] = 0x1C, track1[2] = 0x30;  // note 25, sample 1, C30
    track1[4] = 0x00, track1[5] = 0x37;                       // effect 0 with a parameter
    track1[6] = 63 << 2 | 1, track1[7] = 0x1F, track1[8] = 6; // note 63, sample 17, F06
    track2[15 + 1] = 0x0A, track2[15 + 2] = 0x0F;             // row 5: A0F
    w.raw(track1).raw(track2);
    w.le16(1).le16(2).fill(60);  // pattern 0
    w.text("abc", 3).fill(8, 0x80);
    return w.bytes;
}

// Version 3 with pan positions; channel 0's track runs past 64 rows through a repeat.
Bytes small_ult() {
    ByteWriter w;
    w.text("MAS_UTrack_V003", 15).text("ult song", 32).u8(1).fill(32, 'x');
    w.u8(1).text("pad", 32).fill(12).le32(2).le32(4).le32(0).le32(6).u8(255).u8(0x08).fill(2);
    w.u8(0).fill(255, 0xFF);  // order list
    w.u8(1).u8(0).u8(3).u8(12);
    w.u8(25).u8(1).u8(0xC5).u8(0x40).u8(0x80);                  // C20 then 540
    w.u8(0xFC).u8(62).fill(5);                                  // rows 1 to 62
    w.u8(0xFC).u8(4).u8(0).u8(0).u8(0xB1).u8(0x02).u8(0x77);    // rows 63 to 66; B is dropped
    w.u8(1).u8(2).fill(3).u8(0xFC).u8(63).fill(5);              // channel 1
    w.raw({1, 2, 3, 4, 5, 6});
    return w.bytes;
}

// 16 channels, one stored pattern of 4 rows with events for two, samples in slots 0 and 2.
Bytes small_far() {
    ByteWriter w;
    w.text("FAR", 3).u8(0xFE).text("far song", 40).fill(3).le16(98 + 4 + 771).fill(26).u8(4);
    for (unsigned i = 0; i < 16; ++i) w.u8(i);
    w.fill(4).le16(4).text("hey!", 4);
    w.u8(0).u8(0).fill(254).u8(0).u8(2).u8(0).le16(130).fill(255 * 2);  // order block
    Bytes events(128, 0);
    events[0] = 1, events[2] = 0x0F, events[3] = 0xF3;            // channel 0
    events[4 + 1] = 5;                                            // instrument without a note
    events[8] = 221, events[9] = 40, events[10] = 0xF0, events[11] = 0x3A;
    events[64 + 60] = 13, events[64 + 61] = 1, events[64 + 62] = 1, events[64 + 63] = 0xF0;
    w.u8(2).u8(0).raw(events);
    w.u8(0x05).fill(7);  // slots 0 and 2
    w.text("one", 32).le32(4).u8(0).u8(10).le32(1).le32(3).u8(0).u8(8).raw({1, 2, 3, 4});
    w.text("three", 32).le32(2).u8(0).u8(10).le32(0).le32(0).u8(2).u8(0).raw({5, 6});
    return w.bytes;
}

// Eight channels, a pattern whose last row is 3; unused events are 0xFF.
Bytes small_669() {
    ByteWriter w;
    w.u8(0x69).u8(0x66).fill(108, ' ').u8(1).u8(1).u8(0);
    w.u8(0).fill(127, 0xFF).fill(128);
    w.u8(3).fill(127);
    w.text("beep", 13).le32(5).le32(0).le32(10);
    Bytes pattern(1536, 0xFF);
    auto event = [&](unsigned row, unsigned channel, std::uint8_t b0, std::uint8_t b1) {
        std::size_t at = (row * 8 + channel) * 3;
        pattern[at] = b0, pattern[at + 1] = b1, pattern[at + 2] = 0x12;
    };
    event(0, 0, 0x00, 0x1F);
    event(1, 1, 0xF9, 0x05);
    event(2, 7, 0x07, 0x20);
    event(3, 3, 61 << 2, 0x0F);
    w.raw(pattern).raw({1, 2, 3, 4, 5});
    return w.bytes;
}

struct GoldenCase {
    const char* format;
    Bytes (*build)();
    const char* golden;
};
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.format; }

class OrbdumpGolden : public LeakCheckedTest, public ::testing::WithParamInterface<GoldenCase> {};
using Orbdump = LeakCheckedTest;
using OrbdumpCorpus = LeakCheckedTest;
}  // namespace

TEST_P(OrbdumpGolden, DumpMatchesTheTextWrittenFromTheFormat) {
    const GoldenCase& c = GetParam();
    const Bytes bytes = c.build();
    Loaded probe = load_bytes(bytes);
    ASSERT_NE(probe.module, nullptr) << error_text(probe.error);
    probe.module.reset();
    Dump d = dump_bytes(bytes);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.text, golden(c.golden));
}

INSTANTIATE_TEST_SUITE_P(Orbdump, OrbdumpGolden,
                         ::testing::Values(GoldenCase{"MOD", small_mod, "mod.txt"},
                                           GoldenCase{"ORB", small_orb, "mod.txt"},
                                           GoldenCase{"S3M", small_s3m, "s3m.txt"},
                                           GoldenCase{"MTM", small_mtm, "mtm.txt"},
                                           GoldenCase{"ULT", small_ult, "ult.txt"},
                                           GoldenCase{"FAR", small_far, "far.txt"},
                                           GoldenCase{"669", small_669, "669.txt"}),
                         [](const auto& test) { return std::string("F") + test.param.format; });

TEST_F(Orbdump, ModuleAndItsOrbGiveTheSameText) {
    const Bytes mod = small_mod();
    const Bytes orb = small_orb();
    EXPECT_EQ(dump_bytes(mod).text, dump_bytes(orb).text);
    for (const char* pattern : {"0", "1"}) {
        SCOPED_TRACE(pattern);
        Dump a = dump_bytes(mod, {pattern}), b = dump_bytes(orb, {pattern});
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.text, b.text);
        // One pattern alone is the block the whole dump shows for it.
        EXPECT_NE(golden("mod.txt").find(a.text), std::string::npos);
        EXPECT_EQ(a.text.rfind("Pattern " + std::string(pattern) + ": 64 rows\n", 0), 0u);
    }
}

TEST_F(Orbdump, HelpAndVersionAnswerOnStandardOutput) {
    for (const char* option : {"--help", "-h"}) {
        const Dump d = run_dump({option});
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.text.rfind("Usage: orbdump FILE [PATTERN]\n", 0), 0u) << d.text;
        EXPECT_NE(d.text.find("255 for wrong use"), std::string::npos) << d.text;
        EXPECT_EQ(d.errors, "");
    }
    for (const char* option : {"--version", "-V"}) {
        const Dump d = run_dump({option});
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.text, std::string("orbdump ") + ruzizi_version() + "\n");
        EXPECT_EQ(d.errors, "");
    }
}

// A pipe is read whole and dumped as the file is; a folder is refused; a dump that
// cannot be written is a failure, not a success.
TEST_F(Orbdump, PipesDumpAsTheFileDoesAndLostOutputFails) {
    TempDir dir;
    const Bytes mod = small_mod();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], mod.data(), mod.size()), static_cast<ssize_t>(mod.size()));
    close(ends[1]);
    const Dump piped = run_dump({"/dev/fd/" + std::to_string(ends[0])});
    close(ends[0]);
    EXPECT_EQ(piped.status, 0) << piped.errors;
    EXPECT_EQ(piped.text, dump_bytes(mod).text);

    const Dump folder = run_dump({dir.path().string()});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.errors, "orbdump: " + dir.path().string() + ": is a folder\n");

    write_file(dir / "song.mod", mod);
    const std::string song = (dir / "song.mod").string();
    const char* args[] = {song.c_str()};
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(run_orbdump(args, full, err), 1);
    std::fclose(full);
    set_console(err);
    EXPECT_EQ(end_capture(err), "orbdump: standard output: No space left on device\n");
}

// Wrong use: the usage on standard error, 255. A failure on the file: one line on
// standard error naming it, 1. Standard output stays empty either way.
TEST_F(Orbdump, WrongUseAndFailuresGoToStandardError) {
    TempDir dir;
    write_file(dir / "song.mod", small_mod());
    write_file(dir / "text.txt", Bytes(2000, 'x'));
    write_file(dir / "-song", small_mod());
    const std::string song = (dir / "song.mod").string();
    const std::string missing = (dir / "missing.mod").string();
    const std::string text = (dir / "text.txt").string();
    const std::string usage = "Usage: orbdump FILE [PATTERN]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string want;
    };
    const Case cases[] = {
        {{}, 255, usage},
        {{song, "0", "1"}, 255, usage},
        {{song, "x"}, 255, usage},
        {{song, "-1"}, 255, usage},
        {{song, ""}, 255, usage},
        {{song, "65536"}, 255, usage},
        {{"--color", song}, 255, usage},
        {{"--"}, 255, usage},
        {{missing}, 1, "orbdump: " + missing + ": No such file or directory\n"},
        {{text}, 1, "orbdump: " + text + ": Unknown type of module\n"},
        {{song, "2"}, 1, "orbdump: " + song + ": Pattern 2 does not exist (the module has 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const Dump d = run_dump(c.args);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.errors, c.want);
        EXPECT_EQ(d.text, "");
    }
    // "--" ends the options: a file may begin with a dash.
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const Dump dashed = run_dump({"--", "-song", "1"});
    std::filesystem::current_path(here);
    EXPECT_EQ(dashed.status, 0) << dashed.errors;
    EXPECT_EQ(dashed.text, run_dump({song, "1"}).text);
}

TEST_F(Orbdump, DamagedOrbShowsMissingTracksAndWhatACellCannotHold) {
    // Three channels: a track of two rows for a pattern of three, a null track and a
    // track number past the table. The first row holds more than a cell shows.
    const Bytes row0 = {0x12,          OP_INSTRUMENT, 1,    OP_NOTE,     120, OP_NOTE,     50, OP_INSTRUMENT, 0,
                        OP_EFFECT_C,   0x20,          OP_S3M_D, 0x0F,    OP_EFFECT_F, 6,  OP_EFFECT_1, 2,  0x17};
    ASSERT_EQ(row0.size(), 18u);
    ByteWriter w;
    w.text("OR00", 4).u8(3).le16(300).le16(1).le16(2).le16(1).u8(5).u8(130).fill(256, 7).fill(32, 64);
    w.le16(4).text("caf\xE9", 4).le16(10).text("Protracker", 10);
    w.le16(8000).u8(50).le32(3).le32(1).le32(2).le16(SAMPLE_16BIT | 0x0002).le16(4).text("a\\b\x01", 4);
    w.u8(2).le16(1).le16(0).le16(9);
    w.le16(0);  // track 0: null
    w.le16(20).raw(row0).u8(0x01).u8(0);
    w.fill(6, 0xAA);

    std::string orders;
    for (int line = 0; line < 16; ++line) {
        orders += line == 0 ? "Orders    :" : "           ";
        for (int i = 0; i < 16; ++i) orders += " 7";
        orders += '\n';
    }
    const std::string missing = " | (null track)           | (no track 9)\n";
    const std::string want =
        "Title     : caf\\xE9\n"
        "ModType   : Protracker\n"
        "Channels  : 3\n"
        "Patterns  : 1\n"
        "Songlength: 300\n"
        "Tracks    : 2 distinct\n"
        "Samples   : 1\n"
        "Speed     : 5\n"
        "Tempo     : 130\n" +
        orders +
        "            (the order list ends after 256 entries)\n"
        "Panning   : 64 64 64\n"
        "Sampledata: 6 bytes\n"
        "\n"
        "   No     Length  LoopStart    LoopEnd  Rate Vol Flags             Name\n"
        "    1          3          1          2  8000  50 16bit 0x0002      a\\\\b\\x01\n"
        "\n"
        "Pattern 0: 3 rows\n"
        "000 | N78 002  C20 sD0F  F06" +
        missing +
        "    + channel 1: D-4 i001 102 ?17\n"
        "001 | ... ...  ...  ...  ..." +
        missing + "002 | (track ended)         " + missing + "\n";
    Dump d = dump_bytes(w.bytes);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.text, want);
}

TEST_F(OrbdumpCorpus, EveryModuleAndItsOrbGiveTheSameText) {
    SKIP_WITHOUT_CORPUS();
    std::size_t compared = 0;
    for (const auto& path : corpus_files(song_extensions())) {
        SCOPED_TRACE(path.filename().string());
        Converted c = convert_bytes(read_file(path));
        if (c.status != 0) continue;  // the converter cannot read it: nothing to compare
        Dump module = run_dump({path.string()});
        Dump orb = dump_bytes(c.output);
        EXPECT_EQ(module.status, 0);
        EXPECT_EQ(orb.status, 0);
        EXPECT_TRUE(module.text == orb.text) << "the dumps differ";
        ++compared;
    }
    EXPECT_GT(compared, 0u);
}
