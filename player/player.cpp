// The public player: configuration, rendering, position, seeking, the listener's controls
// and the song's length.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "player/song.h"

namespace ruzizi {
namespace {

// A song that stops with its voices sounding fades them out over a tenth of a second
// after its last tick, rather than clicking to silence; one that fades out already has.
constexpr std::uint32_t END_RAMP_DIVISOR = 10;

std::uint64_t end_ramp_frames(const Player::State& s) { return s.fading ? 0 : s.config.rate / END_RAMP_DIVISOR; }

// Start the closing ramp; the frames it lasts, 0 when it has played or is not needed.
std::uint64_t start_end_ramp(Player::State& s) {
    if (s.end_ramped) return 0;
    s.end_ramped = true;
    const std::uint64_t frames = end_ramp_frames(s);
    if (frames == 0) return 0;
    const auto ramp = static_cast<std::int32_t>(frames);
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Voice& v = s.channels[c].voice;
        v.target[0] = v.target[1] = 0;
        v.delta[0] = -v.gain[0] / ramp;
        v.delta[1] = -v.gain[1] / ramp;
        v.ramp_left = static_cast<std::uint32_t>(frames);
    }
    return frames;
}

std::unique_ptr<Player::State> new_state(const Module& module, const PlayerConfig& config, const FrameSource& source,
                                         bool guess_timing = true) {
    std::unique_ptr<Player::State> state{new (std::nothrow) Player::State{}};
    if (!state || !engine_open(*state, module, config, source, guess_timing)) return nullptr;
    return state;
}

// A state that plays the song without mixing it: the walks that measure the song need
// its timing only.
std::unique_ptr<Player::State> new_walk(const Module& module, const PlayerConfig& config) {
    std::unique_ptr<Player::State> walk = new_state(module, config, FrameSource{});
    if (walk) walk->mixing = false;
    return walk;
}

// A state that plays one pass of the player's song from its start, with the player's
// samples, timing guess and controls: the walk a seek takes.
std::unique_ptr<Player::State> new_seek_walk(const Player::State& s) {
    PlayerConfig one_pass = s.config;
    one_pass.loops = 1;
    one_pass.forever = false;
    one_pass.fade_seconds = 0;
    std::unique_ptr<Player::State> walk = new_state(*s.module, one_pass, s.source, false);
    if (!walk) return nullptr;
    walk->vblank = s.vblank;
    walk->channel_volume = s.channel_volume;
    walk->muted = s.muted;
    walk->vector_mix = s.vector_mix;
    return walk;
}

bool gain_in_range(double gain_db) { return gain_db >= PLAYER_MIN_GAIN_DB && gain_db <= PLAYER_MAX_GAIN_DB; }

// What decides the rest of a pass once its first tick has played: the position, the
// timing with its carried remainder, the row's requests and every channel's loop. Two
// passes that begin alike play alike, to the frame.
struct PassStart {
    unsigned order, row, tick, repetition, row_delay, speed, tempo, pending_tempo, remainder_tempo;
    std::uint64_t tick_remainder;
    bool position_jump, delay_seen, wrapped;
    int jump_order, loop_jump;
    unsigned break_row;
    std::array<std::uint8_t, PLAYER_CHANNELS> loop_row, loop_count;
    bool operator==(const PassStart&) const = default;
};

PassStart pass_start_of(const Player::State& s) {
    PassStart p{s.order,         s.row,   s.tick,          s.repetition, s.row_delay, s.speed, s.tempo,
                s.pending_tempo, s.remainder_tempo, s.tick_remainder, s.position_jump, s.delay_seen,
                s.wrapped,       s.jump_order,    s.loop_jump, s.break_row, {}, {}};
    for (unsigned c = 0; c < s.channel_count; ++c) {
        p.loop_row[c] = s.channels[c].loop_row;
        p.loop_count[c] = s.channels[c].loop_count;
    }
    return p;
}

// The pass starts render_length_of remembers to find passes that repeat an earlier one;
// the carried remainder of a tick can make passes repeat in cycles of up to a few hundred.
constexpr std::size_t PASS_STARTS = 512;
struct PassStarts {
    std::array<PassStart, PASS_STARTS> start;
    std::array<std::uint64_t, PASS_STARTS> frames;  // counted after each start's first tick
    std::size_t count = 0;
};

}  // namespace

