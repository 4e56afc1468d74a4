// The song walk: rows read from the tracks, ticks and their length, the order list,
// pattern loops and the end of the song. Each tracker's rules for the effects live
// in their own files.
#include "player/song.h"

#include <algorithm>
#include <cstring>

#include "loader/module.h"
#include "player/rules.h"
#include "player/tables.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {
namespace {

using State = Player::State;

constexpr std::uint8_t ST3_ORDER_SKIP = 254;  // "+++" in Scream Tracker's order list
constexpr std::uint8_t ST3_ORDER_END = 255;   // "---"

// --- Rows --------------------------------------------------------------------------------

bool is_effect(std::uint8_t op) { return op >= OP_EFFECT_0 && op <= OP_S3M_F; }

// Hands each event of the record to `event` with its operand (0 for an event without
// one); an event whose operands would run past the record's size ends the walk, so a
// damaged record is read no further than its header allows.
template <class Event>
void for_each_event(const std::uint8_t* record, Event&& event) {
    const unsigned size = record_size(*record);
    for (unsigned at = 1; at < size;) {
        const std::uint8_t op = record[at++];
        const unsigned operands = op < OPCODE_COUNT ? opcode_operand_counts[op] : 0;
        if (at + operands > size) return;
        event(op, operands != 0 ? record[at] : std::uint8_t{0});
        at += operands;
    }
}

const std::uint8_t* track_of(const State& s, unsigned pattern, unsigned channel) {
    const Module& m = *s.module;
    if (pattern >= m.pattern_count || m.pattern_tracks == nullptr || m.tracks == nullptr) return nullptr;
    const std::size_t index = std::size_t{pattern} * m.channel_count + channel;
    const std::uint16_t track = m.pattern_tracks[index];
    if (track >= m.track_count) return nullptr;
    return m.tracks[track];
}

// The events of one row of a track; a track of a loaded module ends with its terminator
// and every record lies before it, so only the record's own size bounds the reads. The
// cursor remembers the last record found, so rows read in order cost one step each.
void read_cell(TrackCursor& cursor, const std::uint8_t* track, unsigned row, Cell& cell) {
    cell = Cell{};
    if (track == nullptr) return;
    if (cursor.track != track || row < cursor.first_row) {
        cursor.track = track;
        cursor.record = track;
        cursor.first_row = 0;
    }
    const std::uint8_t* record = cursor.record;
    unsigned first = cursor.first_row;
    for (;;) {
        if (*record == 0 || record_size(*record) == 0) return;
        const unsigned covered = record_rows(*record);
        if (row < first + covered) break;
        first += covered;
        record += record_size(*record);
    }
    cursor.record = record;
    cursor.first_row = first;
    for_each_event(record, [&cell](std::uint8_t op, std::uint8_t param) {
        if (op == OP_NOTE) {
            cell.note = param;
        } else if (op == OP_INSTRUMENT) {
            cell.instrument = param;
        } else if (is_effect(op) && cell.effect_count < CELL_EFFECTS) {
            cell.effects[cell.effect_count++] = {op, param};
        }
    });
}

// ProTracker's own limits need every note of the song within its three octaves.
bool notes_in_amiga_range(const Module& m) {
    if (m.tracks == nullptr) return true;
    for (unsigned t = 0; t < m.track_count; ++t) {
        const std::uint8_t* record = m.tracks[t];
        if (record == nullptr) continue;
        for (; *record != 0 && record_size(*record) != 0; record += record_size(*record)) {
            bool in_range = true;
            for_each_event(record, [&in_range](std::uint8_t op, std::uint8_t param) {
                if (op == OP_NOTE && (param < 36 || param > 71)) in_range = false;
            });
            if (!in_range) return false;
        }
    }
    return true;
}

// --- Song position ---------------------------------------------------------------------

unsigned last_row_of(const State& s, unsigned order) {
    const Module& m = *s.module;
    const unsigned pattern = m.positions[order & 255u];
    return pattern < m.pattern_count && m.pattern_rows != nullptr ? m.pattern_rows[pattern] : 63u;
}

bool pattern_exists(const State& s, unsigned order) {
    const Module& m = *s.module;
    const std::uint8_t entry = m.positions[order & 255u];
    return entry < m.pattern_count && !(s.st3_orders && entry == ST3_ORDER_SKIP);
}

// The song has ended or reached a row it played before: another pass, the fade-out, or
// the end.
bool next_pass(State& s) {
    s.visited.reset();
    s.loop_visits.fill(0);
    s.loop_visit_count = 0;
    if (s.config.forever) return true;
    if (s.passes_left > 1) {
        --s.passes_left;
        return true;
    }
    if (s.fading) return true;  // the fade ends the song, however often it repeats meanwhile
    if (s.config.fade_seconds > 0) {
        s.fading = true;
        s.fade_total = static_cast<std::uint64_t>(s.config.fade_seconds * s.config.rate);
        s.fade_ticks = s.fade_total;
        return s.fade_total != 0;
    }
    s.ended = true;
    return false;
}

// Record the row about to play with the loop state; true when it was played before.
bool visit(State& s) {
    const std::size_t key = std::size_t{s.order} * 256 + s.row;
    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over the counters
    bool looping = false;
    for (unsigned c = 0; c < s.channel_count; ++c) {
        hash = (hash ^ s.channels[c].loop_count) * 0x100000001B3ull;
        looping = looping || s.channels[c].loop_count != 0;
    }
    if (!looping) {
        const bool seen = s.visited.test(key);
        s.visited.set(key);
        return seen;
    }
    // Open addressing; the top bit marks a used slot, so an entry is never 0. The table
    // is filled to three quarters at most, so a probe meets a free slot within a few
    // steps: a song of endless loop states costs no more a row once it is full.
    const std::uint64_t entry = (hash << 16 | key) | 1ull << 63;
    const std::size_t slots = s.loop_visits.size();
    for (std::size_t i = (hash ^ key) % slots, probe = 0; probe < slots; i = (i + 1) % slots, ++probe) {
        if (s.loop_visits[i] == entry) return true;
        if (s.loop_visits[i] == 0) {
            if (s.loop_visit_count < slots / 4 * 3) {
                s.loop_visits[i] = entry;
                ++s.loop_visit_count;
            }
            return false;
        }
    }
    return false;
}

bool begin_row(State& s) {
    // An order naming no pattern is passed over.
    unsigned guard = 0;
    while (!pattern_exists(s, s.order)) {
        s.row = 0;
        if (++s.order >= s.song_length) {
            s.order = 0;
            s.wrapped = true;
        }
        if (++guard > s.song_length) {
            s.ended = true;
            return false;
        }
    }
    if (s.row > last_row_of(s, s.order)) s.row = 0;
    if (s.wrapped || visit(s)) {
        s.wrapped = false;
        if (!next_pass(s)) return false;
        ++s.passes_begun;  // wraps; only a change is looked for
        s.pass_seconds = 0;
        (void)visit(s);
    }
    s.pattern = s.module->positions[s.order];
    for (unsigned c = 0; c < s.channel_count; ++c) read_cell(s.channels[c].cursor, track_of(s, s.pattern, c), s.row, s.channels[c].cell);
    ++s.rows_played;
    s.row_open = true;
    s.tick = 0;
    s.repetition = 0;
    s.row_delay = 0;
    s.delay_seen = false;
    s.position_jump = false;
    s.jump_order = -1;
    s.break_row = 0;
    s.loop_jump = -1;
    return true;
}

void end_row(State& s) {
    const unsigned last = last_row_of(s, s.order);
    unsigned next_row = s.row + 1;
    unsigned next_order = s.order;
    if (s.loop_jump >= 0) next_row = static_cast<unsigned>(s.loop_jump);
    // ProTracker takes a loop jump on a row with a break or jump and then leaves for row
    // 0 of the next order; the multichannel trackers finish the loop first and take the
    // break or jump only on the pass that leaves the loop.
    if (s.loop_jump >= 0 && !s.strict) {
        s.row = next_row;
        s.row_open = false;
        return;
    }
    if (s.position_jump || next_row > last) {
        if (!s.position_jump || s.loop_jump >= 0) {
            next_row = 0;  // a loop jump clears the break's row
        } else {
            next_row = s.break_row;
            // ProTracker takes the break's target before a row delay ends: the row after it plays.
            if (!s.st3 && s.delay_seen) ++next_row;
        }
        next_order = s.jump_order >= 0 ? static_cast<unsigned>(s.jump_order) : s.order + 1;
        if (next_order >= s.song_length) {
            if (s.jump_order < 0) s.wrapped = true;
            next_order = 0;
        }
        if (next_row > last_row_of(s, next_order)) next_row = 0;
    }
    s.order = next_order;
    s.row = next_row;
    s.row_open = false;
}

// MOD files come from many trackers, and some timed their rows by the vertical blank,
// where F20 and above are speeds too. A MOD that would play for more than ten minutes
// with them as tempos, and less with them as speeds, is taken as such a file.
constexpr double VBLANK_GUESS_SECONDS = 600;
// The walks stop there: a vertical-blank song plays for minutes, and a song that runs
// longer either way, or never ends, is taken as it stands.
constexpr double VBLANK_GUESS_LIMIT = 30 * 60;

// Scream Tracker plays its order list past a "+++" entry, which it passes over, up to
// the first "---" entry, where the song ends. The S3M reader counts the song only to
// the first marker of either kind, and the rest of the list stays in positions; behind
// the list the table holds zeros, which name pattern 0, so only a "---" ends a longer
// song. A list that ended at "---", or has none behind its "+++", keeps its song_length.
unsigned st3_order_list_length(const Module& m, unsigned song_length) {
    if (song_length >= sizeof m.positions || m.positions[song_length] != ST3_ORDER_SKIP) return song_length;
    for (unsigned i = song_length + 1; i < sizeof m.positions; ++i)
        if (m.positions[i] == ST3_ORDER_END) return i;
    return song_length;
}

double walk_seconds(State& s, double limit) {
    s.mixing = false;
    while (!s.ended && s.pass_seconds < limit) (void)engine_tick(s);
    return s.pass_seconds;
}

void guess_vblank(State& s, const Module& m) {
    if (!play_rules_for(m.mod_type).may_be_vblank) return;
    std::unique_ptr<State> walk{new (std::nothrow) State{}};
    PlayerConfig config;
    if (!walk || !engine_open(*walk, m, config, s.source, false)) return;
    const double cia = walk_seconds(*walk, VBLANK_GUESS_LIMIT);
    if (cia <= VBLANK_GUESS_SECONDS) return;
    if (!engine_open(*walk, m, config, s.source, false)) return;
    walk->vblank = true;
    if (walk_seconds(*walk, cia) < cia) s.vblank = true;
}

}  // namespace

