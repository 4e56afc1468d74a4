// The song engine. ProTracker rules for every module but those from Scream Tracker 3,
// which get that tracker's rules where the two differ: effect memory, vibrato depth,
// pitch units and limits, how rows and breaks are read.
#include "player/engine.h"
#include "readers/readers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "player/tables.h"
#include "track/track.h"

namespace ruzizi {
namespace {

using State = Player::State;

constexpr std::int32_t PT_STRICT_LOW = 113;   // ProTracker's slides stop at B-3 ...
constexpr std::int32_t PT_STRICT_HIGH = 856;  // ... and at C-1
constexpr std::int32_t PT_WIDE_LOW = 14;      // multichannel trackers reach further
constexpr std::int32_t PT_WIDE_HIGH = 3424;
constexpr std::int32_t ST3_PERIOD_MAX = 32767;
constexpr std::int32_t ST3_OUTPUT_MIN = 64;
constexpr int PT_VOLUME_MAX = 64;
constexpr int ST3_VOLUME_MAX = 63;
constexpr unsigned ST3_NOTE_LIMIT = 96;  // octaves 8 and 9 lie past Scream Tracker's table
constexpr unsigned STREAM_NOTE_LIMIT = 120;
constexpr std::uint8_t ST3_ORDER_SKIP = 254;  // "+++" in Scream Tracker's order list
constexpr std::uint8_t ST3_ORDER_END = 255;   // "---"

// --- Pitch -----------------------------------------------------------------------------

// Period of a note for a finetune nibble; outside ProTracker's three octaves, the octave
// below its first one (twice its periods) shifted by the octave.
std::int32_t pt_period(int note, unsigned finetune) {
    if (note < 0 || note >= static_cast<int>(STREAM_NOTE_LIMIT)) return 0;
    const std::size_t row = (finetune & 15u) * PT_ROW;
    if (note >= 36 && note <= 71) return pt_periods[row + static_cast<std::size_t>(note - 36)];
    const std::int32_t base = 2 * pt_periods[row + static_cast<std::size_t>(note % 12)];
    const int shift = note / 12 - 2;
    return shift >= 0 ? base >> shift : base << -shift;
}

std::int32_t st3_period(int note, std::uint16_t rate) {
    if (note < 0 || note >= static_cast<int>(ST3_NOTE_LIMIT)) return 0;
    const std::uint64_t c2 = rate == 0 ? 8363 : rate;
    const std::uint64_t octave_period = std::uint64_t{st3_periods[static_cast<std::size_t>(note % 12)]} >> (note / 12);
    return static_cast<std::int32_t>(std::min<std::uint64_t>(octave_period * 8363 / c2, ST3_PERIOD_MAX));
}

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

// --- Voices ------------------------------------------------------------------------------

// Start the channel's sample at `start`; the previous note fades out on the tail voice.
void voice_start(State& s, Channel& ch, std::uint32_t start, std::uint32_t first_end) {
    Voice& v = ch.voice;
    if (v.active && (v.gain[0] != 0 || v.gain[1] != 0)) {
        ch.tail = v;
        voice_set_gain(s, ch.tail, 0, 0);
    }
    ++ch.starts;
    v.active = false;
    v.held = false;
    v.gain[0] = v.gain[1] = v.target[0] = v.target[1] = 0;
    v.ramp_left = 0;
    ch.voice_sample = ch.sample;
    if (ch.sample < 0) return;
    const SampleData& sd = s.samples[static_cast<std::size_t>(ch.sample)];
    v.data = sd.frames;
    v.pos = std::uint64_t{start} << 32;
    v.end = std::min(first_end, sd.count);
    v.next_data = sd.frames;
    v.next_start = sd.loop_start;
    v.next_end = sd.loop_end;
    v.active = sd.count != 0;
}

// ProTracker refreshes every voice's next-loop registers from its channel's sample at
// the start of each row, so an instrument number alone changes what follows the pass.
void pt_refresh_loops(State& s) {
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        Voice& v = ch.voice;
        if (v.data == nullptr) continue;  // never started
        if (ch.sample < 0) {
            v.next_data = nullptr;
            v.next_start = v.next_end = 0;
            continue;
        }
        const SampleData& sd = s.samples[static_cast<std::size_t>(ch.sample)];
        v.next_data = sd.frames;
        v.next_start = sd.loop_start;
        v.next_end = sd.loop_end;
        if (v.held && sd.looped()) {
            ch.voice_sample = ch.sample;
            v.data = sd.frames;
            v.pos = std::uint64_t{sd.loop_start} << 32;
            v.end = sd.loop_end;
            v.active = true;
            v.held = false;
        }
    }
}

// Scream Tracker stops a channel whose own period reached 0. It tests the period it
// plays, vibrato included, as an unsigned 16-bit word: one that a vibrato drove below 0
// counts as above the cap and plays at the cap; 0 stops the voice for as long as it
// lasts; a small one is floored.
double st3_frequency(const Channel& ch) {
    if (ch.period <= 0) return 0;
    const std::int32_t period = ch.out_period < 0 || ch.out_period > ST3_PERIOD_MAX ? ST3_PERIOD_MAX : ch.out_period;
    return period == 0 ? 0 : ST3_CLOCK / std::max(period, ST3_OUTPUT_MIN);
}

double channel_frequency(const State& s, const Channel& ch) {
    if (ch.voice_sample < 0 || (!ch.voice.active && !ch.voice.held)) return 0;
    if (s.st3) return st3_frequency(ch);
    if (ch.out_period <= 0) return 0;
    const std::int32_t period = std::max(ch.out_period, s.strict ? PT_STRICT_LOW : PT_WIDE_LOW);
    const SampleData& sd = s.samples[static_cast<std::size_t>(ch.voice_sample)];
    const double scale = sd.tuned ? 1.0 : sd.rate / 8363.0;
    return s.clock / period * scale;
}

void update_voice(State& s, Channel& ch, double fade) {
    const int volume = std::clamp(ch.out_volume, 0, PT_VOLUME_MAX);
    // A voice falling silent keeps its pitch through the fall: a new one would be heard
    // only as a blip, where two channels that cancel each other part.
    const bool falling = volume == 0 && ch.voice.active && (ch.voice.gain[0] != 0 || ch.voice.gain[1] != 0);
    if (!falling) {
        const double frequency = channel_frequency(s, ch);
        const double step = frequency / s.config.rate * 4294967296.0;
        ch.voice.step = step > 0 && step < 1e18 ? static_cast<std::uint64_t>(step) : 0;
        // The Amiga takes period 0 as 65536: the sample all but stops on the frame it
        // was at, which goes on sounding.
        ch.voice.frozen = !s.st3 && ch.out_period <= 0;
    }
    const double master = std::min(1.0, 1.0 / std::sqrt(static_cast<double>(s.channel_count)));
    const double gain = GAIN_ONE * (volume / 64.0) * master * fade;
    std::int32_t left, right;
    if (s.config.stereo) {
        left = static_cast<std::int32_t>(gain * (255 - ch.pan) / 255.0);
        right = static_cast<std::int32_t>(gain * ch.pan / 255.0);
    } else {
        left = right = static_cast<std::int32_t>(gain / 2);
    }
    if (!ch.voice.active) {
        // A silent voice takes its gain at once, so a restart by a loop swap ramps from it.
        ch.voice.gain[0] = ch.voice.target[0] = left;
        ch.voice.gain[1] = ch.voice.target[1] = right;
        ch.voice.ramp_left = 0;
        return;
    }
    voice_set_gain(s, ch.voice, left, right);
}

// --- Shared effect pieces ---------------------------------------------------------------

int waveform(unsigned wave, std::uint8_t pos, std::uint8_t ramp_pos) {
    const unsigned index = (pos >> 2) & 31u;
    switch (wave & 3u) {
    case 0: return half_sine[index];
    case 1: return (ramp_pos & 0x80) != 0 ? 255 - static_cast<int>(index) * 8 : static_cast<int>(index) * 8;
    default: return 255;
    }
}

// --- ProTracker rules --------------------------------------------------------------------

std::int32_t pt_low(const State& s) { return s.strict ? PT_STRICT_LOW : PT_WIDE_LOW; }
std::int32_t pt_high(const State& s) { return s.strict ? PT_STRICT_HIGH : PT_WIDE_HIGH; }

void pt_slide_period(const State& s, Channel& ch, int by) {
    ch.period = by < 0 ? std::max(ch.period + by, pt_low(s)) : std::min(ch.period + by, pt_high(s));
    ch.out_period = ch.period;
}

void pt_instrument(State& s, Channel& ch, int number) {
    if (number < 0 || static_cast<unsigned>(number) >= s.sample_count || s.samples[static_cast<std::size_t>(number)].count == 0) {
        ch.sample = -1;
        return;
    }
    const SampleData& sd = s.samples[static_cast<std::size_t>(number)];
    ch.sample = number;
    ch.finetune = sd.finetune;
    ch.volume = sd.volume;
    ch.start = 0;
    // A loop from frame 0 lets ProTracker's first pass play the whole sample.
    ch.first_end = sd.looped() && (sd.loop_start > 0 || !s.strict) ? sd.loop_end : sd.count;
}

void pt_offset(State& s, Channel& ch, std::uint8_t param) {
    if (param != 0) ch.offset_memory = param;
    const std::uint32_t offset = std::uint32_t{ch.offset_memory} * 256;
    if (ch.start + offset < ch.first_end) {
        ch.start += offset;
    } else if (s.strict) {
        ch.first_end = std::min(ch.start + 2, ch.first_end);
    } else {
        ch.start = ch.first_end;
    }
}

void pt_trigger(State& s, Channel& ch) {
    if ((ch.vibrato_wave & 4) == 0) ch.vibrato_pos = 0;
    if ((ch.tremolo_wave & 4) == 0) ch.tremolo_pos = 0;
    voice_start(s, ch, ch.start, ch.first_end);
}

void pt_volume_slide(Channel& ch, std::uint8_t param) {
    if ((param >> 4) != 0) ch.volume = std::min(ch.volume + (param >> 4), PT_VOLUME_MAX);
    else ch.volume = std::max(ch.volume - (param & 15), 0);
    ch.out_volume = ch.volume;
}

// Glissando: the first note of the channel's finetune at or above the period's pitch.
std::int32_t pt_round_to_note(const Channel& ch, std::int32_t period) {
    for (int note = 0; note < static_cast<int>(STREAM_NOTE_LIMIT); ++note) {
        const std::int32_t p = pt_period(note, ch.finetune);
        if (p <= period) return p;
    }
    return period;
}

void pt_tone_porta(Channel& ch, std::uint8_t param) {
    if (param != 0) ch.porta_speed = param;
    if (ch.porta_target == 0) return;
    if (ch.period < ch.porta_target) {
        ch.period += ch.porta_speed;
        if (ch.period >= ch.porta_target) {
            ch.period = ch.porta_target;
            ch.porta_target = 0;
        }
    } else {
        ch.period -= ch.porta_speed;
        if (ch.period <= ch.porta_target) {
            ch.period = ch.porta_target;
            ch.porta_target = 0;
        }
    }
    ch.out_period = ch.glissando ? pt_round_to_note(ch, ch.period) : ch.period;
}

void pt_vibrato(Channel& ch, std::uint8_t param) {
    if ((param >> 4) != 0) ch.vibrato_speed = param >> 4;
    if ((param & 15) != 0) ch.vibrato_depth = param & 15;
    const int delta = waveform(ch.vibrato_wave, ch.vibrato_pos, ch.vibrato_pos) * ch.vibrato_depth >> 7;
    ch.out_period = (ch.vibrato_pos & 0x80) == 0 ? ch.period + delta : ch.period - delta;
    ch.vibrato_pos = static_cast<std::uint8_t>(ch.vibrato_pos + 4 * ch.vibrato_speed);  // wraps with the wave
}

void pt_tremolo(Channel& ch, std::uint8_t param) {
    if ((param >> 4) != 0) ch.tremolo_speed = param >> 4;
    if ((param & 15) != 0) ch.tremolo_depth = param & 15;
    // ProTracker's ramp looks at the vibrato's position for its half.
    const int delta = waveform(ch.tremolo_wave, ch.tremolo_pos, ch.vibrato_pos) * ch.tremolo_depth >> 6;
    const int volume = (ch.tremolo_pos & 0x80) == 0 ? ch.volume + delta : ch.volume - delta;
    ch.out_volume = std::clamp(volume, 0, PT_VOLUME_MAX);
    ch.tremolo_pos = static_cast<std::uint8_t>(ch.tremolo_pos + 4 * ch.tremolo_speed);
}

// Arpeggio walks the finetune row from the first period at or below the channel's: past
// B-3 ProTracker reads the row's terminating 0 and then the next row, and the strict
// rules keep that; otherwise the steps are semitones over the whole note range.
std::int32_t pt_arpeggio_period(const State& s, const Channel& ch, unsigned semitones) {
    if (semitones == 0) return ch.period;
    if (s.strict) {
        const std::size_t row = (ch.finetune & 15u) * PT_ROW;
        std::size_t i = 0;
        while (i < PT_ROW - 1 && pt_periods[row + i] > ch.period) ++i;
        return pt_periods[row + i + semitones];
    }
    for (int note = 0; note < static_cast<int>(STREAM_NOTE_LIMIT); ++note) {
        if (pt_period(note, ch.finetune) <= ch.period) return pt_period(note + static_cast<int>(semitones), ch.finetune);
    }
    return ch.period;
}

void pt_retrigger(State& s, Channel& ch) { voice_start(s, ch, ch.start, ch.first_end); }

void pt_fine_effects(State& s, Channel& ch, std::uint8_t param) {
    const int y = param & 15;
    switch (param >> 4) {
    case 0x1: pt_slide_period(s, ch, -y); break;
    case 0x2: pt_slide_period(s, ch, y); break;
    case 0xA: ch.volume = std::min(ch.volume + y, PT_VOLUME_MAX); break;
    case 0xB: ch.volume = std::max(ch.volume - y, 0); break;
    default: break;
    }
    ch.out_volume = ch.volume;
}

void pt_extended_first(State& s, Channel& ch, unsigned row, std::uint8_t param, bool has_note) {
    const std::uint8_t y = param & 15;
    switch (param >> 4) {
    case 0x1: case 0x2: case 0xA: case 0xB: pt_fine_effects(s, ch, param); break;
    case 0x3: ch.glissando = y != 0; break;
    case 0x4: ch.vibrato_wave = y; break;
    case 0x5: ch.finetune = y; break;
    case 0x6:
        if (y == 0) {
            ch.loop_row = static_cast<std::uint8_t>(row);
        } else if (ch.loop_count == 0) {
            ch.loop_count = y;
            s.loop_jump = ch.loop_row;
        } else if (--ch.loop_count != 0) {
            s.loop_jump = ch.loop_row;
        }
        break;
    case 0x7: ch.tremolo_wave = y; break;
    case 0x9:
        if (y != 0 && !has_note) pt_retrigger(s, ch);
        break;
    case 0xC:
        if (y == 0) ch.volume = ch.out_volume = 0;
        break;
    case 0xE:
        if (s.repetition == 0) {
            s.row_delay = y;
            s.delay_seen = y != 0;
        }
        break;
    default: break;  // E0 filter, E8, EF funk: nothing a mixer reproduces
    }
}

// UltraTracker's F: 00 restores speed 6 and tempo 125, up to 2F sets the speed, from 30
// the tempo. A cell's two effect columns set one of the two: a tempo beside a speed is
// passed over, as the reference player has it.
void ult_speed(State& s, const Cell& cell, std::uint8_t param) {
    if (param == 0) {
        s.speed = 6;
        s.tempo = 125;
    } else if (param < 0x30) {
        s.speed = param;
    } else {
        for (unsigned i = 0; i < cell.effect_count; ++i)
            if (cell.effects[i].op == OP_EFFECT_F && cell.effects[i].param != 0 && cell.effects[i].param < 0x30) return;
        s.tempo = param;
    }
}

void pt_first_tick(State& s) {
    bool speed_set = false;
    bool tempo_set = false;
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        const Cell& cell = ch.cell;
        // A row without effect plays the stored period: a vibrato's or arpeggio's pitch
        // ends with its row, and a note delayed past the row's end sounds at its pitch.
        if (ch.previous_empty || cell.effect_count == 0) ch.out_period = ch.period;
        if (cell.instrument >= 0) pt_instrument(s, ch, cell.instrument);
        ch.out_volume = ch.volume;
        const bool has_note = cell.note >= 0 && pt_period(cell.note, 0) > 0;
        const Effect* offset = cell.find(OP_EFFECT_9);
        if (has_note) {
            for (unsigned i = 0; i < cell.effect_count; ++i) {
                const Effect& e = cell.effects[i];
                if (e.op == OP_EFFECT_E && (e.param >> 4) == 0x5) ch.finetune = e.param & 15;
            }
            const std::int32_t period = pt_period(cell.note, ch.finetune);
            if (cell.find(OP_EFFECT_3) != nullptr || cell.find(OP_EFFECT_5) != nullptr) {
                ch.porta_target = period == ch.period ? 0 : period;
            } else {
                bool delayed = false;
                for (unsigned i = 0; i < cell.effect_count; ++i) {
                    const Effect& e = cell.effects[i];
                    if (e.op == OP_EFFECT_E && (e.param >> 4) == 0xD && (e.param & 15) != 0) delayed = true;
                }
                ch.note = cell.note;
                ch.period = period;
                if (!s.strict) ch.start = 0;
                if (offset != nullptr) pt_offset(s, ch, offset->param);
                if (!delayed) {
                    ch.out_period = period;
                    pt_trigger(s, ch);
                }
            }
        }
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            const Effect& e = cell.effects[i];
            switch (e.op) {
            case OP_EFFECT_9:
                // ProTracker runs the effect once more after the trigger: the offset adds up.
                if (s.strict) pt_offset(s, ch, e.param);
                ch.out_period = ch.period;
                break;
            case OP_EFFECT_B:
                s.jump_order = e.param;
                s.break_row = 0;
                s.position_jump = true;
                ch.out_period = ch.period;
                break;
            case OP_EFFECT_C:
                ch.volume = ch.out_volume = std::min<int>(e.param, PT_VOLUME_MAX);
                ch.out_period = ch.period;
                break;
            case OP_EFFECT_D: {
                const unsigned target = (e.param >> 4) * 10u + (e.param & 15u);
                s.break_row = target > 63 ? 0 : target;
                s.position_jump = true;
                ch.out_period = ch.period;
                break;
            }
            case OP_EFFECT_E: pt_extended_first(s, ch, s.row, e.param, has_note); break;
            case OP_EFFECT_F:
                if (s.ult) {
                    ult_speed(s, cell, e.param);
                    ch.out_period = ch.period;
                    break;
                }
                if (e.param == 0) break;
                if (e.param < 32 || s.vblank) {
                    s.speed = e.param;
                    speed_set = true;
                } else if (s.strict) {
                    s.pending_tempo = e.param;  // the timer takes the value one tick later
                    tempo_set = true;
                } else {
                    s.tempo = e.param;
                    tempo_set = true;
                }
                ch.out_period = ch.period;
                break;
            default: ch.out_period = ch.period; break;
            }
        }
        ch.previous_empty = cell.note < 0 && cell.effect_count == 0;
    }
    if (s.mtm && speed_set != tempo_set) {
        if (speed_set) s.tempo = 125;
        else s.speed = 6;
    }
    pt_refresh_loops(s);
}

