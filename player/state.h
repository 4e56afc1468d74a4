// The player's private state: song position, channels and their voices.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>

#include <ruzizi/player.h>

namespace ruzizi {

enum class ChannelLevel : std::uint8_t;

inline constexpr unsigned PLAYER_CHANNELS = 32;
inline constexpr unsigned CELL_EFFECTS = 4;        // a row of any source carries at most two
inline constexpr unsigned MIX_CHUNK_FRAMES = 1024;  // frames mixed per pass into the accumulator

// Gains are Q16 (65536 = full scale); the mixer multiplies with their top 10 bits so that
// 32 voices of full-scale 16-bit frames still sum within 32 bits.
inline constexpr int GAIN_ONE = 65536;
inline constexpr int GAIN_SHIFT = 6;
inline constexpr int MIX_SHIFT = 10;

struct Effect {
    std::uint8_t op;
    std::uint8_t param;
};

// One channel's events of the current row.
struct Cell {
    int note = -1;
    int instrument = -1;
    std::array<Effect, CELL_EFFECTS> effects{};
    unsigned effect_count = 0;

    const Effect* find(std::uint8_t op) const {
        for (unsigned i = 0; i < effect_count; ++i)
            if (effects[i].op == op) return &effects[i];
        return nullptr;
    }
};

// A sample as the mixer sees it: frames, with loop points checked against the data.
struct SampleData {
    const std::int16_t* frames = nullptr;
    std::uint32_t count = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;  // equal to loop_start when the sample does not loop
    std::uint16_t rate = 8363;
    std::uint8_t volume = 0;
    std::uint8_t finetune = 0;
    bool tuned = true;  // rate is one of the finetune rates
    bool looped() const { return loop_end > loop_start; }
};

// A voice plays one pass of sample data, then the loop its next-loop registers name:
// the way the Amiga's sound hardware works, which lets an instrument number change the
// sample heard after the current pass.
struct Voice {
    const std::int16_t* data = nullptr;
    std::uint32_t end = 0;          // frame at which the current pass ends
    std::uint64_t pos = 0;          // 32.32 frames
    std::uint64_t step = 0;         // 32.32 frames per output frame
    const std::int16_t* next_data = nullptr;
    std::uint32_t next_start = 0;
    std::uint32_t next_end = 0;     // no loop when not above next_start
    bool active = false;            // playing data
    bool held = false;              // its pass ended without a loop; a new loop may restart it
    bool frozen = false;            // stopped on a frame that goes on sounding (step 0)
    std::int32_t gain[2] = {0, 0};  // Q16, left and right (mono uses the left)
    std::int32_t target[2] = {0, 0};
    std::int32_t delta[2] = {0, 0};
    std::uint32_t ramp_left = 0;
    std::int32_t peak = 0;  // largest frame times gain (before GAIN_SHIFT's scale) since the render call began
};

struct TrackCursor {
    const std::uint8_t* track = nullptr;
    const std::uint8_t* record = nullptr;
    unsigned first_row = 0;  // the row the record begins with
};

struct Channel {
    Cell cell;
    TrackCursor cursor;
    bool previous_empty = true;
    int sample = -1;        // the channel's sample; -1 none or empty
    int voice_sample = -1;  // the sample the voice was started with
    int note = -1;
    std::int32_t period = 0;
    std::int32_t out_period = 0;
    int volume = 0;
    int base_volume = 0;  // Scream Tracker 3: the volume of the instrument or volume column, which tremolo swings around
    int out_volume = 0;
    std::uint8_t finetune = 0;
    std::uint16_t rate = 8363;
    std::int32_t porta_target = 0;
    std::uint8_t porta_speed = 0;
    std::uint8_t vibrato_speed = 0, vibrato_depth = 0, vibrato_pos = 0, vibrato_wave = 0;
    std::uint8_t tremolo_speed = 0, tremolo_depth = 0, tremolo_pos = 0, tremolo_wave = 0;
    bool glissando = false;
    std::uint8_t offset_memory = 0;
    std::uint32_t start = 0;      // where a note starts the sample (ProTracker offsets add up here)
    std::uint32_t first_end = 0;  // end of the first pass
    std::uint32_t offset = 0;     // Scream Tracker 3's active offset
    std::uint8_t loop_row = 0, loop_count = 0;
    std::uint8_t shared_memory = 0;
    std::uint8_t pan = 128;
    unsigned starts = 0;
    Voice voice;
    Voice tail;  // the previous note, fading out under a new one
};

// Where the sample frames come from: the process-wide bank, by each sample's handle, or
// the caller's table, by sample index.
struct FrameSource {
    const SampleFrames* frames = nullptr;
    std::size_t count = 0;
    bool bank = true;
};

struct Player::State {
    const Module* module = nullptr;
    PlayerConfig config;
    FrameSource source;
    bool st3 = false;     // Scream Tracker 3 rules, else ProTracker's
    bool strict = false;  // ProTracker's own limits: 4-channel "Protracker" modules in its note range
    bool mtm = false;     // MultiTracker: a row that sets only the speed resets the tempo to 125, and the reverse
    bool ult = false;     // UltraTracker: its own speed and tempo ranges for F
    bool vblank = false;  // every Fxx sets the speed, as in trackers timed by the vertical blank
    double clock = 0;     // ProTracker rules: Hz = clock / period
    unsigned channel_count = 0;
    unsigned song_length = 0;
    bool st3_orders = false;  // Scream Tracker's whole order list: its "+++" entries are passed over
    std::unique_ptr<SampleData[]> samples;
    unsigned sample_count = 0;
    std::array<Channel, PLAYER_CHANNELS> channels{};