unsigned engine_last_row(const State& s, unsigned order) { return last_row_of(s, order); }

void engine_resolve(const State& s, unsigned& order, unsigned& row) {
    for (unsigned guard = 0; !pattern_exists(s, order) && guard <= s.song_length; ++guard) {
        row = 0;
        order = order + 1 >= s.song_length ? 0 : order + 1;
    }
    if (row > last_row_of(s, order)) row = 0;
}

int engine_open(State& s, const Module& m, const PlayerConfig& config, const FrameSource& source, bool guess_timing) {
    s = State{};
    s.module = &m;
    s.config = config;
    s.source = source;
    s.channel_volume.fill(1.0);
    const PlayRules rules = play_rules_for(m.mod_type);
    s.st3 = rules.effects == EffectRules::SCREAM_TRACKER_3;
    s.channel_count = std::min<unsigned>(m.channel_count, PLAYER_CHANNELS);
    s.song_level = song_level_of(rules.channel_level, s.channel_count);
    s.output_gain = output_gain_of(s.song_level, config.gain_db);
    s.song_length = std::min<unsigned>(m.song_length, 256);
    if (s.st3) {
        const unsigned whole_list = st3_order_list_length(m, s.song_length);
        s.st3_orders = whole_list != s.song_length;
        s.song_length = whole_list;
    }
    s.sample_count = m.samples != nullptr ? m.sample_count : 0;
    s.samples.reset(new (std::nothrow) SampleData[s.sample_count == 0 ? 1 : s.sample_count]);
    if (!s.samples) return 0;
    for (unsigned i = 0; i < s.sample_count; ++i) {
        const SampleInfo& info = m.samples[i];
        SampleData& sd = s.samples[i];
        SampleFrames frames{nullptr, 0};
        if (!source.bank) {
            if (i < source.count && source.frames != nullptr) frames = source.frames[i];
        } else if (info.handle >= 0) {
            frames = banked_frames(info.handle);
        }
        sd.frames = frames.frames;
        sd.count = frames.frames != nullptr ? std::min(frames.count, info.length) : 0;
        if ((info.flags & SAMPLE_LOOP) != 0 && info.loop_start < info.loop_end) {
            sd.loop_start = std::min(info.loop_start, sd.count);
            sd.loop_end = std::min(info.loop_end, sd.count);
        }
        if (sd.loop_end <= sd.loop_start) sd.loop_start = sd.loop_end = 0;
        sd.rate = info.base_rate;
        sd.volume = std::min<std::uint8_t>(info.volume, PT_VOLUME_MAX);
        sd.tuned = false;
        sd.finetune = 0;
        for (std::uint8_t n = 0; n < 16; ++n) {
            if (finetune_rates[n] == info.base_rate) {
                sd.finetune = n;
                sd.tuned = true;
                break;
            }
        }
    }
    s.mtm = rules.speed == SpeedRule::RESET_OTHER;
    s.ult = rules.speed == SpeedRule::ULT;
    s.clock = rules.pc_clock ? PC_CLOCK : PAL_CLOCK;
    s.strict = rules.strict_limits && m.channel_count == 4 && notes_in_amiga_range(m);
    // A fraction of a millisecond up, about one down: short enough to keep attacks
    // sharp, long enough not to click.
    s.rise_frames = std::max<std::uint32_t>(1, config.rate * 363 / 1000000);
    s.fall_frames = std::max<std::uint32_t>(1, config.rate * 952 / 1000000);
    s.passes_left = config.loops;
    if (guess_timing) guess_vblank(s, m);
    unsigned speed = m.initial_speed == 0 || m.initial_speed == 255 ? 6 : m.initial_speed;
    // A format that stores no tempo has one written in; its songs that start there play at
    // the tempo the tracker timed them with.
    unsigned tempo = m.initial_tempo;
    if (rules.stored_tempo != 0 && tempo == rules.stored_tempo) tempo = rules.played_tempo;
    if (tempo < (s.st3 ? 33u : 32u)) tempo = 125;
    engine_restart(s, 0, 0, speed, tempo);
    return 1;
}

