// orbplay on a terminal, driven in tmux: the status block, the keys, and the terminal
// given back on every way out. The device is SDL's disk driver in real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <ruzizi/player.h>

#include "tests/player/orbplay_run.h"
#include "tests/player/song_fixture.h"

namespace {

using orbplay_run::Frames;
using orbplay_run::shell;
using orbplay_run::slurp;
using orbplay_run::TempFolder;

const std::string orbplay = RUZIZI_ORBPLAY;
const std::string example = std::string(RUZIZI_SOURCE_ROOT) + "/examples/example.mod";
const std::string tmux_program = RUZIZI_TMUX;

void pause_for(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// One tmux server of its own, running a single window of the given size.
class Tmux {
public:
    Tmux(const std::string& command, const TempFolder& dir, unsigned width = 100, unsigned height = 30)
        : socket_((dir / "tmux.socket").string()) {
        std::ofstream(dir / "pane.sh") << command << "\n";
        tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s t 'sh " +
             (dir / "pane.sh").string() + "'");
    }
    ~Tmux() { tmux("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    std::string tmux(const std::string& args) const {
        return shell(tmux_program + " -S '" + socket_ + "' " + args + " 2>/dev/null").out;
    }
    void keys(const std::string& keys) const { tmux("send-keys -t t " + keys); }
    [[nodiscard]] std::string screen() const { return tmux("capture-pane -p -t t"); }
    [[nodiscard]] bool cursor_shown() const { return tmux("display-message -p -t t '#{cursor_flag}'") == "1\n"; }
    // Waits up to five seconds for the screen to satisfy `holds`.
    [[nodiscard]] bool wait_for(const std::function<bool(const std::string&)>& holds) const {
        for (int i = 0; i < 100; ++i) {
            if (holds(screen())) return true;
            pause_for(50);
        }
        return false;
    }
    [[nodiscard]] bool wait_for_text(const std::string& text) const {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
    }

private:
    std::string socket_;
};

// "Time   : 0:01.4 / ..." as tenths of a second, -1 when not on the screen.
long shown_tenths(const std::string& screen) {
    std::smatch m;
    if (!std::regex_search(screen, m, std::regex("Time   : (\\d+):(\\d\\d)\\.(\\d) / "))) return -1;
    return (std::stol(m[1]) * 60 + std::stol(m[2])) * 10 + std::stol(m[3]);
}

// The pane: the terminal's settings before and after orbplay, and its status.
std::string framed(const TempFolder& dir, const std::string& orbplay_command) {
    const std::string at = dir / "";
    return "stty -g > " + at + "before; " + orbplay_command + " 2>" + at + "err; echo $? > " + at + "status; stty -g > " +
           at + "after; echo finished; sleep 60";
}

std::string device_env(const TempFolder& dir) { return orbplay_run::disk_device(dir / "device.raw", -1); }

TEST(OrbplayTerminal, StatusBlockShowsTheSongAndMoves) {
    TempFolder dir;
    const Tmux pane(framed(dir, device_env(dir) + " " + orbplay + " --rate 22050 " + example), dir);
    ASSERT_TRUE(pane.wait_for([](const std::string& s) { return shown_tenths(s) >= 5; })) << pane.screen();
    const std::string first = pane.screen();
    EXPECT_NE(first.find("File   : " + example + "\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Title  : ruzizi example\n"), std::string::npos);
    EXPECT_NE(first.find("Type   : Protracker, 4 channels\n"), std::string::npos);
    EXPECT_NE(first.find(" / 0:30.7  Loop off  Gain +0 dB"), std::string::npos);
    EXPECT_TRUE(std::regex_search(first, std::regex("Order  : [1-4]/4  Pattern \\d+  Row \\d+  Speed 6  Tempo 125\n")));
    EXPECT_TRUE(std::regex_search(first, std::regex(" 1 \\[[# ]{10}\\]   2 \\[[# ]{10}\\]   3 \\[[# ]{10}\\]   4 \\[")));
    EXPECT_FALSE(pane.cursor_shown());
    const long then = shown_tenths(first);
    ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return shown_tenths(s) >= then + 5; })) << pane.screen();
    // One block, redrawn in place.
    const std::string later = pane.screen();
    EXPECT_EQ(later.find("File   :"), later.rfind("File   :"));
    pane.keys("q");
    ASSERT_TRUE(pane.wait_for_text("finished"));
}