void pt_other_tick(State& s, unsigned tick) {
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        const Cell& cell = ch.cell;
        ch.out_volume = ch.volume;
        const bool has_note = cell.note >= 0;
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            const Effect& e = cell.effects[i];
            const std::uint8_t p = e.param;
            switch (e.op) {
            case OP_EFFECT_0: {
                const unsigned phase = tick % 3;
                ch.out_period = pt_arpeggio_period(s, ch, phase == 0 ? 0u : phase == 1 ? p >> 4 : p & 15u);
                break;
            }
            case OP_EFFECT_1: pt_slide_period(s, ch, -static_cast<int>(p)); break;
            case OP_EFFECT_2: pt_slide_period(s, ch, p); break;
            case OP_EFFECT_3: pt_tone_porta(ch, p); break;
            case OP_EFFECT_4: pt_vibrato(ch, p); break;
            case OP_EFFECT_5:
                pt_tone_porta(ch, 0);
                pt_volume_slide(ch, p);
                break;
            case OP_EFFECT_6:
                pt_vibrato(ch, 0);
                pt_volume_slide(ch, p);
                break;
            case OP_EFFECT_7:
                ch.out_period = ch.period;
                pt_tremolo(ch, p);
                break;
            case OP_EFFECT_A:
                ch.out_period = ch.period;
                pt_volume_slide(ch, p);
                break;
            case OP_EFFECT_E: {
                const unsigned y = p & 15u;
                const unsigned x = p >> 4;
                if (tick == 0) {
                    // A repeated row's first tick runs the fine effects again.
                    if (x == 0x1 || x == 0x2 || x == 0xA || x == 0xB) pt_fine_effects(s, ch, p);
                }
                if (x == 0x9 && y != 0 && tick % y == 0 && !(tick == 0 && has_note)) pt_retrigger(s, ch);
                if (x == 0xC && tick == y) ch.volume = ch.out_volume = 0;
                if (x == 0xD && tick == y && y != 0 && has_note) {
                    ch.out_period = ch.period;
                    pt_trigger(s, ch);
                }
                break;
            }
            default: ch.out_period = ch.period; break;
            }
        }
    }
}