void engine_restart(State& s, unsigned order, unsigned row, unsigned speed, unsigned tempo) {
    const Module& m = *s.module;
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        ch = Channel{};
        const int separation = s.config.separation;
        ch.pan = static_cast<std::uint8_t>(128 + (static_cast<int>(m.panning[c]) - 128) * separation / 100);
    }
    s.order = order;
    s.row = row;
    s.tick = 0;
    s.repetition = 0;
    s.row_delay = 0;
    s.row_open = false;
    s.wrapped = false;
    s.ended = s.song_length == 0;
    s.end_ramped = false;
    s.speed = speed;
    s.tempo = tempo;
    s.pending_tempo = 0;
    s.visited.reset();
    s.loop_visits.fill(0);
    s.loop_visit_count = 0;
    s.tick_remainder = 0;
    s.remainder_tempo = 0;
    s.frames_left = 0;
    s.pass_seconds = 0;
    // Until its first tick plays, the position is the row the song goes on from.
    const unsigned pattern = order < s.song_length ? m.positions[order] : 0;
    s.played = {order, pattern, row, 0, speed, tempo, 0, 0};
}

std::uint64_t engine_tick(State& s) {
    if (s.ended) return 0;
    if (!s.row_open && !begin_row(s)) return 0;
    if (s.pending_tempo != 0) {
        s.tempo = s.pending_tempo;
        s.pending_tempo = 0;
    }
    const unsigned tick = s.tick;
    if (tick == 0 && s.repetition == 0) {
        if (s.st3) st3_first_tick(s);
        else pt_first_tick(s);
    } else if (!s.mixing) {
        // The later ticks' effects move pitches, volumes and voices only: the song's
        // flow (speed, tempo, row delay, jumps, breaks and loops) is all decided on a
        // row's first tick, so a walk that only counts time passes them over.
    } else if (s.st3) {
        st3_other_tick(s, tick);
    } else {
        pt_other_tick(s, tick);
    }
    s.played = {s.order, s.pattern, s.row, s.repetition * s.speed + tick, s.speed, s.tempo, 0, 0};

    // A tick lasts 2.5 / tempo seconds, 5 * rate / (2 * tempo) frames. The remainder is
    // carried exactly, in units of 1 / (2 * tempo) frames, so that 33 ticks at tempo 33
    // last 2.5 seconds to the frame; a new tempo rescales it to its own units.
    if (s.remainder_tempo != s.tempo) {
        if (s.remainder_tempo != 0)
            s.tick_remainder = (s.tick_remainder * s.tempo + s.remainder_tempo / 2) / s.remainder_tempo;
        s.remainder_tempo = s.tempo;
    }
    const std::uint64_t due = s.tick_remainder + std::uint64_t{s.config.rate} * 5;
    const std::uint64_t frames = due / (2 * std::uint64_t{s.tempo});
    s.tick_remainder = due % (2 * std::uint64_t{s.tempo});
    s.pass_seconds += 2.5 / s.tempo;

    double fade = 1.0;
    if (s.fading) {
        fade = static_cast<double>(s.fade_ticks) / static_cast<double>(s.fade_total);
        s.fade_ticks = s.fade_ticks > frames ? s.fade_ticks - frames : 0;
        if (s.fade_ticks == 0) s.ended = true;
    }
    if (s.mixing)
        for (unsigned c = 0; c < s.channel_count; ++c)
            update_voice(s, s.channels[c], s.muted[c] ? 0.0 : fade * s.channel_volume[c]);

    if (++s.tick >= s.speed) {
        s.tick = 0;
        if (s.repetition < s.row_delay) ++s.repetition;
        else end_row(s);
    }
    return frames;
}

}  // namespace ruzizi
