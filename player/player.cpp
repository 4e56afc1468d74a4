// The public player: configuration, rendering, position, seeking, the listener's controls
// and the song's length.
#include <algorithm>
#include <cmath>
#include <new>

#include "player/song.h"

namespace ruzizi {
namespace {

// A guard against songs that never repeat a row (endless pattern loops): a day of music.
constexpr double LONGEST_SONG_SECONDS = 24 * 3600.0;
// A song reaches each of its orders for the first time within its first pass, which no
// real song makes last for more rows than this (hours of music). A damaged file whose
// loops never repeat a state would otherwise be walked for a day of song at every seek.
constexpr std::uint64_t SEEK_ROW_LIMIT = 1u << 17;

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

std::unique_ptr<Player::State> new_state(const Module& module, const PlayerConfig& config, const FrameSource& source) {
    std::unique_ptr<Player::State> state{new (std::nothrow) Player::State{}};
    if (!state || !engine_open(*state, module, config, source)) return nullptr;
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
    std::unique_ptr<Player::State> walk{new (std::nothrow) Player::State{}};
    if (!walk || !engine_open(*walk, *s.module, one_pass, s.source, false)) return nullptr;
    walk->vblank = s.vblank;
    walk->channel_volume = s.channel_volume;
    walk->muted = s.muted;
    walk->output_gain = s.output_gain;
    walk->vector_mix = s.vector_mix;
    return walk;
}

bool gain_in_range(double gain_db) { return gain_db >= PLAYER_MIN_GAIN_DB && gain_db <= PLAYER_MAX_GAIN_DB; }

}  // namespace

int player_config_valid(const PlayerConfig& config) {
    return config.rate >= PLAYER_MIN_RATE && config.rate <= PLAYER_MAX_RATE && config.loops >= 1 &&
           config.separation <= 100 && config.fade_seconds >= 0 && config.fade_seconds <= 3600 &&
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
    while (!walk->ended && walk->seconds < LONGEST_SONG_SECONDS && walk->rows_played < SEEK_ROW_LIMIT) {
        if (!walk->row_open && walk->order == order && (!at_order || walk->row == row)) {
            at_order = true;
            speed = walk->speed;
            tempo = walk->pending_tempo != 0 ? walk->pending_tempo : walk->tempo;
            seconds = walk->pass_seconds;
            if (walk->row == row) break;
        }
        (void)engine_tick(*walk);
    }
    engine_restart(s, order, row, speed, tempo);
    s.pass_seconds = seconds;
    s.fading = false;
    s.passes_left = s.config.loops;
    return 1;
}

int Player::seek_seconds(double seconds) {
    State& s = *state_;
    if (!(seconds >= 0 && seconds <= LONGEST_SONG_SECONDS)) return 0;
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
    s.output_gain = output_gain_of(gain_db);
    return 1;
}

std::uint64_t render_length_of(const Module& module, const PlayerConfig& config, std::uint64_t limit) {
    if (!player_config_valid(config)) return 0;
    std::unique_ptr<Player::State> s = new_walk(module, config);
    if (!s) return 0;
    std::uint64_t frames = 0;
    // A song played for ever that plays its first tick plays on without end: every row
    // it comes to leads to another.
    if (config.forever && (frames = engine_tick(*s)) != 0) return limit;
    const double longest = LONGEST_SONG_SECONDS * config.loops + config.fade_seconds;
    while (!s->ended && frames < limit && s->seconds < longest) frames += engine_tick(*s);
    if (s->ended) frames += end_ramp_frames(*s);
    return std::min(frames, limit);
}

SongLength song_length_of(const Module& module) {
    PlayerConfig config;
    std::unique_ptr<Player::State> s = new_walk(module, config);
    if (!s) return {0, 0};
    while (!s->ended && s->seconds < LONGEST_SONG_SECONDS) (void)engine_tick(*s);
    return {s->seconds, s->rows_played};
}

}  // namespace ruzizi
