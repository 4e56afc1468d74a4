// Playing to the sound device through SDL2: the device pulls frames from the player in
// SDL's audio thread; the main thread loads the files, reads the keys and draws the
// status, taking the device's lock whenever it touches the player.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/orbplay.h"

namespace ruzizi {
namespace {

// At 48000 frames a second this is about 21 ms of sound, so a seek or mute is heard soon after the
// key. buffer_ms() derives its time from the same constant.
constexpr Uint16 DEVICE_BUFFER_FRAMES = 1024;
constexpr int KEY_WAIT_MS = 40;  // the status is redrawn at least this often
constexpr unsigned METERS_A_LINE = 4;
// The "muted" text in status_lines is padded to these ten columns, so the two change together.
// With two-digit channel numbers a meter takes 15 columns, and four with their gaps take 66, which
// fits an 80-column terminal.
constexpr unsigned METER_WIDTH = 10;

// What the audio thread reads, under the device's lock.
struct Playback {
    std::unique_ptr<Player> player;
    // Set once, before the device is opened, since fill_device divides by it.
    unsigned width = 2;        // samples a frame
    std::uint64_t cap = 0;     // frames to play at most, 0 for no cap
    // Counts frames rendered since the song was opened, not the place in the song: seeking leaves
    // it alone, so the cap limits listening time.
    std::uint64_t played = 0;
    // Atomic because Session::play polls it without taking the device's lock.
    std::atomic<bool> ended{false};
};

// Runs in SDL's audio thread, with the device's lock held by SDL. It must fill the whole buffer on
// each call, with or without a player.
void fill_device(void* user, Uint8* stream, int bytes) {
    Playback& p = *static_cast<Playback*>(user);
    auto* out = reinterpret_cast<std::int16_t*>(stream);
    // Two bytes a sample: 4096 bytes in stereo are 1024 frames.
    const std::size_t frames = static_cast<std::size_t>(bytes) / (2u * p.width);
    std::size_t got = 0;
    if (p.player && !p.ended.load()) {
        std::size_t want = frames;
        // With a cap of 120000 and 119808 frames played, want drops from 1024 to 192. The other
        // 832 frames become silence and, as got is then short of frames, the song counts as ended.
        // The same test catches a player that runs out by itself.
        if (p.cap != 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, p.cap - p.played));
        got = p.player->render(out, want);
        p.played += got;
        if (got < frames) p.ended.store(true);
    }
    // Zero is silence in signed 16-bit samples. out counts samples while memset counts bytes,
    // hence the extra factor of 2 in the length only.
    std::memset(out + got * p.width, 0, (frames - got) * p.width * 2u);
}

// The device's lock for the main thread's turn at the player.
class DeviceLock {
public:
    // SDL holds this lock while it runs the callback, so fill_device cannot run while a DeviceLock
    // lives. Holding it for long starves the device.
    explicit DeviceLock(SDL_AudioDeviceID device) : device_(device) { SDL_LockAudioDevice(device_); }
    ~DeviceLock() { SDL_UnlockAudioDevice(device_); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

private:
    SDL_AudioDeviceID device_;
};

std::string clock_text(double seconds) {
    // Written as a negation so that NaN becomes 0 as well as negative times.
    if (!(seconds >= 0)) seconds = 0;
    // Cuts rather than rounds: 65.25 seconds give 652 tenths, shown as 1:05.2.
    const auto tenths = static_cast<unsigned long long>(seconds * 10);
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu.%llu", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// Everything the status block shows, read under the lock.
struct Status {
    std::string file;
    std::string title;
    std::string type;
    unsigned orders = 0;
    unsigned channels = 0;
    double duration = 0;
    PlayPosition position{};
    std::vector<double> levels;
    std::uint32_t muted = 0;
    bool loop = false;
    bool paused = false;
    double gain_db = 0;
};

// Builds text only and touches neither player nor device, so it can run without the lock. levels
// must hold at least `channels` entries.
std::vector<std::string> status_lines(const Status& s) {
    std::vector<std::string> lines;
    char line[256];
    lines.push_back("File   : " + s.file);
    lines.push_back("Title  : " + s.title);
    std::snprintf(line, sizeof line, "Type   : %s, %u channels", s.type.c_str(), s.channels);
    lines.push_back(line);
    // A speed or tempo of 0 is shown as unknown.
    std::string speed = s.position.speed != 0 ? std::to_string(s.position.speed) : "?";
    std::string tempo = s.position.tempo != 0 ? std::to_string(s.position.tempo) : "?";
    std::snprintf(line, sizeof line, "Order  : %u/%u  Pattern %u  Row %u  Speed %s  Tempo %s", s.position.order + 1, s.orders,
                  s.position.pattern, s.position.row, speed.c_str(), tempo.c_str());
    lines.push_back(line);
    std::snprintf(line, sizeof line, "Time   : %s / %s  Loop %s  Gain %+.0f dB%s", clock_text(s.position.seconds).c_str(),
                  clock_text(s.duration).c_str(), s.loop ? "on" : "off", s.gain_db, s.paused ? "  [paused]" : "");
    lines.push_back(line);
    std::string meters;
    for (unsigned c = 0; c < s.channels; ++c) {
        char head[16];
        std::snprintf(head, sizeof head, "%2u", c + 1);
        meters += head;
        // Shifts first, then masks: a mask of 5 mutes the channels shown as 1 and 3.
        if (s.muted >> c & 1u) {
            meters += " [  muted   ]";
        } else {
            // A level of 0.37 fills 4 of the 10 columns. The clamp also keeps METER_WIDTH - filled
            // from wrapping round below zero, which would ask for a huge string.
            const auto filled = static_cast<unsigned>(std::lround(std::clamp(s.levels[c], 0.0, 1.0) * METER_WIDTH));
            meters += " [" + std::string(filled, '#') + std::string(METER_WIDTH - filled, ' ') + "]";
        }
        // Six channels give a line of four meters and a line of two; the second test flushes the
        // unfinished last line.
        if ((c + 1) % METERS_A_LINE == 0 || c + 1 == s.channels) {
            lines.push_back(meters);
            meters.clear();
        } else {
            meters += "  ";
        }
    }
    return lines;
}

enum class Next { FORWARD, BACK, QUIT };

// Carries the listener's settings from song to song: mutes, gain, loop and pause outlive each
// player, and every new player is given them. Its methods run in the main thread; the audio thread
// sees only what lies in playback_.
class Session {
public:
    // The options only seed the mutes, gain and loop; keys change the members afterwards. The
    // options, playback and screen are borrowed and must outlive the session. A null screen means
    // no keys and no status block.
    Session(const Options& options, SDL_AudioDeviceID device, Playback& playback, const PlayerConfig& config,
            Screen* screen)
        : options_(options), device_(device), playback_(playback), config_(config), screen_(screen),
          muted_(options.muted), gain_db_(options.gain_db), loop_(options.forever) {}

    // Plays one loaded song until it ends or a key moves on.
    Next play(const char* path, const Module& module) {
        {
            // One hold covers the player, its counters and its cap, so the callback cannot meet a
            // new player with the last song's count or end flag.
            const DeviceLock hold(device_);
            playback_.player = open_configured_player(module, config_for_loop(), options_);
            playback_.played = 0;
            playback_.ended.store(false);
            if (playback_.player) apply_live_settings(*playback_.player);
        }
        if (!playback_.player) {
            std::fprintf(stderr, "orbplay: %s: cannot open a player on it\n", path);
            failed_ = true;
            return Next::FORWARD;
        }
        status_.file = path;
        status_.title = module.title != nullptr ? module.title : "";
        status_.type = module.mod_type != nullptr ? module.mod_type : "";
        status_.orders = module.song_length;
        status_.channels = module.channel_count;
        status_.duration = song_length_of(module).seconds;
        // Gives status_lines one level per channel before the first draw.
        status_.levels.assign(module.channel_count, 0.0);
        if (screen_ == nullptr) {
            std::printf("Playing %s: %s (%s, %u channels, %s)\n", path, status_.title.c_str(), status_.type.c_str(),
                        status_.channels, clock_text(status_.duration).c_str());
            std::fflush(stdout);
        }
        // SDL opens a device paused, so this starts the sound for the first song. A pause set
        // during one song carries over to the next.
        SDL_PauseAudioDevice(device_, paused_ ? 1 : 0);
        Uint32 ended_at = 0;
        while (true) {
            const KeyPress press = screen_ != nullptr ? screen_->read_key(KEY_WAIT_MS) : KeyPress{};
            // Without a screen nothing else waits, so this keeps the loop from spinning. The press
            // stays NONE and the song's end is what leads on.
            if (screen_ == nullptr) SDL_Delay(KEY_WAIT_MS);
            if (playback_.ended.load()) {
                // The last frames are in the device's buffer: let them play out.
                if (ended_at == 0) ended_at = SDL_GetTicks() | 1u;
                if (SDL_GetTicks() - ended_at > 4 * buffer_ms()) return Next::FORWARD;
            }
            if (screen_ != nullptr && screen_->suspend_requested()) suspend();
            const Next* next = handle(press, module);
            if (next != nullptr) return *next;
            if (screen_ != nullptr) draw();
        }
    }

    [[nodiscard]] bool failed() const { return failed_; }
    void note_failure() { failed_ = true; }

    // The device stays open and plays silence until the next song. The caller must do this before
    // it lets go of the module the player was opened on.
    void stop() {
        const DeviceLock hold(device_);
        playback_.player.reset();
    }

private:
    // At 44100 frames a second the division gives 23, and the added 1 makes up for rounding down:
    // 24 ms.
    [[nodiscard]] Uint32 buffer_ms() const { return DEVICE_BUFFER_FRAMES * 1000u / config_.rate + 1; }

    // Puts the device's rate and the current loop setting in place of what the options asked for.
    [[nodiscard]] PlayerConfig config_for_loop() const {
        Options looped = options_;
        looped.config = config_;
        looped.forever = loop_;
        return player_config_of(looped);
    }

    // Call with the device's lock held, as it writes the cap the callback reads, or before the
    // first frame is played.
    void apply_live_settings(Player& player) {
        // Sets every channel both ways: a channel muted by the options but since unmuted by key
        // would otherwise fall silent again in each new player.
        for (unsigned c = 0; c < player.channel_count(); ++c) (void)player.set_channel_mute(c, (muted_ >> c & 1u) != 0);
        (void)player.set_gain_db(gain_db_);
        // 2.5 seconds at 48000 give 120000 frames. played is left as it is, so switching the loop
        // does not restart the count.
        playback_.cap = options_.seconds > 0 ? static_cast<std::uint64_t>(options_.seconds * config_.rate) : 0;
    }

    // The process stops inside screen_->suspend(), so the device is paused first; afterwards it
    // returns to the listener's own pause setting. Needs a screen.
    void suspend() {
        SDL_PauseAudioDevice(device_, 1);
        screen_->suspend();
        SDL_PauseAudioDevice(device_, paused_ ? 1 : 0);
    }

    // The next step when the key ends the song's turn, else null.
    const Next* handle(const KeyPress& press, const Module& module) {
        // Static, because handle returns pointers to them.
        static constexpr Next forward = Next::FORWARD, back = Next::BACK, quit = Next::QUIT;
        // These keys need no player and are dealt with before the lock is taken, so the process is
        // not stopped while holding it.
        switch (press.key) {
        case Key::NONE:
            return nullptr;
        case Key::QUIT:
            return &quit;
        case Key::NEXT_FILE:
            return &forward;
        case Key::PREVIOUS_FILE:
            return &back;
        case Key::SUSPEND:
            suspend();
            return nullptr;
        case Key::PAUSE:
            paused_ = !paused_;
            SDL_PauseAudioDevice(device_, paused_ ? 1 : 0);
            return nullptr;
        default:
            break;
        }
        const DeviceLock hold(device_);
        if (!playback_.player) return nullptr;
        Player& player = *playback_.player;
        // Read under the same hold as the change that follows, so the song cannot move on in
        // between.
        const PlayPosition at = player.position();
        switch (press.key) {
        case Key::BACK:
        case Key::FORWARD:
            seek_by_seconds(player, press.key == Key::FORWARD ? 10 : -10);
            break;
        case Key::PREVIOUS_ORDER:
            (void)player.seek_order(at.order > 0 ? at.order - 1 : 0);
            break;
        case Key::NEXT_ORDER:
            // Orders count from 0: in a song of 20 orders, order 19 is the last and the key does
            // nothing there.
            if (at.order + 1 < module.song_length) (void)player.seek_order(at.order + 1);
            break;
        case Key::LOOP:
            loop_ = !loop_;
            relooped(module, at);
            break;
        case Key::MUTE:
            if (press.channel < player.channel_count()) {
                // Flips one bit: a mask of 5 with channel 2 becomes 1. The player is then given
                // the resulting state, not a toggle.
                muted_ ^= 1u << press.channel;
                (void)player.set_channel_mute(press.channel, (muted_ >> press.channel & 1u) != 0);
            }
            break;
        case Key::GAIN_UP:
        case Key::GAIN_DOWN:
            gain_db_ = std::clamp(gain_db_ + (press.key == Key::GAIN_UP ? 1.0 : -1.0), PLAYER_MIN_GAIN_DB, PLAYER_MAX_GAIN_DB);
            (void)player.set_gain_db(gain_db_);
            break;
        default:
            break;
        }
        return nullptr;
    }

    // Looping is a setting a player is opened with: a player of the new setting takes
    // over where the song stands.
    void relooped(const Module& module, const PlayPosition& at) {
        Options from_here = options_;
        // continue_at sets the place, so the seek of --start is left out.
        from_here.start_seconds = 0;
        std::unique_ptr<Player> player = open_configured_player(module, config_for_loop(), from_here);
        // On failure the new player is dropped and the old one plays on.
        if (!player || !continue_at(*player, at)) return;
        apply_live_settings(*player);
        // Destroys the old player, so the reference to it in handle must not be used after this
        // call.
        playback_.player = std::move(player);
        playback_.ended.store(false);
    }

    void draw() {
        {
            // Held only to copy the position and levels. Formatting and writing to the terminal
            // come after its release, so a slow terminal does not hold up the sound.
            const DeviceLock hold(device_);
            if (playback_.player) {
                const Player& player = *playback_.player;
                status_.position = player.position();
                for (unsigned c = 0; c < status_.channels && c < player.channel_count(); ++c)
                    status_.levels[c] = player.channel(c).level;
            }
        }
        status_.muted = muted_;
        status_.loop = loop_;
        status_.paused = paused_;
        status_.gain_db = gain_db_;
        screen_->draw(status_lines(status_));
    }

    const Options& options_;
    SDL_AudioDeviceID device_;
    Playback& playback_;
    PlayerConfig config_;
    Screen* screen_;
    std::uint32_t muted_;
    double gain_db_;
    bool loop_;
    bool paused_ = false;
    bool failed_ = false;
    Status status_;
};

[[nodiscard]] bool start_audio() {
    // SDL would otherwise take SIGINT and SIGTERM for its own quit event, and the
    // project's handlers (temporary files, the terminal) would never run.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The hint has to be set before this call. On failure the callers return without SDL_Quit.
    if (SDL_Init(SDL_INIT_AUDIO) == 0) return true;
    std::fprintf(stderr, "orbplay: no sound device: %s\n", SDL_GetError());
    return false;
}
}  // namespace

int list_output_devices() {
    if (!start_audio()) return 1;
    const int count = SDL_GetNumAudioDevices(0);
    // SDL gives -1 when it cannot list the devices; the loop below then does nothing.
    if (count <= 0) std::puts("(only the default device)");
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name != nullptr) std::puts(name);
    }
    SDL_Quit();
    return 0;
}