TEST(OrbplayTerminal, QuitCtrlCAndASignalGiveTheTerminalBack) {
    struct Case { const char* how; std::string status; };
    const Case cases[] = {{"q", "0\n"}, {"C-c", "0\n"}, {"TERM", "143\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempFolder dir;
        const Tmux pane(framed(dir, device_env(dir) + " " + orbplay + " --rate 22050 " + example), dir);
        ASSERT_TRUE(pane.wait_for_text("Order  :")) << pane.screen();
        if (std::string(c.how) == "TERM") {
            // The pane's shell waits for orbplay, its one child.
            const std::string shell_pid = pane.tmux("display-message -p -t t '#{pane_pid}'");
            const std::string child = slurp("/proc/" + shell_pid.substr(0, shell_pid.size() - 1) + "/task/" +
                                            shell_pid.substr(0, shell_pid.size() - 1) + "/children");
            ASSERT_FALSE(child.empty());
            ASSERT_EQ(shell("kill -TERM " + child).status, 0);
        } else {
            pane.keys(c.how);
        }
        ASSERT_TRUE(pane.wait_for_text("finished")) << pane.screen();
        EXPECT_EQ(slurp(dir / "status"), c.status);
        EXPECT_EQ(slurp(dir / "after"), slurp(dir / "before"));
        EXPECT_TRUE(pane.cursor_shown());
    }
}

TEST(OrbplayTerminal, CtrlZSuspendsWithTheTerminalBackAndResumes) {
    TempFolder dir;
    const std::string at = dir / "";
    const Tmux pane("PS1='ready> ' exec bash --norc --noprofile -i", dir);
    ASSERT_TRUE(pane.wait_for_text("ready>"));
    pane.keys("'stty -g > " + at + "before; " + device_env(dir) + " " + orbplay + " --rate 22050 " + example +
              " 2>/dev/null' Enter");
    ASSERT_TRUE(pane.wait_for_text("Order  :")) << pane.screen();
    pane.keys("C-z");
    ASSERT_TRUE(pane.wait_for_text("Stopped")) << pane.screen();
    EXPECT_TRUE(pane.cursor_shown());
    pane.keys("'stty -g > " + at + "stopped; clear' Enter");
    ASSERT_TRUE(pane.wait_for([](const std::string& s) { return s.find("Stopped") == std::string::npos; }));
    EXPECT_EQ(slurp(dir / "stopped"), slurp(dir / "before"));
    pane.keys("fg Enter");
    ASSERT_TRUE(pane.wait_for_text("Order  :")) << pane.screen();
    const long then = shown_tenths(pane.screen());
    ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return shown_tenths(s) > then; })) << pane.screen();
    EXPECT_FALSE(pane.cursor_shown());
    pane.keys("q");
    pane.keys("'s=$?; stty -g > " + at + "after; echo status=$s' Enter");
    ASSERT_TRUE(pane.wait_for_text("status=0")) << pane.screen();
    EXPECT_EQ(slurp(dir / "after"), slurp(dir / "before"));
}

TEST(OrbplayTerminal, AResizedTerminalGetsTheBlockRedrawnToItsWidth) {
    TempFolder dir;
    const Tmux pane(framed(dir, device_env(dir) + " " + orbplay + " --rate 22050 " + example), dir, 100, 30);
    ASSERT_TRUE(pane.wait_for_text("Order  :")) << pane.screen();
    pane.tmux("resize-window -t t -x 40 -y 20");
    const auto fits = [](const std::string& s) {
        std::size_t start = 0, blocks = 0;
        for (std::size_t end; (end = s.find('\n', start)) != std::string::npos; start = end + 1) {
            if (end - start > 39) return false;
            if (s.compare(start, 8, "File   :") == 0) ++blocks;
        }
        return blocks == 1 && s.find("Order  :") != std::string::npos;
    };
    EXPECT_TRUE(pane.wait_for(fits)) << pane.screen();
    pane.keys("q");
    ASSERT_TRUE(pane.wait_for_text("finished"));
}

// The frames a player renders from the start with, after `before` frames, `then`
// applied to it; up to `frames` in all.
Frames rendered_with(const std::function<void(ruzizi::Player&)>& then, std::size_t before, std::size_t frames,
                     std::uint32_t muted = 0) {
    Frames f;
    const ruzizi::BankedModule module{example};
    if (module.get() == nullptr) return f;
    ruzizi::PlayerConfig config;
    config.rate = 22050;
    std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(*module.get(), config);
    for (unsigned c = 0; c < 32; ++c)
        if (muted >> c & 1u) (void)player->set_channel_mute(c, true);
    f.samples.resize(frames * 2);
    std::size_t done = player->render(f.samples.data(), before);
    then(*player);
    done += player->render(f.samples.data() + 2 * done, frames - done);
    f.samples.resize(done * 2);
    return f;
}

