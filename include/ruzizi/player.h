// The player: renders a loaded module (ORB or any format the loader reads) to 16-bit
// PCM. Valid C++17.
//
//     ruzizi::use_sample_bank();                    // before load_module
//     ModuleHandle module{load_module(file)};
//     if (!module || !load_samples(module.get())) ...
//     auto player = ruzizi::open_player(*module, {});
//     while (std::size_t n = player->render(buffer, frames)) write(buffer, n);
//
// A Player reads the module and the sample bank and changes neither, so several players
// may render at once on different threads, one thread per player. The module and its
// samples must outlive every player opened on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <ruzizi/ruzizi.h>

namespace ruzizi {

// --- Sample bank -----------------------------------------------------------------------

// Sample-load hook that keeps the sample's data in memory as signed 16-bit frames,
// whatever its width and sign. A sample cut short by the end of the file keeps the frames
// that were there. Thread-safe.
std::int16_t bank_sample(std::FILE* stream, SampleInfo* sample);
// Sample-unload hook that releases what bank_sample kept.
void unbank_sample(std::int16_t handle, SampleInfo* sample);
// Install both hooks.
void use_sample_bank();

struct SampleFrames {
    const std::int16_t* frames;  // null for an unknown handle
    std::uint32_t count;
};
// The frames kept under a handle; valid until the handle is released.
SampleFrames banked_frames(std::int16_t handle);

// --- Player ------------------------------------------------------------------------------

enum class Interpolation : std::uint8_t { NONE, LINEAR };

struct PlayerConfig {
    std::uint32_t rate = 44100;  // output frames per second, 8000..192000
    bool stereo = true;          // interleaved left, right; else one channel
    Interpolation interpolation = Interpolation::LINEAR;
    std::uint32_t loops = 1;          // passes through the song, at least 1
    std::uint8_t separation = 100;    // stereo separation in percent, 0..100
    double fade_seconds = 0;          // after the last pass, play on this long while fading out
};

inline constexpr std::uint32_t PLAYER_MIN_RATE = 8000;
inline constexpr std::uint32_t PLAYER_MAX_RATE = 192000;

// 1 when every field of the configuration is in range.
[[nodiscard]] int player_config_valid(const PlayerConfig& config);

struct PlayPosition {
    unsigned order;    // index into the order list
    unsigned pattern;  // the pattern that order names
    unsigned row;
    unsigned tick;     // tick within the row, counting on through row-delay repetitions
    double seconds;    // output rendered so far
};

// What one channel plays on the current tick, for tests and tools.
struct ChannelView {
    bool sounding;        // a voice is playing sample data
    int sample;           // sample index, -1 when none was ever chosen
    int note;             // last note, -1 when none
    std::int32_t period;  // output period: Amiga units (ProTracker rules) or quarter units (Scream Tracker 3)
    double frequency;     // Hz the sample is played at, 0 when silent
    unsigned volume;      // output volume, 0..64
    unsigned starts;      // times the channel has started its sample so far
    std::uint32_t frame;  // the voice's frame in its sample data
};

class Player {
public:
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Writes up to `frames` frames (one or two int16 each) and returns how many; fewer
    // only once the song has ended.
    [[nodiscard]] std::size_t render(std::int16_t* out, std::size_t frames);
    // Runs the song by one tick without mixing; 0 when the song had ended before it.
    [[nodiscard]] int step_tick();
    [[nodiscard]] bool ended() const;

    [[nodiscard]] PlayPosition position() const;
    [[nodiscard]] unsigned channel_count() const;
    [[nodiscard]] ChannelView channel(unsigned index) const;

    // Continue at row 0 of an order with every channel reset and the speed and tempo the
    // song had when it first got there. 1, or 0 for an order outside the song.
    [[nodiscard]] int seek_order(unsigned order);

    struct State;

private:
    friend std::unique_ptr<Player> open_player(const Module&, const PlayerConfig&);
    explicit Player(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A player on a loaded module whose samples went through the bank; null when the
// configuration is out of range or memory runs out.
[[nodiscard]] std::unique_ptr<Player> open_player(const Module& module, const PlayerConfig& config);

struct SongLength {
    double seconds;      // one pass, exact to the tick
    std::uint64_t rows;  // rows played in that pass
};
// Walks the song once without mixing, ending as playback does.
[[nodiscard]] SongLength song_length_of(const Module& module);
// The frames a player with this configuration renders before it ends (all passes, the
// fade-out, or else the tenth of a second in which the voices still sounding after the
// last tick fade to silence), counted without mixing and no further than `limit`; 0 for
// a configuration out of range.
[[nodiscard]] std::uint64_t render_length_of(const Module& module, const PlayerConfig& config,
                                             std::uint64_t limit = UINT64_MAX);

}  // namespace ruzizi