// --- Scream Tracker 3 rules ---------------------------------------------------------------

bool st3_uses_shared_memory(std::uint8_t op) {
    return op == OP_S3M_D || op == OP_S3M_E || op == OP_S3M_F || op == OP_EFFECT_0 || op == OP_EFFECT_5 ||
           op == OP_EFFECT_6;
}

void st3_volume_slide(Channel& ch, std::uint8_t param, bool first_tick) {
    const int x = param >> 4;
    const int y = param & 15;
    int by = 0;
    if (x == 0 && y == 15) by = -15;
    else if (x == 15 && y == 0) by = 15;
    else if (y == 15) by = first_tick ? x : 0;
    else if (x == 15) by = first_tick ? -y : 0;
    else if (first_tick) by = 0;
    else if (y == 0) by = x;
    else by = -y;
    ch.volume = std::clamp(ch.volume + by, 0, ST3_VOLUME_MAX);
    ch.out_volume = ch.volume;
}

// A slide starts from the pitch heard, so it makes an arpeggio's or a vibrato's last
// pitch permanent.
void st3_slide_period(Channel& ch, int by) {
    if (ch.period == 0) return;  // nothing to slide until a new note
    if (ch.out_period != 0) ch.period = ch.out_period;
    ch.period = std::clamp(ch.period + by, 0, ST3_PERIOD_MAX);
    ch.out_period = ch.period;
}