    // The listener's controls, which seeks keep: each channel's own volume (0 when muted)
    // and the output gain, Q16 on the 16-bit mix, which takes in the song's level.
    std::array<double, PLAYER_CHANNELS> channel_volume{};
    std::bitset<PLAYER_CHANNELS> muted;
    std::int64_t output_gain = 0;
    double song_level = 1;  // see song_level_of

    // Position.
    unsigned order = 0, row = 0, pattern = 0;
    unsigned tick = 0;        // within the current repetition of the row
    unsigned repetition = 0;  // row-delay repetitions played of this row
    unsigned row_delay = 0;   // repetitions this row gets
    unsigned speed = 6, tempo = 125, pending_tempo = 0;
    bool row_open = false;    // the current row's cells are read
    bool wrapped = false;     // the song went past its last order
    PlayPosition played{};    // where the last tick was
    bool ended = false;
    bool end_ramped = false;  // the voices were faded out after the song's last tick

    // Requests made on the row's first tick.
    bool position_jump = false;
    int jump_order = -1;
    unsigned break_row = 0;
    int loop_jump = -1;
    bool delay_seen = false;

    // Rows played with every loop counter at 0, and a small table of rows played inside
    // a pattern loop, keyed with a hash of the counters; a full table records no more.
    std::bitset<256 * 256> visited;
    std::array<std::uint64_t, 1024> loop_visits{};
    unsigned loop_visit_count = 0;
    std::uint32_t passes_left = 1;
    std::uint32_t passes_begun = 0;  // seams passed since the start (or the last seek), a wrapping count
    bool fading = false;
    std::uint64_t fade_ticks = 0, fade_total = 0;

    // Time.
    std::uint64_t tick_remainder = 0;  // frames carried from tick to tick, in 1 / (2 * remainder_tempo)
    unsigned remainder_tempo = 0;      // the tempo whose units the remainder counts in; 0 for none
    std::uint64_t frames_left = 0;    // of the current tick
    std::uint64_t frames_done = 0;
    double pass_seconds = 0;          // song time of the ticks played in the current pass (a walk plays one)
    std::uint64_t rows_played = 0;
    bool mixing = true;  // off for walks that only count time
    bool vector_mix = true;  // the mixer's SSE2 loops where the machine has them, else its scalar ones
    std::uint32_t rise_frames = 1;  // gain ramps, in output frames
    std::uint32_t fall_frames = 1;

    std::array<std::int32_t, 2 * MIX_CHUNK_FRAMES> mix{};
};

// The mixer: sums every channel's voices over `frames` output frames (at most
// MIX_CHUNK_FRAMES) into `state.mix`, and writes them scaled by the output gain: clipped
// to 16 bits, or as floats (the 16-bit value / 32768, unclipped).
void mix_frames(Player::State& state, std::size_t frames);
void write_frames(const Player::State& state, std::int16_t* out, std::size_t frames);
void write_frames(const Player::State& state, float* out, std::size_t frames);
// Moves every voice on by `frames` output frames without mixing, as the mixer would, and
// ends the ramps and the fading tails: a seek's walk.
void skip_frames(Player::State& state, std::uint64_t frames);
// The voices enter the sum at 1 / sqrt(channels) of full scale, which leaves room for
// all of them in 32 bits; this factor on the sum brings a channel to the level its
// format's rule gives it.
double song_level_of(ChannelLevel rule, unsigned channels);
// The output gain, Q16, for a gain in dB on a song of that level.
std::int64_t output_gain_of(double song_level, double gain_db);
// Start a ramp from the voice's gain to `left`, `right`: short when it rises, longer when it falls.
void voice_set_gain(const Player::State& state, Voice& voice, std::int32_t left, std::int32_t right);

}  // namespace ruzizi
