// orbplay as a process: its command line, the --info text and the WAV it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ruzizi/player.h>

#include "loader/bytes.h"
#include "tests/player/orbplay_run.h"
#include "tests/player/song_fixture.h"
#include "tests/support/support.h"

namespace {

using ToolRun = orbplay_run::Run;

// The arguments go into a shell command line unquoted, so the shell splits them into words and a
// path passed here must have no blanks. By default standard error is merged into the captured
// output, which lets a test check messages and silence alike. Pass false when standard output
// carries audio that is compared byte for byte.
ToolRun orbplay(const std::string& args, bool with_errors = true) {
    return orbplay_run::shell(std::string(RUZIZI_ORBPLAY) + " " + args + (with_errors ? " 2>&1" : " 2>/dev/null"));
}

const std::string example = std::string(RUZIZI_SOURCE_ROOT) + "/examples/example.mod";

// The expected length follows from the song: 4 orders of 64 rows are 256 rows, and at speed 6 and
// tempo 125 a tick lasts 20 ms, so 256 * 6 * 0.02 s = 30.72 s. Other tests here build on that
// figure, so changing the example module means changing them too.
TEST(Orbplay, InfoPrintsDurationAndRows) {
    const ToolRun run = orbplay("--info " + example);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Duration: 0:30.720 (30.720 s)\nRows: 256\n");
}

TEST(Orbplay, OptionOutOfRangeNamesTheOptionAndItsRange) {
    struct Case { const char* args; const char* first_line; };
    // The numeric cases sit just outside the accepted range where they can, such as 7999 and
    // 192001 around 8000 to 192000. The names a and b stand for files that need not exist: the
    // complaint expected is about the option, not about a file that cannot be opened.
    constexpr Case cases[] = {
        {"--rate 7999 a b", "orbplay: --rate takes 8000 to 192000"},
        {"--rate 192001 a", "orbplay: --rate takes 8000 to 192000"},
        {"--rate x a", "orbplay: --rate takes 8000 to 192000"},
        {"--loops 0 a b", "orbplay: --loops takes 1 to 10000 or forever"},
        {"--loops 10001 a b", "orbplay: --loops takes 1 to 10000 or forever"},
        {"--seconds 0 a b", "orbplay: --seconds takes above 0 to 1000000000"},
        {"--gain 24.5 a", "orbplay: --gain takes -96 to 24"},
        {"--gain -97 a", "orbplay: --gain takes -96 to 24"},
        {"--separation 101 a", "orbplay: --separation takes 0 to 100"},
        {"--fade -1 a", "orbplay: --fade takes 0 to 3600"},
        {"--start -1 a", "orbplay: --start takes 0 to 1000000000"},
        {"--interpolation cubic a", "orbplay: --interpolation takes none or linear"},
        {"--mute 0 a", "orbplay: --mute takes channel numbers 1 to 32, as 1,3-4"},
        {"--mute 4-3 a", "orbplay: --mute takes channel numbers 1 to 32, as 1,3-4"},
        {"--mute 1,,2 a", "orbplay: --mute takes channel numbers 1 to 32, as 1,3-4"},
        {"--mute 33 a", "orbplay: --mute takes channel numbers 1 to 32, as 1,3-4"},
        {"--bogus a b", "Usage: orbplay [options] FILE..."},
        {"", "Usage: orbplay [options] FILE..."},
        {"--info", "Usage: orbplay [options] FILE..."},
        {"--info a b", "Usage: orbplay [options] FILE..."},
        {"-o", "Usage: orbplay [options] FILE..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = orbplay(c.args);
        // 255 marks a command line that is refused as such; the tests below expect 1 when a file
        // or the output is the trouble.
        EXPECT_EQ(run.status, 255);
        // Only the first line is compared, so the usage text may change freely. Without a newline,
        // find gives npos and substr keeps the whole output.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first_line);
        EXPECT_NE(run.out.find("Usage: orbplay"), std::string::npos);
    }
}

TEST(Orbplay, OtherErrorsNameTheFile) {
    TempDir dir;
    const std::string missing = (dir / "missing.mod").string();
    ToolRun run = orbplay(missing + " " + (dir / "out.wav").string());
    EXPECT_EQ(run.status, 1);
    // The whole output is compared, so this also checks that no usage text follows an error about
    // a file.
    EXPECT_EQ(run.out, "orbplay: " + missing + ": No such file or directory\n");

    const std::string junk = (dir / "junk.mod").string();
    const std::string junk_text = "not a module at all";
    write_file(junk, Bytes(junk_text.begin(), junk_text.end()));
    run = orbplay("--info " + junk);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: " + junk + ": Unknown type of module\n");
}

TEST(Orbplay, WritesAWavFileOrTheSameBytesToStandardOutput) {
    TempDir dir;
    const std::string wav = (dir / "out.wav").string();
    ASSERT_EQ(orbplay("--mono --rate 8000 --seconds 2 " + example + " " + wav).status, 0);
    const Bytes file = read_file(dir / "out.wav");
    const std::string bytes(file.begin(), file.end());
    // 44 header bytes, then 2 s * 8000 frames * 2 bytes for one 16-bit channel: 32044 in all.
    ASSERT_EQ(bytes.size(), 44u + 2 * 8000 * 2);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out the 8 bytes of its own tag and size field, so 32036 here.
    EXPECT_EQ(le32_at(file.data() + 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32_at(file.data() + 24), 8000u);              // rate
    // One little-endian read covers two 16-bit fields: the format tag in the low half and the
    // channel count in the high half, giving 0x00010001.
    EXPECT_EQ(le32_at(file.data() + 20), 1u | 1u << 16);      // PCM, one channel
    EXPECT_EQ(le32_at(file.data() + 40), bytes.size() - 44);  // data size
    // The header is part of the comparison, so its size fields must be right on standard output as
    // well as in a file.
    EXPECT_EQ(orbplay("--mono --rate 8000 --seconds 2 " + example + " -", false).out, bytes);

    // Without a cap the file holds the whole song, two passes of it with --loops 2, and
    // the tenth of a second its voices fade out in.
    ASSERT_EQ(orbplay("--rate 8000 --loops 2 " + example + " " + wav).status, 0);
    // Two passes and the fade are 2 * 30720 + 100 = 61540 ms; at 8 stereo frames of 4 bytes per
    // millisecond that is 1969280 bytes, plus the header.
    EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + (2 * 30720u + 100) * 8 * 4);  // 8 frames a millisecond
}

// The bytes of a WAV file's data chunk, as orbplay writes it (44-byte header).
std::string wav_data(const Bytes& wav) { return std::string(wav.begin() + 44, wav.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Orbplay, RawTargetHoldsTheWavFramesAlone) {
    TempDir dir;
    const std::string settings = "--rate 11025 --seconds 1.5 --interpolation none --separation 40 ";
    ASSERT_EQ(orbplay(settings + example + " " + (dir / "a.wav").string()).status, 0);
    // The upper-case extension is deliberate input: it must select raw output just as .raw does.
    ASSERT_EQ(orbplay(settings + example + " " + (dir / "a.RAW").string()).status, 0);
    const Bytes raw = read_file(dir / "a.RAW");
    EXPECT_EQ(raw.size(), std::size_t{16537} * 4);  // 1.5 s at 11025 Hz, rounded down
    EXPECT_EQ(text_of(raw), wav_data(read_file(dir / "a.wav")));
    // Other settings give other frames: the options reach the player.
    ASSERT_EQ(orbplay("--rate 11025 --seconds 1.5 " + example + " " + (dir / "b.raw").string()).status, 0);
    // The rate and length are the same as above, so a difference can come only from the
    // interpolation and separation settings.
    EXPECT_NE(read_file(dir / "b.raw"), raw);
}

TEST(Orbplay, FolderTargetNamesEachWavAsTheBatchNamesItsOrb) {
    TempDir dir;
    const std::filesystem::path in = dir / "in";
    std::filesystem::create_directories(in);
    const Bytes song = read_file(example);
    write_file(in / "a.mod", song);
    // The module type may stand before the name as well as after it: mod.title has to become
    // title.wav, not mod.wav.
    write_file(in / "mod.title", song);
    const std::string out = (dir / "out").string();
    ToolRun run = orbplay("--rate 8000 --seconds 1 -o " + out + " " + (in / "a.mod").string() + " " +
                          (in / "mod.title").string());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    // The reference is the same song rendered to a single named file. The lambda allows a check of
    // the exit status inside the initialiser of a const.
    const Bytes single = [&] {
        EXPECT_EQ(orbplay("--rate 8000 --seconds 1 " + example + " " + (dir / "single.wav").string()).status, 0);
        return read_file(dir / "single.wav");
    }();
    EXPECT_EQ(read_file(dir / "out" / "a.wav"), single);
    EXPECT_EQ(read_file(dir / "out" / "title.wav"), single);

    // Two sources of one name are refused before anything is rendered.
    std::filesystem::create_directories(in / "other");
    // The folders differ but the base name does not, so both sources map to a.wav in the one
    // output folder.
    write_file(in / "other" / "a.mod", song);
    const std::string both = (in / "a.mod").string() + " " + (in / "other" / "a.mod").string();
    run = orbplay("-o " + (dir / "fresh").string() + " " + both);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "orbplay: " + (in / "a.mod").string() + " and " + (in / "other" / "a.mod").string() +
                              " would both be rendered into " + (dir / "fresh" / "a.wav").string() + "\n");
    // Not even the output folder may exist, which shows that the name check comes before anything
    // is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh"));

    // A file that fails to load fails alone.
    write_file(in / "junk.mod", Bytes(100, 7));
    // The junk file comes first, so the run has to carry on past it. An a.wav from the first run
    // is already in the folder, and the single expected line of output shows that a WAV file is
    // replaced without -f and without a message.
    run = orbplay("--seconds 1 -o " + out + " " + (in / "junk.mod").string() + " " + (in / "a.mod").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: " + (in / "junk.mod").string() + ": Unknown type of module\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "junk.wav"));
}

TEST(Orbplay, TargetsThatWouldLoseDataAreRefused) {
    TempDir dir;
    const Bytes song = read_file(example);
    const std::string module_as_wav = (dir / "song.wav").string();
    // This module under a .wav name is both the bait and the evidence: each refused run below must
    // leave its bytes as they were. The run that does overwrite it therefore has to come after
    // those checks.
    write_file(module_as_wav, song);

    ToolRun run = orbplay("--seconds 1 " + example + " " + module_as_wav);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Not replacing " + module_as_wav + ": it holds a module, not a WAV file (-f replaces it)\n");
    EXPECT_EQ(read_file(module_as_wav), song);

    run = orbplay("--seconds 1 -o " + dir.path().string() + " " + (dir / "song.wav").string());
    EXPECT_EQ(run.status, 1);  // song.wav would render into itself
    EXPECT_EQ(read_file(module_as_wav), song);

    // Here -f is given, after the file names, and still does not help: it permits replacing a
    // module, but not writing over the input itself.
    run = orbplay("--seconds 1 " + module_as_wav + " " + module_as_wav + " -f");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: " + module_as_wav + ": is the input as well as the output\n");
    EXPECT_EQ(read_file(module_as_wav), song);

    run = orbplay("--seconds 1 -f " + example + " " + module_as_wav);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(text_of(read_file(module_as_wav)).substr(0, 4), "RIFF");

    // An extension orbplay does not write is no target for WAV data.
    const std::string flac = (dir / "song.flac").string();
    run = orbplay(example + " " + flac);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "orbplay: " + flac + ": orbplay writes .wav and .raw files only\n");
    // The refusal must come before the target is opened, or an empty file would be left behind.
    EXPECT_FALSE(std::filesystem::exists(flac));