// E slides down (period up), F up; fine forms on the first tick, normal ones after it.
void st3_porta(Channel& ch, std::uint8_t param, bool first_tick, int direction) {
    if (param >= 0xF0) {
        if (first_tick) st3_slide_period(ch, direction * 4 * (param & 15));
    } else if (param >= 0xE0) {
        if (first_tick) st3_slide_period(ch, direction * (param & 15));
    } else if (!first_tick) {
        st3_slide_period(ch, direction * 4 * param);
    }
}

void st3_tone_porta(Channel& ch) {
    if (ch.porta_target == 0) return;
    if (ch.period == 0) {
        ch.period = ch.porta_target;
    } else {
        const int speed = 4 * ch.porta_speed;
        if (ch.period < ch.porta_target) ch.period = std::min(ch.period + speed, ch.porta_target);
        else ch.period = std::max(ch.period - speed, ch.porta_target);
    }
    ch.out_period = ch.period;
}

int st3_wave(std::uint8_t pos) {
    const unsigned index = (pos >> 2) & 63u;
    return index < 32 ? half_sine[index] : -static_cast<int>(half_sine[index - 32]);
}

void st3_vibrato(Channel& ch) {
    if (ch.period == 0) return;
    ch.out_period = ch.period + (st3_wave(ch.vibrato_pos) * ch.vibrato_depth >> 5);
    ch.vibrato_pos = static_cast<std::uint8_t>(ch.vibrato_pos + 4 * ch.vibrato_speed);  // wraps with the wave
}

