// The player: renders a loaded module (ORB or any format the loader reads) to 16-bit
// or float PCM. Valid C++17.
//
//     ruzizi::use_sample_bank();                    // before load_module
//     ModuleHandle module{load_module(file)};
//     if (!module || !load_samples(module.get())) ...
//     auto player = ruzizi::open_player(*module, {});
//     while (std::size_t n = player->render(buffer, frames)) write(buffer, n);
//
// A Player reads the module and the sample bank (or the sample frames it was given) and
// changes neither, so several players may render at once on different threads, one
// thread per player. The module and its samples must outlive every player opened on it.
// The controls (seek, mute, volume, gain) are calls on the player from its own thread,
// between renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <ruzizi/ruzizi.h>

namespace ruzizi {

// --- Sample bank -----------------------------------------------------------------------

// Sample-load hook that keeps the sample's data in memory as signed 16-bit frames,
// whatever its width and sign. A sample cut short by the end of the file keeps the frames
// that were there. Thread-safe. The bank is one for the whole process and holds at most
// SAMPLE_BANK_HANDLES samples at once (the handles are the non-negative int16 values):
// from there on every sample fails with ERR_BANK_FULL, "Sample bank full", until
// modules are freed.
std::int16_t bank_sample(std::FILE* stream, SampleInfo* sample);
inline constexpr std::size_t SAMPLE_BANK_HANDLES = 32768;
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

// Decodes a sample's stored data (8 or 16 bits, signed or unsigned, as its flags say;
// 16-bit data little-endian) into signed 16-bit frames, as the bank keeps them. Writes
// at most sample.length frames, fewer when byte_count holds fewer (a sample cut short
// keeps the frames that are there; a last odd byte of 16-bit data is no frame), and
// returns how many. `out` holds room for that many.
std::size_t decode_sample_frames(const std::uint8_t* bytes, std::size_t byte_count, const SampleInfo& sample,
                                 std::int16_t* out);

// --- Player ------------------------------------------------------------------------------

enum class Interpolation : std::uint8_t { NONE, LINEAR };

struct PlayerConfig {
    std::uint32_t rate = 44100;  // output frames per second, 8000..192000
    bool stereo = true;          // interleaved left, right; else one channel
    Interpolation interpolation = Interpolation::LINEAR;
    std::uint32_t loops = 1;          // passes through the song, 1..PLAYER_MAX_LOOPS
    std::uint8_t separation = 100;    // stereo separation in percent, 0..100
    double fade_seconds = 0;          // after the last pass, play on this long while fading out
    // Play for ever: at the end of each pass the song goes on where its jump back leads
    // (or at its first order), with nothing inserted, faded or dropped at the seam, and
    // render never ends. loops and fade_seconds are then not used.
    bool forever = false;
    // Output gain in dB, PLAYER_MIN_GAIN_DB..PLAYER_MAX_GAIN_DB. At 0 the mix leaves
    // headroom: the songs of 4-channel trackers play about as loud as other players
    // play them and clip where those do.
    double gain_db = 0;
};

inline constexpr std::uint32_t PLAYER_MIN_RATE = 8000;
inline constexpr std::uint32_t PLAYER_MAX_RATE = 192000;
inline constexpr double PLAYER_MIN_GAIN_DB = -96;
inline constexpr double PLAYER_MAX_GAIN_DB = 24;
// A song played for ever is no count of passes: it has PlayerConfig::forever.
inline constexpr std::uint32_t PLAYER_MAX_LOOPS = 10000;

// 1 when every field of the configuration is in range.
[[nodiscard]] int player_config_valid(const PlayerConfig& config);

struct PlayPosition {
    unsigned order;    // index into the order list
    unsigned pattern;  // the pattern that order names
    unsigned row;
    unsigned tick;     // tick within the row, counting on through row-delay repetitions
    unsigned speed;    // ticks a row
    unsigned tempo;    // a tick lasts 2.5 / tempo seconds
    // Song time within the current pass at the output rendered so far: 0 where each pass
    // (and the fade-out) begins; a seek sets it.
    double seconds;
    double rendered_seconds;  // output rendered so far, every pass and seek counted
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
    // The peak of the channel's output during the last render call, after its volume and
    // the gain, 0..1 of full scale (a meter's reading); 0 before the first render.
    double level;
};

class Player {
public:
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Writes up to `frames` frames (one or two int16 each) and returns how many; fewer
    // only once the song has ended.
    [[nodiscard]] std::size_t render(std::int16_t* out, std::size_t frames);
    // The same mix as float frames: the 16-bit mix divided by 32768 before it is clipped,
    // so a float may pass -1..1 where the 16-bit output clips.
    [[nodiscard]] std::size_t render_float(float* out, std::size_t frames);
    // Runs the song by one tick without mixing; 0 when the song had ended before it.
    [[nodiscard]] int step_tick();
    [[nodiscard]] bool ended() const;

