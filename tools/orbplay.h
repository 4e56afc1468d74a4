// orbplay's parts: the command line and the file forms (orbplay.cpp), playing to the
// sound device (orbplay_audio.cpp, with SDL2), the terminal display and keys
// (orbplay_screen.cpp) and the player controls the options and keys reach
// (orbplay_controls.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <ruzizi/player.h>

namespace ruzizi {

inline constexpr int EXIT_USAGE = 255;

struct Options {
    PlayerConfig config;
    double seconds = 0;  // the cap, 0 when none was given
    bool forever = false;
    double start_seconds = 0;
    std::uint32_t muted = 0;  // bit c: channel c (from 0) starts muted
    double gain_db = 0;
    bool rate_given = false;
    bool info = false;
    bool untagged = false;
    bool force = false;
    bool list_devices = false;
    const char* device = nullptr;
    const char* out_dir = nullptr;
    std::vector<const char*> operands;
};

// A module loaded with its samples in the bank; the stream stays open while the module
// borrows it.
struct Song {
    FileHandle file;
    ModuleHandle module;
};
// Loads a song, or prints "orbplay: PATH: reason" and gives an empty one.
[[nodiscard]] Song load_song(const char* path, bool untagged);

// --- Player controls ---------------------------------------------------------------
// The configuration of the options (forever and the gain among them).
[[nodiscard]] PlayerConfig player_config_of(const Options& options);
// Whether --start lies within the song's first pass; else says so, naming the file.
[[nodiscard]] bool start_fits(const Module& module, const Options& options, const char* path);
// A player on the song with the options' mutes and start applied; null when it cannot
// be had.
[[nodiscard]] std::unique_ptr<Player> open_configured_player(const Module& module, const PlayerConfig& config,
                                                             const Options& options);
// Moves a fresh player to where another one stands: 1, or 0 when it cannot go there.
[[nodiscard]] int continue_at(Player& player, const PlayPosition& at);
void seek_by_seconds(Player& player, double seconds);

// --- Playing ---------------------------------------------------------------------------
// Plays every operand in turn to the sound device: 0, or 1 when a file failed or no
// device could be opened.
[[nodiscard]] int play_files(const Options& options);
// Names the output devices on standard output: 0, or 1 without sound.
[[nodiscard]] int list_output_devices();

// --- Terminal --------------------------------------------------------------------------

enum class Key { NONE, PAUSE, BACK, FORWARD, PREVIOUS_ORDER, NEXT_ORDER, NEXT_FILE, PREVIOUS_FILE,
                 LOOP, MUTE, GAIN_UP, GAIN_DOWN, QUIT, SUSPEND };

struct KeyPress {
    Key key = Key::NONE;
    unsigned channel = 0;  // for MUTE: 0 for '1' ... 9 for '0'
};

// The controlling terminal while orbplay plays: keys without echo, a status block
// redrawn in place, the settings and cursor put back on exit, on a signal that ends
// the process, and while the process is suspended.
class Screen {
public:
    // Whether standard input and output are both a terminal.
    [[nodiscard]] static bool wanted();
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Waits up to `milliseconds` for a key.
    [[nodiscard]] KeyPress read_key(int milliseconds);
    // Draws the lines in place of the last block, cut to the terminal's width.
    void draw(const std::vector<std::string>& lines);
    // Leaves the last block as it stands: what is written next goes below it.
    void leave_block();
    // Gives the terminal back, stops the process as Ctrl-Z does and takes the
    // terminal again once it continues.
    void suspend();
    // A suspension asked for by a signal from outside since the last call.
    [[nodiscard]] bool suspend_requested();

private:
    void take();
    void give_back();
    std::size_t drawn_ = 0;
    unsigned width_ = 80;
};

}  // namespace ruzizi