// Tremolo swings around the volume that the instrument or the volume column set, which
// volume slides leave alone, and leaves the channel at the volume it reached.
void st3_tremolo(Channel& ch) {
    if (ch.base_volume == 0) return;
    ch.volume = std::clamp(ch.base_volume + (st3_wave(ch.vibrato_pos) * ch.tremolo_depth >> 7), 0, ST3_VOLUME_MAX);
    ch.out_volume = ch.volume;
    ch.vibrato_pos = static_cast<std::uint8_t>(ch.vibrato_pos + 4 * ch.tremolo_speed);
}

// H keeps its own memory: 00 repeats it, a zero speed keeps the speed, a zero depth is 0.
void st3_vibrato_memory(Channel& ch, std::uint8_t param) {
    if (param == 0) return;
    if ((param >> 4) != 0) ch.vibrato_speed = param >> 4;
    ch.vibrato_depth = param & 15;
}

void st3_arpeggio(Channel& ch, std::uint8_t param, unsigned tick) {
    const unsigned phase = tick % 3;
    const unsigned semitones = phase == 0 ? 0u : phase == 1 ? param >> 4 : param & 15u;
    const std::int32_t period = st3_period(ch.note + static_cast<int>(semitones), ch.rate);
    if (period != 0) ch.out_period = period;
}