int play_files(const Options& options) {
    if (!start_audio()) return 1;
    // SDL keeps a pointer to this from the opening of the device on, so it must live until
    // SDL_CloseAudioDevice has returned.
    Playback playback;
    playback.width = options.config.stereo ? 2 : 1;
    SDL_AudioSpec want {};
    want.freq = static_cast<int>(options.config.rate);
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(playback.width);
    want.samples = DEVICE_BUFFER_FRAMES;
    want.callback = fill_device;
    want.userdata = &playback;
    SDL_AudioSpec have {};
    // With no --rate the player mixes at the device's own rate, so that SDL need not resample.
    const SDL_AudioDeviceID device =
        SDL_OpenAudioDevice(options.device, 0, &want, &have, options.rate_given ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device == 0) {
        std::fprintf(stderr, "orbplay: no sound device: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    PlayerConfig config = options.config;
    // have.freq is the rate SDL settled on. Players, the cap and buffer_ms() all work from this
    // copy, not from options.config.
    config.rate = std::clamp(static_cast<std::uint32_t>(have.freq), PLAYER_MIN_RATE, PLAYER_MAX_RATE);
    int status = 0;
    {
        // Declared before the session, which borrows it, and so destroyed after it. The end of
        // this block gives the terminal back before the device is closed.
        std::unique_ptr<Screen> screen;
        if (Screen::wanted()) screen = std::make_unique<Screen>();
        Session session(options, device, playback, config, screen.get());
        std::size_t i = 0;
        bool backwards = false;
        while (i < options.operands.size()) {
            const char* path = options.operands[i];
            // Moves below the last status block, so that messages from loading do not overwrite
            // it.
            if (screen) screen->leave_block();
            Song song = load_song(path, options.untagged);
            // A file that cannot be loaded keeps the direction: stepping back onto it goes on to
            // the one before.
            Next next = backwards ? Next::BACK : Next::FORWARD;
            if (song.module && start_fits(*song.module, options, path)) {
                next = session.play(path, *song.module);
                // Must come before song goes out of scope at the end of this pass, while the
                // callback may still be rendering from the player.
                session.stop();
            } else {
                session.note_failure();
            }
            if (next == Next::QUIT) break;
            backwards = next == Next::BACK;
            if (backwards && i == 0) {
                // Back from the first file plays it again; a first file that failed
                // leads on to the second.
                backwards = false;
                if (!song.module) ++i;
                continue;
            }
            // i is unsigned, but stepping back from 0 was dealt with above, so i - 1 cannot wrap.
            i = backwards ? i - 1 : i + 1;
        }
        status = session.failed() ? 1 : 0;
    }
    // Ends the callbacks before playback is destroyed.
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    return status;
}

}  // namespace ruzizi
