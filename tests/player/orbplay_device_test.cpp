// orbplay playing to a sound device, SDL's disk driver standing in for one: what the
// device is handed, the line a file, and no device at all.
#include <gtest/gtest.h>

#include <string>

#include "tests/player/orbplay_run.h"

namespace {

using orbplay_run::disk_device;
using orbplay_run::Frames;
using orbplay_run::shell;
using orbplay_run::TempFolder;

// Runs the built programs through the shell and checks the file that SDL's disk driver wrote in
// place of a sound card. The reference is a raw file rendered by orbplay with matching settings,
// so the tests compare two outputs of the same song, not stored data. Since the device may play
// silence before the song, each comparison first looks for the first frame with sound and aligns
// the streams there. Other tests check exit status and the exact text printed.
const std::string orbplay = RUZIZI_ORBPLAY;
const std::string example = std::string(RUZIZI_SOURCE_ROOT) + "/examples/example.mod";

// The device's stream: the render's frames whole, after whatever silence the device
// played before the song began, and silence after them.
void expect_device_holds_render(const Frames& device, const Frames& render) {
    // The render may open with silence of its own, which cannot be told from the device's, so both
    // streams are compared from their first sounding frame.
    const std::size_t sound = device.sound_from(0);
    const std::size_t render_sound = render.sound_from(0);
    // Guards the comparison below: with a silent render there would be no frames left to compare,
    // and it would pass for any device stream.
    ASSERT_LT(render_sound, render.size()) << "the render is silent";
    ASSERT_TRUE(device.holds_at(sound, render, render_sound))
        << "first difference after " << device.first_difference(sound, render, render_sound) << " of "
        << render.size() - render_sound << " frames";
    // If sound starts at device frame 3000 and the render has 1000 frames, the first 10 silent,
    // the song fills frames 3000 to 3989 and silence must hold from 3990.
    EXPECT_TRUE(device.silent_from(sound + render.size() - render_sound));
}

TEST(OrbplayDevice, HandsTheDeviceTheFramesItWritesToARawFile) {
    struct Case { const char* settings; unsigned width; };
    // The width has to agree with the settings, 1 for --mono and 2 otherwise, because the raw data
    // carries no header to tell it from.
    const Case cases[] = {
        {"--rate 22050 --seconds 4", 2},
        {"--rate 8000 --mono --interpolation none --separation 30", 1},  // the whole song
        {"--rate 11025 --loops 2 --fade 1.5", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        TempFolder dir;
        const auto raw = dir / "song.raw", device = dir / "device.raw";
        // With an output name after the module orbplay writes the frames there; the second command
        // leaves it out and so plays to the device.
        ASSERT_EQ(shell(orbplay + " " + c.settings + " " + example + " " + raw.string()).status, 0);
        const orbplay_run::Run run =
            shell(disk_device(device, 1) + " " + orbplay + " " + c.settings + " " + example + " 2>/dev/null");
        ASSERT_EQ(run.status, 0);
        expect_device_holds_render(Frames::of_file(device, c.width), Frames::of_file(raw, c.width));
    }
}

TEST(OrbplayDevice, PlaysTheFilesInTurnOneLineEachAndFailsAtTheEndForABadOne) {
    TempFolder dir;
    orbplay_run::put_file(dir / "junk.mod", std::string(200, '\1'));
    const auto raw = dir / "song.raw", device = dir / "device.raw";
    const std::string settings = "--rate 11025 --seconds 2 ";
    ASSERT_EQ(shell(orbplay + " " + settings + example + " " + raw.string()).status, 0);
    const std::string junk = (dir / "junk.mod").string();
    // The bad file stands between two good ones, so the second copy of the song shows that a
    // failure does not end the list, though the final status is still 1.
    const orbplay_run::Run run = shell(disk_device(device, 1) + " " + orbplay + " " + settings + example + " " + junk +
                                       " " + example + " 2>" + (dir / "err").string());
    EXPECT_EQ(run.status, 1);
    // The length shown is the song's own, not the two seconds that --seconds lets it play.
    const std::string line = "Playing " + example + ": ruzizi example (Protracker, 4 channels, 0:30.7)\n";
    // Compared whole, so the bad file must leave nothing on standard output.
    EXPECT_EQ(run.out, line + line);
    const std::string err = orbplay_run::slurp(dir / "err");
    EXPECT_NE(err.find("orbplay: " + junk + ": Unknown type of module\n"), std::string::npos) << err;

    const Frames played = Frames::of_file(device, 2), render = Frames::of_file(raw, 2);
    const std::size_t first = played.sound_from(0), render_sound = render.sound_from(0);
    ASSERT_TRUE(played.holds_at(first, render, render_sound));
    // Searches from just past the end of the first copy and skips any silent gap before the
    // second. A stray sound in the gap would be taken as the start and fail the match below.
    const std::size_t second = played.sound_from(first + render.size() - render_sound);
    ASSERT_TRUE(played.holds_at(second, render, render_sound));
    EXPECT_TRUE(played.silent_from(second + render.size() - render_sound));
}

TEST(OrbplayDevice, NoDeviceIsOneLineAndStatusOne) {
    for (const char* args : {"", "--list-devices"}) {
        SCOPED_TRACE(args);
        const orbplay_run::Run run =
            shell("SDL_AUDIODRIVER=nonexistent " + orbplay + " " + args + " " + (*args ? "" : example) + " 2>&1");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.rfind("orbplay: no sound device: ", 0), 0u) << run.out;
        // The first newline must be the last character, so there is exactly one line. Empty output
        // would satisfy this too, with both sides npos, but the prefix check above rejects it.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    }
}

TEST(SdlMusicExample, PlaysTheSongForEverFromTheCallback) {
    TempFolder dir;
    const auto orb = dir / "song.orb", raw = dir / "song.raw", device = dir / "device.raw";
    ASSERT_EQ(shell(std::string(RUZIZI_EXECUTABLE) + " " + example + " " + orb.string() + " >/dev/null").status, 0);
    // 200 seconds is chosen to outlast what the device receives: three seconds at about twenty
    // times real time is near 60.
    ASSERT_EQ(shell(orbplay + " --rate 44100 --loops forever --seconds 200 " + orb.string() + " " + raw.string()).status, 0);
    // About twenty times real time: three seconds play the half-minute song and more.
    const orbplay_run::Run run = shell("SDL_VIDEODRIVER=dummy " + disk_device(device, 1) + " " + RUZIZI_SDL_MUSIC + " " +
                                       orb.string() + " 3 2>/dev/null");
    ASSERT_EQ(run.status, 0);
    const Frames played = Frames::of_file(device, 2), render = Frames::of_file(raw, 2);
    const std::size_t start = played.sound_from(0);
    // The render must be the longer of the two, or the comparison below would stop at its end
    // instead of the device's.
    ASSERT_LT(played.size() - start, render.size());
    // The device stream breaks off mid-song, so holds_at, which wants the whole render, does not
    // fit; here the count of equal frames must reach the stream's end.
    EXPECT_EQ(played.first_difference(start, render, 0), played.size() - start);
    // The song lasts 30.7 seconds, so more than 31 seconds, 1,367,100 frames, reaches into the
    // repeat.
    EXPECT_GT(played.size() - start, std::size_t{31} * 44100) << "the song did not go on past its end";
}

}  // namespace