// An offset past the end of a looped sample wraps into its loop.
void st3_trigger(State& s, Channel& ch) {
    ch.vibrato_pos = 0;
    if (ch.sample < 0) return;
    const SampleData& sd = s.samples[static_cast<std::size_t>(ch.sample)];
    std::uint32_t start = ch.offset;
    const std::uint32_t end = sd.looped() ? sd.loop_end : sd.count;
    if (start >= end) {
        if (!sd.looped()) {
            voice_start(s, ch, sd.count, sd.count);
            return;
        }
        start = sd.loop_start + (start - sd.loop_start) % (sd.loop_end - sd.loop_start);
    }
    voice_start(s, ch, start, end);
}

void st3_first_tick(State& s) {
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        Cell& cell = ch.cell;
        const Effect* command = nullptr;
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            Effect& e = cell.effects[i];
            if (e.op == OP_EFFECT_C) continue;  // the volume column is no command
            command = &e;
            if (e.param != 0) ch.shared_memory = e.param;
            else if (st3_uses_shared_memory(e.op)) e.param = ch.shared_memory;
        }
        int sample = ch.sample;
        if (cell.instrument >= 0 && static_cast<unsigned>(cell.instrument) < s.sample_count &&
            s.samples[static_cast<std::size_t>(cell.instrument)].count != 0) {
            const SampleData& sd = s.samples[static_cast<std::size_t>(cell.instrument)];
            sample = cell.instrument;
            ch.volume = ch.base_volume = std::min<int>(sd.volume, ST3_VOLUME_MAX);
            ch.rate = sd.rate;
            ch.offset = 0;
        }
        if (const Effect* o = cell.find(OP_EFFECT_9)) {
            if (o->param != 0) ch.offset_memory = o->param;
            ch.offset = std::uint32_t{ch.offset_memory} * 256;
        }
        if (cell.note >= 0 && cell.note < static_cast<int>(ST3_NOTE_LIMIT)) {
            const std::int32_t period = st3_period(cell.note, ch.rate);
            const bool porta = cell.find(OP_EFFECT_3) != nullptr || cell.find(OP_EFFECT_5) != nullptr;
            ch.porta_target = period;
            ch.note = cell.note;
            // A tone portamento slides the voice that sounds; one whose sample has ended
            // stays silent, unless the row names an instrument, which starts it afresh.
            if (!porta || ch.period == 0 || (!ch.voice.active && cell.instrument >= 0)) {
                ch.sample = sample;
                ch.period = ch.out_period = period;
                st3_trigger(s, ch);
            }
        }
        if (const Effect* v = cell.find(OP_EFFECT_C)) ch.volume = ch.base_volume = std::min<int>(v->param, ST3_VOLUME_MAX);
        ch.out_volume = ch.volume;

        if (command == nullptr || command->op == OP_S3M_D) ch.out_period = ch.period;
        else if (command->op != OP_EFFECT_4 && command->op != OP_EFFECT_6) ch.vibrato_pos = 0;
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            const Effect& e = cell.effects[i];
            switch (e.op) {
            case OP_EFFECT_F:
                if (e.param == 0) break;
                if (e.param <= 32) s.speed = e.param;
                else s.tempo = e.param;
                break;
            case OP_EFFECT_B:
                s.jump_order = e.param;
                s.position_jump = true;
                break;
            case OP_S3M_C: {
                const unsigned x = e.param >> 4;
                const unsigned y = e.param & 15u;
                if (x <= 9 && y <= 9) {
                    s.break_row = x * 10 + y;
                    s.position_jump = true;
                }
                break;
            }
            case OP_S3M_D: st3_volume_slide(ch, e.param, true); break;
            case OP_S3M_E: st3_porta(ch, e.param, true, 1); break;
            case OP_S3M_F: st3_porta(ch, e.param, true, -1); break;
            case OP_EFFECT_0: st3_arpeggio(ch, e.param, 0); break;
            case OP_EFFECT_3:
                if (e.param != 0) ch.porta_speed = e.param;
                break;
            case OP_EFFECT_4: st3_vibrato_memory(ch, e.param); break;
            case OP_EFFECT_6:
                // R takes both nibbles from the shared memory as they stand: a zero speed stays 0.
                ch.tremolo_speed = e.param >> 4;
                ch.tremolo_depth = e.param & 15;
                break;
            default: break;
            }
        }
    }
}