TEST(OrbplayTerminal, PauseAndNextOrderLeaveTheStreamWhereTheyShould) {
    TempFolder dir;
    const auto raw = dir / "song.raw";
    ASSERT_EQ(shell(orbplay + " --rate 22050 " + example + " " + raw.string()).status, 0);
    const Tmux pane(framed(dir, device_env(dir) + " " + orbplay + " --rate 22050 " + example), dir);
    ASSERT_TRUE(pane.wait_for([](const std::string& s) { return shown_tenths(s) >= 5; })) << pane.screen();
    pane.keys("Space");
    ASSERT_TRUE(pane.wait_for_text("[paused]"));
    pause_for(500);
    pane.keys("Space");
    pause_for(700);
    pane.keys("Down");
    pause_for(700);
    pane.keys("q");
    ASSERT_TRUE(pane.wait_for_text("finished"));

    const Frames device = Frames::of_file(dir / "device.raw", 2), render = Frames::of_file(raw, 2);
    // Up to the pause the device has the song from its start.
    const std::size_t start = device.sound_from(0), render_start = render.sound_from(0);
    const std::size_t paused_after = device.first_difference(start, render, render_start);
    ASSERT_GT(paused_after, 22050u / 4);
    // Then half a second of silence at least, and the song goes on where it stood.
    const std::size_t resumed = device.sound_from(start + paused_after);
    const std::size_t render_resumed = render.sound_from(render_start + paused_after);
    EXPECT_GT(resumed - (start + paused_after), 22050u / 3);
    const std::size_t until_jump = device.first_difference(resumed, render, render_resumed);
    ASSERT_GT(until_jump, 22050u / 4);
    // From the jump on: what the player gives at the next order, from that frame.
    const std::size_t jumped_at = render_resumed + until_jump;
    const Frames jumped = rendered_with(
        [](ruzizi::Player& p) { ASSERT_EQ(p.seek_order(p.position().order + 1), 1); }, jumped_at, render.size());
    ASSERT_EQ(jumped.first_difference(0, render, 0), jumped_at);
    const std::size_t played_after = device.first_difference(resumed + until_jump, jumped, jumped_at);
    EXPECT_GT(played_after, 22050u / 4);
    EXPECT_TRUE(device.silent_from(resumed + until_jump + played_after));
}

// The device's stream when a key is pressed once, half a second into the song: the
// song from its start, and from a frame on, what `after` says the player gives there.
void expect_key_changes_the_stream_to(const std::string& key, const std::string& shown,
                                      const std::function<Frames(std::size_t)>& after, std::size_t settle) {
    TempFolder dir;
    const auto raw = dir / "song.raw";
    ASSERT_EQ(shell(orbplay + " --rate 22050 " + example + " " + raw.string()).status, 0);
    const Tmux pane(framed(dir, device_env(dir) + " " + orbplay + " --rate 22050 " + example), dir);
    ASSERT_TRUE(pane.wait_for([](const std::string& s) { return shown_tenths(s) >= 5; })) << pane.screen();
    pane.keys(key);
    ASSERT_TRUE(pane.wait_for_text(shown)) << pane.screen();
    pause_for(800);
    pane.keys("q");
    ASSERT_TRUE(pane.wait_for_text("finished"));

    const Frames device = Frames::of_file(dir / "device.raw", 2), render = Frames::of_file(raw, 2);
    const std::size_t start = device.sound_from(0), render_start = render.sound_from(0);
    ASSERT_EQ(render_start, 0u);
    const std::size_t changed = device.first_difference(start, render, 0);
    ASSERT_GT(changed, 22050u / 4);
    // The change takes effect where a device buffer begins; the player may ramp to it.
    const std::size_t buffer = 1024;
    const std::size_t from = changed / buffer * buffer;
    const Frames then = after(from);
    const std::size_t equal_from = from + settle;
    const std::size_t same = device.first_difference(start + equal_from, then, equal_from);
    EXPECT_GT(same, 22050u / 2) << "changed at " << changed;
    EXPECT_TRUE(device.silent_from(start + equal_from + same));
}

TEST(OrbplayTerminal, AMuteKeyMakesTheStreamFromThereOnAMutedRender) {
    // The whole song rendered with channel 2 muted from the start: a muted channel plays
    // on silently, so from the key on the two agree, after a tick's ramp at the most.
    expect_key_changes_the_stream_to(
        "2", "2 [  muted   ]", [](std::size_t) { return rendered_with([](ruzizi::Player&) {}, 0, 22050 * 31, 1u << 1); },
        1024);
}

TEST(OrbplayTerminal, TheRightKeySeeksTenSecondsOn) {
    expect_key_changes_the_stream_to(
        "Right", "Time   : 0:1",
        [](std::size_t from) {
            return rendered_with([](ruzizi::Player& p) { ASSERT_EQ(p.seek_seconds(p.position().seconds + 10), 1); },
                                 from, 22050 * 31);
        },
        0);
}

TEST(OrbplayTerminal, TheLoopKeyPlaysOnPastTheSongsEnd) {
    TempFolder dir;
    const Tmux pane(framed(dir, device_env(dir) + " " + orbplay + " --rate 22050 --start 29 " + example), dir);
    ASSERT_TRUE(pane.wait_for_text("Order  : 4/4")) << pane.screen();
    pane.keys("l");
    ASSERT_TRUE(pane.wait_for_text("Loop on")) << pane.screen();
    // The song's end is less than two seconds away; it goes on at its first order.
    ASSERT_TRUE(pane.wait_for_text("Order  : 1/4")) << pane.screen();
    EXPECT_EQ(pane.screen().find("finished"), std::string::npos);
    pane.keys("q");
    ASSERT_TRUE(pane.wait_for_text("finished"));
    EXPECT_EQ(slurp(dir / "status"), "0\n");
}

}  // namespace