int player_config_valid(const PlayerConfig& config) {
    return config.rate >= PLAYER_MIN_RATE && config.rate <= PLAYER_MAX_RATE && config.loops >= 1 &&
           config.loops <= PLAYER_MAX_LOOPS && config.separation <= 100 && config.fade_seconds >= 0 && config.fade_seconds <= 3600 &&
           gain_in_range(config.gain_db);
}

Player::Player(std::unique_ptr<State> state) : state_(std::move(state)) {}
Player::~Player() = default;

std::unique_ptr<Player> open_player(const Module& module, const PlayerConfig& config) {
    if (!player_config_valid(config)) return nullptr;
    std::unique_ptr<Player::State> state = new_state(module, config, FrameSource{});
    if (!state) return nullptr;
    return std::unique_ptr<Player>{new (std::nothrow) Player{std::move(state)}};
}

std::unique_ptr<Player> open_player(const Module& module, const SampleFrames* frames, std::size_t count,
                                    const PlayerConfig& config) {
    if (!player_config_valid(config)) return nullptr;
    std::unique_ptr<Player::State> state = new_state(module, config, FrameSource{frames, count, false});
    if (!state) return nullptr;
    return std::unique_ptr<Player>{new (std::nothrow) Player{std::move(state)}};
}

template <class Out>
std::size_t Player::render_frames(Out* out, std::size_t frames) {
    State& s = *state_;
    for (unsigned c = 0; c < s.channel_count; ++c) s.channels[c].voice.peak = s.channels[c].tail.peak = 0;
    const std::size_t width = s.config.stereo ? 2 : 1;
    std::size_t done = 0;
    while (done < frames) {
        if (s.frames_left == 0) {
            if (!s.ended) s.frames_left = engine_tick(s);
            if (s.frames_left == 0 && s.ended) s.frames_left = start_end_ramp(s);
            if (s.frames_left == 0) {
                if (s.ended) break;
                continue;
            }
        }
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({s.frames_left, frames - done, MIX_CHUNK_FRAMES}));
        mix_frames(s, n);
        write_frames(s, out + done * width, n);
        s.frames_left -= n;
        s.frames_done += n;
        done += n;
    }
    return done;
}

std::size_t Player::render(std::int16_t* out, std::size_t frames) { return render_frames(out, frames); }
std::size_t Player::render_float(float* out, std::size_t frames) { return render_frames(out, frames); }

int Player::step_tick() {
    State& s = *state_;
    const std::uint64_t frames = engine_tick(s);
    s.frames_left = 0;
    return frames != 0;
}

bool Player::ended() const {
    const State& s = *state_;
    return s.ended && s.frames_left == 0 && (s.end_ramped || end_ramp_frames(s) == 0);
}

PlayPosition Player::position() const {
    const State& s = *state_;
    PlayPosition p = s.played;
    // The frames of the current tick not yet rendered lie ahead; after the last tick
    // only the closing ramp is left, which is no song time.
    const double ahead = s.ended ? 0 : static_cast<double>(s.frames_left) / s.config.rate;
    p.seconds = std::max(0.0, s.pass_seconds - ahead);
    p.rendered_seconds = static_cast<double>(s.frames_done) / s.config.rate;
    return p;
}

unsigned Player::channel_count() const { return state_->channel_count; }