    [[nodiscard]] PlayPosition position() const;
    [[nodiscard]] unsigned channel_count() const;
    [[nodiscard]] ChannelView channel(unsigned index) const;

    // Continue at a row of an order with every channel reset and the speed and tempo the
    // song had when it first got there; the position's seconds become the song time of
    // that arrival, and the pass ends where the song comes back to a row it had played
    // by then, as it would have from the start. An order the song does not reach within
    // the walk's bound (SONG_SECONDS_LIMIT, SONG_ROW_LIMIT) starts at the song's first
    // speed and tempo and second 0. Costs one song-length walk at most. 1, or 0 for an
    // order outside the song or a row past its pattern.
    [[nodiscard]] int seek_order(unsigned order, unsigned row = 0);
    // Continue at a song time of the first pass, within one tick of it and at most a
    // frame from it, as if the song had played there: every note, effect and sample
    // position as they would be. The position's seconds report the time landed at; the
    // passes start again. 1, or 0 for a time outside the first pass or past
    // SONG_SECONDS_LIMIT (nothing changes). Every tick up to the time is played on every
    // channel without mixing, so the cost grows with the time sought, the song's ticks a
    // second and its channels; that limit bounds it.
    [[nodiscard]] int seek_seconds(double seconds);

    // A muted channel plays on silently: its notes and effects go on, and the song's flow
    // with them. From the next tick, with the usual short ramp; a seek keeps the setting.
    // 1, or 0 for a channel the song does not have.
    [[nodiscard]] int set_channel_mute(unsigned channel, bool muted);
    // A channel's own volume, 0..1 (1 at the start), over what the song sets; as mute.
    [[nodiscard]] int set_channel_volume(unsigned channel, double volume);
    // The output gain in dB, as PlayerConfig::gain_db, from the next frame on; 1, or 0
    // for a gain out of range (nothing changes).
    [[nodiscard]] int set_gain_db(double gain_db);

    struct State;

private:
    friend std::unique_ptr<Player> open_player(const Module&, const PlayerConfig&);
    friend std::unique_ptr<Player> open_player(const Module&, const SampleFrames*, std::size_t, const PlayerConfig&);
    explicit Player(std::unique_ptr<State> state);
    template <class Out>
    std::size_t render_frames(Out* out, std::size_t frames);
    std::unique_ptr<State> state_;
};

// A player on a loaded module whose samples went through the bank; null when the
// configuration is out of range or memory runs out.
[[nodiscard]] std::unique_ptr<Player> open_player(const Module& module, const PlayerConfig& config);
// A player on a module whose sample frames the caller keeps (for instance decoded with
// decode_sample_frames from a module loaded without the bank): frames[i] are sample i's,
// { nullptr, 0 } for none, and samples from `count` on have none. The frames must outlive
// the player.
[[nodiscard]] std::unique_ptr<Player> open_player(const Module& module, const SampleFrames* frames, std::size_t count,
                                                  const PlayerConfig& config);

// The walks that measure a song follow one pass at most this far: a day of song time
// or this many rows, whichever comes first. A song that never repeats a row (endless
// pattern loops) or whose pass is longer is reported as going past the bound. The walk
// costs time in proportion to the rows it plays, not their ticks.
inline constexpr double SONG_SECONDS_LIMIT = 24 * 3600.0;
inline constexpr std::uint64_t SONG_ROW_LIMIT = 1u << 20;

struct SongLength {
    double seconds;      // one pass, exact to the tick; with `bounded`, the time walked
    std::uint64_t rows;  // rows played in that pass; with `bounded`, the rows walked
    bool bounded;        // the walk stopped at its bound: the pass lasts longer
};
// Walks the song once without mixing, ending as playback does or at the bound.
[[nodiscard]] SongLength song_length_of(const Module& module);
// The frames a player with this configuration renders before it ends (all passes, the
// fade-out, or else the tenth of a second in which the voices still sounding after the
// last tick fade to silence), counted without mixing and no further than `limit`; 0 for
// a configuration out of range. A song played for ever, or one whose pass goes past the
// walk's bound, renders `limit` frames (unless it has no row to play). Passes that begin
// as an earlier one did are counted from it, not walked again.
[[nodiscard]] std::uint64_t render_length_of(const Module& module, const PlayerConfig& config,
                                             std::uint64_t limit = UINT64_MAX);

}  // namespace ruzizi