    // A song without end needs a length to be written.
    run = orbplay("--loops forever " + example + " " + (dir / "endless.wav").string());
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "orbplay: --loops forever needs --seconds to write a file\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "endless.wav"));
}

TEST(Orbplay, PipesPlayAsTheFileDoesAndLostOutputFails) {
    TempDir dir;
    const std::string orbplay_path = RUZIZI_ORBPLAY;
    const std::string info = "Duration: 0:30.720 (30.720 s)\nRows: 256\n";
    // The parentheses make 2>&1 cover both commands. orbplay stands last in the pipe because a
    // pipeline's status is that of its last command.
    ToolRun run = orbplay_run::shell("(cat " + example + " | " + orbplay_path + " --info /dev/stdin) 2>&1");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, info);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // cat must run in the background: opening a FIFO for writing blocks until a reader opens it,
    // so without the & orbplay would never start.
    run = orbplay_run::shell("(cat " + example + " >" + fifo + " & " + orbplay_path + " --info " + fifo + ") 2>&1");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, info);
    const std::string wav = (dir / "piped.wav").string();
    run = orbplay_run::shell("(cat " + example + " | " + orbplay_path + " --seconds 1 /dev/stdin " + wav + ") 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(orbplay("--seconds 1 " + example + " " + (dir / "file.wav").string()).status, 0);
    EXPECT_EQ(read_file(wav), read_file(dir / "file.wav"));
    // 256 MiB is 268435456 bytes, so this input is exactly one byte over the limit.
    run = orbplay_run::shell("(head -c 268435457 /dev/zero | " + orbplay_path + " --info /dev/stdin) 2>&1");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: /dev/stdin: the input is too large (more than 256 MiB)\n");
    run = orbplay("--info " + dir.path().string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: " + dir.path().string() + ": is a folder\n");

    // What the user asked for goes to standard output: losing it is a failure.
    run = orbplay_run::shell(orbplay_path + " --info " + example + " 2>&1 >/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: standard output: No space left on device\n");
    // The order of the redirections matters: standard error is first pointed at the captured
    // stream, then standard output alone goes to /dev/full, where every write fails for lack of
    // space. Swapped, the message would be lost as well.
    run = orbplay_run::shell(orbplay_path + " --seconds 1 " + example + " - 2>&1 >/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "orbplay: -: write failed\n");
}

// The frames a player gives with the configuration, after `prepare`, up to `limit`.
std::string rendered(const ruzizi::PlayerConfig& config, const std::function<void(ruzizi::Player&)>& prepare,
                     std::size_t limit) {
    const ruzizi::BankedModule module{example};
    // An empty result stands for a failure to load or open, and it then fails the caller's
    // comparison with the written file.
    if (module.get() == nullptr) return "";
    std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(*module.get(), config);
    if (!player) return "";
    // This runs before the first frame is rendered, so a mute or a seek holds from the start of
    // the output.
    prepare(*player);
    // Room for two samples a frame, whatever the configuration; render returns the frames it gave,
    // which may be fewer than the limit.
    std::vector<std::int16_t> frames(2 * limit);
    const std::size_t n = player->render(frames.data(), limit);
    std::string bytes;
    for (std::size_t i = 0; i < 2 * n; ++i) {
        // Low byte first, as in the raw file, whatever the host's byte order. The cast to unsigned
        // keeps the sign out of the shift: -2 is 0xFFFE and becomes FE FF.
        bytes += static_cast<char>(static_cast<std::uint16_t>(frames[i]) & 0xFF);
        bytes += static_cast<char>(static_cast<std::uint16_t>(frames[i]) >> 8);
    }
    return bytes;
}

TEST(Orbplay, EachOptionReachesThePlayerAsItsSetting) {
    using ruzizi::Player;
    using ruzizi::PlayerConfig;
    // One option string with its equivalent in library calls: configure changes the settings the
    // player is opened with, prepare acts on the open player before it renders.
    struct Case {
        const char* options;
        std::function<void(PlayerConfig&)> configure;
        std::function<void(Player&)> prepare;
    };
    const auto none = [](Player&) {};
    const Case cases[] = {
        {"--gain -7.5", [](PlayerConfig& c) { c.gain_db = -7.5; }, none},
        {"--mute 1,3-4", [](PlayerConfig&) {},
         [](Player& p) {
             // The command line counts channels from 1 and the player from 0, so 1,3-4 becomes 0,
             // 2 and 3. A failed ASSERT leaves only this lambda, not the test.
             for (unsigned c : {0u, 2u, 3u}) ASSERT_EQ(p.set_channel_mute(c, true), 1);
         }},
        {"--start 12.25", [](PlayerConfig&) {}, [](Player& p) { ASSERT_EQ(p.seek_seconds(12.25), 1); }},
        {"--loops forever --seconds 80", [](PlayerConfig& c) { c.forever = true; }, none},
        {"--loops 2 --fade 3", [](PlayerConfig& c) { c.loops = 2; c.fade_seconds = 3; }, none},
        {"--interpolation none --separation 20 --mono",
         [](PlayerConfig& c) {
             c.interpolation = ruzizi::Interpolation::NONE;
             c.separation = 20;
             c.stereo = false;
         },
         none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir dir;
        ASSERT_EQ(orbplay(std::string("--rate 8000 ") + c.options + " " + example + " " + (dir / "out.raw").string()).status, 0);
        PlayerConfig config;
        config.rate = 8000;
        c.configure(config);
        // 80 s is longer than the longest finite case, two passes of 30.72 s with a 3 s fade, so
        // the limit cuts none of those short.
        std::string want = rendered(config, c.prepare, 8000 * 80);  // the forever case is cut there too
        // A mono player fills only the first n of the 2n samples that rendered() turns into bytes;
        // the second half is the buffer's untouched zeros.
        if (!config.stereo) want = want.substr(0, want.size() / 2);  // one sample a frame
        const std::string got = text_of(read_file(dir / "out.raw"));
        // The form with both end iterators stops at the shorter string, so if one is a prefix of
        // the other the reported offset is the shorter length.
        const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
        // EXPECT_TRUE with a short message, since EXPECT_EQ would print both strings, which can be
        // megabytes of samples.
        EXPECT_TRUE(got == want) << got.size() << " bytes written, " << want.size() << " rendered, first difference at "
                                 << (differ.first - got.begin());
    }
    // A start past the song's end is refused, naming the file.
    const ToolRun run = orbplay("--start 31 " + example + " -");
    EXPECT_EQ(run.status, 1);
    // 31 s lies just past the 30.72 s of the song. The exact match also shows that no WAV header
    // reached standard output before the refusal.
    EXPECT_EQ(run.out, "orbplay: " + example + ": --start lies past the end of the song\n");
}

TEST(Orbplay, HelpAndVersion) {
    // rfind with position 0 can match only at the very start, so this tests for a prefix; the
    // version below is checked the same way, which leaves its number open.
    EXPECT_EQ(orbplay("--help").out.rfind("Usage: orbplay", 0), 0u);
    const ToolRun version = orbplay("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("orbplay ", 0), 0u);
}

}  // namespace