ChannelView Player::channel(unsigned index) const {
    const State& s = *state_;
    if (index >= s.channel_count) return {false, -1, -1, 0, 0, 0, 0, 0, 0};
    const Channel& ch = s.channels[index];
    const double step = static_cast<double>(ch.voice.step) / 4294967296.0;
    // A peak is a frame times a gain of up to 1024, as the accumulator sums them; the
    // output gain then scales it to the 16-bit mix.
    const double peak = std::max(ch.voice.peak, ch.tail.peak);
    const double level = peak * static_cast<double>(s.output_gain) / (65536.0 * (1 << MIX_SHIFT) * 32768.0);
    return {ch.voice.active, ch.sample, ch.note, ch.out_period, ch.voice.active ? step * s.config.rate : 0.0,
            static_cast<unsigned>(std::clamp(ch.out_volume, 0, 64)), ch.starts,
            static_cast<std::uint32_t>(ch.voice.pos >> 32), std::min(1.0, level)};
}

int Player::seek_order(unsigned order, unsigned row) {
    State& s = *state_;
    if (order >= s.song_length || row > engine_last_row(s, order)) return 0;
    // Walk the song without mixing to learn the speed, tempo and time it had there: at
    // the row itself, or else where it first came to the order.
    std::unique_ptr<State> walk = new_seek_walk(s);
    if (!walk) return 0;
    walk->mixing = false;
    unsigned speed = walk->speed;
    unsigned tempo = walk->tempo;
    double seconds = 0;
    bool at_order = false;
    // The rows played before the arrival: where the song comes back to one of them, its
    // pass ends, as it would have from the start.
    using Visited = decltype(State::visited);
    using LoopVisits = decltype(State::loop_visits);
    std::unique_ptr<Visited> visited{new (std::nothrow) Visited{}};
    std::unique_ptr<LoopVisits> loop_visits{new (std::nothrow) LoopVisits{}};
    if (!visited || !loop_visits) return 0;
    unsigned loop_visit_count = 0;
    // Orders that name no pattern are passed over on the way, so the song arrives where
    // the row it plays first is the one the seek lands on.
    unsigned lands_order = order, lands_row = row;
    engine_resolve(*walk, lands_order, lands_row);
    while (!walk->ended && walk->pass_seconds < SONG_SECONDS_LIMIT && walk->rows_played <= SONG_ROW_LIMIT) {
        unsigned walk_order = walk->order, walk_row = walk->row;
        if (!walk->row_open) engine_resolve(*walk, walk_order, walk_row);
        if (!walk->row_open && walk_order == lands_order && (!at_order || walk_row == lands_row)) {
            at_order = true;
            speed = walk->speed;
            tempo = walk->pending_tempo != 0 ? walk->pending_tempo : walk->tempo;
            seconds = walk->pass_seconds;
            *visited = walk->visited;
            *loop_visits = walk->loop_visits;
            loop_visit_count = walk->loop_visit_count;
            if (walk_row == lands_row) break;
        }
        (void)engine_tick(*walk);
    }
    engine_restart(s, order, row, speed, tempo);
    s.visited = *visited;
    s.loop_visits = *loop_visits;
    s.loop_visit_count = loop_visit_count;
    s.pass_seconds = seconds;
    s.fading = false;
    s.passes_left = s.config.loops;
    return 1;
}

int Player::seek_seconds(double seconds) {
    State& s = *state_;
    if (!(seconds >= 0 && seconds <= SONG_SECONDS_LIMIT)) return 0;
    std::unique_ptr<State> walk = new_seek_walk(s);
    if (!walk) return 0;
    // Play the ticks before the time without mixing them, the voices moved on as the
    // mixer would move them, and the tick the time falls in up to it.
    while (walk->pass_seconds < seconds) {
        const std::uint64_t frames = engine_tick(*walk);
        if (frames == 0) return 0;  // the pass ended before it
        std::uint64_t ahead = 0;
        if (walk->pass_seconds > seconds) {
            const double rest = std::round((walk->pass_seconds - seconds) * walk->config.rate);
            ahead = std::min(frames, static_cast<std::uint64_t>(rest));
        }
        skip_frames(*walk, frames - ahead);
        walk->frames_left = ahead;
    }
    walk->config = s.config;
    walk->passes_left = s.config.loops;
    walk->frames_done = s.frames_done;
    *state_ = std::move(*walk);
    return 1;
}

