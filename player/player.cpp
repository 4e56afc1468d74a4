// The public player: configuration, rendering, position, seeking and the song's length.
#include <algorithm>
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

std::unique_ptr<Player::State> new_state(const Module& module, const PlayerConfig& config) {
    std::unique_ptr<Player::State> state{new (std::nothrow) Player::State{}};
    if (!state || !engine_open(*state, module, config)) return nullptr;
    return state;
}

// A state that plays the song without mixing it: the walks that seek or measure the song
// need its timing only.
std::unique_ptr<Player::State> new_walk(const Module& module, const PlayerConfig& config) {
    std::unique_ptr<Player::State> walk = new_state(module, config);
    if (walk) walk->mixing = false;
    return walk;
}
}  // namespace

int player_config_valid(const PlayerConfig& config) {
    return config.rate >= PLAYER_MIN_RATE && config.rate <= PLAYER_MAX_RATE && config.loops >= 1 &&
           config.separation <= 100 && config.fade_seconds >= 0 && config.fade_seconds <= 3600;
}

Player::Player(std::unique_ptr<State> state) : state_(std::move(state)) {}
Player::~Player() = default;

std::unique_ptr<Player> open_player(const Module& module, const PlayerConfig& config) {
    if (!player_config_valid(config)) return nullptr;
    std::unique_ptr<Player::State> state = new_state(module, config);
    if (!state) return nullptr;
    std::unique_ptr<Player> player{new (std::nothrow) Player{std::move(state)}};
    return player;
}

std::size_t Player::render(std::int16_t* out, std::size_t frames) {
    State& s = *state_;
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
        mix_frames(s, out + done * width, n);
        s.frames_left -= n;
        s.frames_done += n;
        done += n;
    }
    return done;
}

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
    PlayPosition p = state_->played;
    p.seconds = static_cast<double>(state_->frames_done) / state_->config.rate;
    return p;
}

unsigned Player::channel_count() const { return state_->channel_count; }

ChannelView Player::channel(unsigned index) const {
    const State& s = *state_;
    if (index >= s.channel_count) return {false, -1, -1, 0, 0, 0, 0, 0};
    const Channel& ch = s.channels[index];
    const double step = static_cast<double>(ch.voice.step) / 4294967296.0;
    return {ch.voice.active, ch.sample, ch.note, ch.out_period, ch.voice.active ? step * s.config.rate : 0.0,
            static_cast<unsigned>(std::clamp(ch.out_volume, 0, 64)), ch.starts,
            static_cast<std::uint32_t>(ch.voice.pos >> 32)};
}

int Player::seek_order(unsigned order) {
    State& s = *state_;
    if (order >= s.song_length) return 0;
    // Walk the song without mixing to learn the speed and tempo it had there.
    PlayerConfig walk_config = s.config;
    walk_config.loops = 1;
    std::unique_ptr<State> walk = new_walk(*s.module, walk_config);
    if (!walk) return 0;
    unsigned speed = walk->speed;
    unsigned tempo = walk->tempo;
    while (!walk->ended && walk->seconds < LONGEST_SONG_SECONDS && walk->rows_played < SEEK_ROW_LIMIT) {
        if (!walk->row_open && walk->order == order) {
            speed = walk->speed;
            tempo = walk->pending_tempo != 0 ? walk->pending_tempo : walk->tempo;
            break;
        }
        (void)engine_tick(*walk);
    }
    engine_restart(s, order, speed, tempo);
    s.fading = false;
    s.passes_left = s.config.loops;
    return 1;
}

std::uint64_t render_length_of(const Module& module, const PlayerConfig& config, std::uint64_t limit) {
    if (!player_config_valid(config)) return 0;
    std::unique_ptr<Player::State> s = new_walk(module, config);
    if (!s) return 0;
    std::uint64_t frames = 0;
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