void st3_other_tick(State& s, unsigned tick) {
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        const Cell& cell = ch.cell;
        ch.out_volume = ch.volume;
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            const Effect& e = cell.effects[i];
            switch (e.op) {
            case OP_S3M_D: st3_volume_slide(ch, e.param, false); break;
            case OP_S3M_E: st3_porta(ch, e.param, false, 1); break;
            case OP_S3M_F: st3_porta(ch, e.param, false, -1); break;
            case OP_EFFECT_0: st3_arpeggio(ch, e.param, tick); break;
            case OP_EFFECT_3: st3_tone_porta(ch); break;
            case OP_EFFECT_4: st3_vibrato(ch); break;
            case OP_EFFECT_5:
                st3_volume_slide(ch, e.param, false);
                st3_tone_porta(ch);
                break;
            case OP_EFFECT_6: st3_tremolo(ch); break;
            default: break;
            }
        }
    }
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
    while (!s.ended && s.seconds < limit) (void)engine_tick(s);
    return s.seconds;
}

void guess_vblank(State& s, const Module& m) {
    if (!play_rules_for(m.mod_type).may_be_vblank) return;
    std::unique_ptr<State> walk{new (std::nothrow) State{}};
    PlayerConfig config;
    if (!walk || !engine_open(*walk, m, config, false)) return;
    const double cia = walk_seconds(*walk, VBLANK_GUESS_LIMIT);
    if (cia <= VBLANK_GUESS_SECONDS) return;
    if (!engine_open(*walk, m, config, false)) return;
    walk->vblank = true;
    if (walk_seconds(*walk, cia) < cia) s.vblank = true;
}

}  // namespace