int Player::set_channel_mute(unsigned channel, bool muted) {
    State& s = *state_;
    if (channel >= s.channel_count) return 0;
    s.muted[channel] = muted;
    return 1;
}

int Player::set_channel_volume(unsigned channel, double volume) {
    State& s = *state_;
    if (channel >= s.channel_count || !(volume >= 0 && volume <= 1)) return 0;
    s.channel_volume[channel] = volume;
    return 1;
}

int Player::set_gain_db(double gain_db) {
    State& s = *state_;
    if (!gain_in_range(gain_db)) return 0;
    s.config.gain_db = gain_db;
    s.output_gain = output_gain_of(s.song_level, gain_db);
    return 1;
}

std::uint64_t render_length_of(const Module& module, const PlayerConfig& config, std::uint64_t limit) {
    if (!player_config_valid(config)) return 0;
    std::unique_ptr<Player::State> s = new_walk(module, config);
    std::unique_ptr<PassStarts> starts{new (std::nothrow) PassStarts{}};
    if (!s || !starts) return 0;
    std::uint64_t frames = 0;
    // A song played for ever that plays its first tick plays on without end: every row
    // it comes to leads to another.
    if (config.forever && (frames = engine_tick(*s)) != 0) return limit;
    bool repeats_found = false;
    std::uint64_t pass_first_row = 1;
    for (std::uint32_t passes_begun = UINT32_MAX; !s->ended && frames < limit;) {
        frames += engine_tick(*s);
        if (frames >= limit) return limit;
        if (s->passes_begun != passes_begun) {
            passes_begun = s->passes_begun;
            pass_first_row = s->rows_played;
            // A pass that begins as an earlier one did repeats the passes between them
            // for as long as passes are left: those whole cycles are counted, not walked.
            if (!s->fading && !repeats_found && starts->count < PASS_STARTS) {
                const PassStart start = pass_start_of(*s);
                std::size_t earlier = 0;
                while (earlier < starts->count && !(starts->start[earlier] == start)) ++earlier;
                if (earlier < starts->count) {
                    repeats_found = true;
                    const std::uint64_t cycle = starts->count - earlier;
                    const std::uint64_t cycles = (s->passes_left - 1) / cycle;
                    const std::uint64_t cycle_frames = frames - starts->frames[earlier];
                    if (cycles != 0 && cycle_frames > (limit - frames) / cycles) return limit;
                    frames += cycles * cycle_frames;
                    s->passes_left -= static_cast<std::uint32_t>(cycles * cycle);
                } else {
                    starts->start[starts->count] = start;
                    starts->frames[starts->count++] = frames;
                }
            }
        }
        // A pass longer than a walk follows plays on past any count that could be made.
        if (s->pass_seconds >= SONG_SECONDS_LIMIT || s->rows_played - pass_first_row >= SONG_ROW_LIMIT) return limit;
    }
    if (s->ended) frames += end_ramp_frames(*s);
    return std::min(frames, limit);
}

SongLength song_length_of(const Module& module) {
    PlayerConfig config;
    std::unique_ptr<Player::State> s = new_walk(module, config);
    if (!s) return {0, 0, false};
    while (!s->ended && s->pass_seconds < SONG_SECONDS_LIMIT && s->rows_played <= SONG_ROW_LIMIT) (void)engine_tick(*s);
    if (s->ended) return {s->pass_seconds, s->rows_played, false};
    return {s->pass_seconds, std::min(s->rows_played, SONG_ROW_LIMIT), true};
}

}  // namespace ruzizi