int engine_open(State& s, const Module& m, const PlayerConfig& config, bool guess_timing) {
    s = State{};
    s.module = &m;
    s.config = config;
    const PlayRules rules = play_rules_for(m.mod_type);
    s.st3 = rules.effects == EffectRules::SCREAM_TRACKER_3;
    s.channel_count = std::min<unsigned>(m.channel_count, PLAYER_CHANNELS);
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
        const SampleFrames frames = info.handle >= 0 ? banked_frames(info.handle) : SampleFrames{nullptr, 0};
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
            if (pt_tune_rates[n] == info.base_rate) {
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
    unsigned tempo = m.initial_tempo;
    if (tempo < (s.st3 ? 33u : 32u)) tempo = 125;
    engine_restart(s, 0, speed, tempo);
    return 1;
}

void engine_restart(State& s, unsigned order, unsigned speed, unsigned tempo) {
    const Module& m = *s.module;
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        ch = Channel{};
        const int separation = s.config.separation;
        ch.pan = static_cast<std::uint8_t>(128 + (static_cast<int>(m.panning[c]) - 128) * separation / 100);
    }
    s.order = order;
    s.row = 0;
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
    } else if (s.st3) {
        st3_other_tick(s, tick);
    } else {
        pt_other_tick(s, tick);
    }
    s.played = {s.order, s.pattern, s.row, s.repetition * s.speed + tick, 0};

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
    s.seconds += 2.5 / s.tempo;

    double fade = 1.0;
    if (s.fading) {
        fade = static_cast<double>(s.fade_ticks) / static_cast<double>(s.fade_total);
        s.fade_ticks = s.fade_ticks > frames ? s.fade_ticks - frames : 0;
        if (s.fade_ticks == 0) s.ended = true;
    }
    if (s.mixing)
        for (unsigned c = 0; c < s.channel_count; ++c) update_voice(s, s.channels[c], fade);

    if (++s.tick >= s.speed) {
        s.tick = 0;
        if (s.repetition < s.row_delay) ++s.repetition;
        else end_row(s);
    }
    return frames;
}

}  // namespace ruzizi
