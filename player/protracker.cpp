// ProTracker's rules, which every module but those from Scream Tracker 3 plays by:
// periods from its table, effects on the first tick of a row and on the later ones, and
// the next-loop registers of the Amiga's sound hardware.
#include <algorithm>

#include "player/rules.h"
#include "player/tables.h"

namespace ruzizi {
namespace {

using State = Player::State;

// --- Pieces several effects share ------------------------------------------------------

int waveform(unsigned wave, std::uint8_t pos, std::uint8_t ramp_pos) {
    const unsigned index = (pos >> 2) & 31u;
    switch (wave & 3u) {
    case 0: return half_sine[index];
    case 1: return (ramp_pos & 0x80) != 0 ? 255 - static_cast<int>(index) * 8 : static_cast<int>(index) * 8;
    default: return 255;
    }
}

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

void pt_retrigger(State& s, Channel& ch) { voice_start(s, ch, ch.start, ch.first_end); }

void pt_volume_slide(Channel& ch, std::uint8_t param) {
    if ((param >> 4) != 0) ch.volume = std::min(ch.volume + (param >> 4), PT_VOLUME_MAX);
    else ch.volume = std::max(ch.volume - (param & 15), 0);
    ch.out_volume = ch.volume;
}

// Glissando: the first note of the channel's finetune at or above the period's pitch.
std::int32_t pt_round_to_note(const Channel& ch, std::int32_t period) {
    const int note = pt_first_note_at(period, ch.finetune);
    return note < static_cast<int>(STREAM_NOTE_LIMIT) ? pt_period(note, ch.finetune) : period;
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
    const int note = pt_first_note_at(ch.period, ch.finetune);
    if (note >= static_cast<int>(STREAM_NOTE_LIMIT)) return ch.period;
    return pt_period(note + static_cast<int>(semitones), ch.finetune);
}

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

// ProTracker refreshes every voice's next-loop registers from its channel's sample at
// the start of each row, so an instrument number alone changes what follows the pass.
void pt_refresh_loops(State& s) {
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        Voice& v = ch.voice;
        if (!v.active && !v.held) continue;  // never started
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

// --- The first tick of a row ------------------------------------------------------------

struct FirstTick {
    State& s;
    Channel& ch;
    const Cell& cell;
    std::uint8_t param;
    bool has_note;
    bool& speed_set;
    bool& tempo_set;
};

// Every effect without a first-tick action of its own plays the stored period: a
// vibrato's or arpeggio's pitch ends with its row.
void pt_plain_first(FirstTick& e) { e.ch.out_period = e.ch.period; }

// ProTracker runs the effect once more after the trigger: the offset adds up.
void pt_offset_first(FirstTick& e) {
    if (e.s.strict) pt_offset(e.s, e.ch, e.param);
    e.ch.out_period = e.ch.period;
}

void pt_jump_first(FirstTick& e) {
    e.s.jump_order = e.param;
    e.s.break_row = 0;
    e.s.position_jump = true;
    e.ch.out_period = e.ch.period;
}

void pt_set_volume_first(FirstTick& e) {
    e.ch.volume = e.ch.out_volume = std::min<int>(e.param, PT_VOLUME_MAX);
    e.ch.out_period = e.ch.period;
}

// The row is two decimal digits; past the last row of any pattern the break goes to 0.
void pt_break_first(FirstTick& e) {
    const unsigned target = (e.param >> 4) * 10u + (e.param & 15u);
    e.s.break_row = target > 63 ? 0 : target;
    e.s.position_jump = true;
    e.ch.out_period = e.ch.period;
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

void pt_speed_first(FirstTick& e) {
    State& s = e.s;
    if (s.ult) {
        ult_speed(s, e.cell, e.param);
        e.ch.out_period = e.ch.period;
        return;
    }
    if (e.param == 0) return;
    if (e.param < 32 || s.vblank) {
        s.speed = e.param;
        e.speed_set = true;
    } else if (s.strict) {
        s.pending_tempo = e.param;  // the timer takes the value one tick later
        e.tempo_set = true;
    } else {
        s.tempo = e.param;
        e.tempo_set = true;
    }
    e.ch.out_period = e.ch.period;
}

// The extended effects E0 to EF on the first tick, by their high nibble.
void pt_fine_first(FirstTick& e) { pt_fine_effects(e.s, e.ch, e.param); }
void pt_glissando_first(FirstTick& e) { e.ch.glissando = (e.param & 15) != 0; }
void pt_vibrato_wave_first(FirstTick& e) { e.ch.vibrato_wave = e.param & 15; }
void pt_finetune_first(FirstTick& e) { e.ch.finetune = e.param & 15; }
void pt_tremolo_wave_first(FirstTick& e) { e.ch.tremolo_wave = e.param & 15; }

void pt_pattern_loop_first(FirstTick& e) {
    Channel& ch = e.ch;
    const std::uint8_t y = e.param & 15;
    if (y == 0) {
        ch.loop_row = static_cast<std::uint8_t>(e.s.row);
    } else if (ch.loop_count == 0) {
        ch.loop_count = y;
        e.s.loop_jump = ch.loop_row;
    } else if (--ch.loop_count != 0) {
        e.s.loop_jump = ch.loop_row;
    }
}

void pt_retrigger_first(FirstTick& e) {
    if ((e.param & 15) != 0 && !e.has_note) pt_retrigger(e.s, e.ch);
}

void pt_cut_first(FirstTick& e) {
    if ((e.param & 15) == 0) e.ch.volume = e.ch.out_volume = 0;
}

void pt_row_delay_first(FirstTick& e) {
    if (e.s.repetition != 0) return;
    e.s.row_delay = e.param & 15u;
    e.s.delay_seen = (e.param & 15) != 0;
}

void pt_nothing_first(FirstTick&) {}  // E0 filter, E8, EF funk: nothing a mixer reproduces

constexpr std::array<void (*)(FirstTick&), 16> pt_extended_first_effects = {
    pt_nothing_first,      pt_fine_first,      pt_fine_first,         pt_glissando_first,
    pt_vibrato_wave_first, pt_finetune_first,  pt_pattern_loop_first, pt_tremolo_wave_first,
    pt_nothing_first,      pt_retrigger_first, pt_fine_first,         pt_fine_first,
    pt_cut_first,          pt_nothing_first,   pt_row_delay_first,    pt_nothing_first,
};
static_assert(pt_extended_first_effects.size() == 16, "one handler for each high nibble");

void pt_extended_first(FirstTick& e) { pt_extended_first_effects[(e.param >> 4) & 15u](e); }

constexpr EffectTable<FirstTick> pt_first_effects = [] {
    EffectTable<FirstTick> table{};
    table.fill(pt_plain_first);
    table[effect_index(OP_EFFECT_9)] = pt_offset_first;
    table[effect_index(OP_EFFECT_B)] = pt_jump_first;
    table[effect_index(OP_EFFECT_C)] = pt_set_volume_first;
    table[effect_index(OP_EFFECT_D)] = pt_break_first;
    table[effect_index(OP_EFFECT_E)] = pt_extended_first;
    table[effect_index(OP_EFFECT_F)] = pt_speed_first;
    return table;
}();

// A note starts its sample unless a tone portamento slides to it or a note delay holds
// it back; the finetune an E5x of the same cell sets applies to it already.
void pt_note(State& s, Channel& ch, const Cell& cell) {
    for (unsigned i = 0; i < cell.effect_count; ++i) {
        const Effect& e = cell.effects[i];
        if (e.op == OP_EFFECT_E && (e.param >> 4) == 0x5) ch.finetune = e.param & 15;
    }
    const std::int32_t period = pt_period(cell.note, ch.finetune);
    if (cell.find(OP_EFFECT_3) != nullptr || cell.find(OP_EFFECT_5) != nullptr) {
        ch.porta_target = period == ch.period ? 0 : period;
        return;
    }
    bool delayed = false;
    for (unsigned i = 0; i < cell.effect_count; ++i) {
        const Effect& e = cell.effects[i];
        if (e.op == OP_EFFECT_E && (e.param >> 4) == 0xD && (e.param & 15) != 0) delayed = true;
    }
    ch.note = cell.note;
    ch.period = period;
    if (!s.strict) ch.start = 0;
    if (const Effect* offset = cell.find(OP_EFFECT_9)) pt_offset(s, ch, offset->param);
    if (!delayed) {
        ch.out_period = period;
        pt_trigger(s, ch);
    }
}

// --- The later ticks of a row ------------------------------------------------------------

struct LaterTick {
    State& s;
    Channel& ch;
    std::uint8_t param;
    unsigned tick;
    bool has_note;
};

void pt_plain_later(LaterTick& e) { e.ch.out_period = e.ch.period; }

void pt_arpeggio_later(LaterTick& e) {
    const unsigned phase = e.tick % 3;
    const unsigned semitones = phase == 0 ? 0u : phase == 1 ? e.param >> 4 : e.param & 15u;
    e.ch.out_period = pt_arpeggio_period(e.s, e.ch, semitones);
}

void pt_slide_up_later(LaterTick& e) { pt_slide_period(e.s, e.ch, -static_cast<int>(e.param)); }
void pt_slide_down_later(LaterTick& e) { pt_slide_period(e.s, e.ch, e.param); }
void pt_tone_porta_later(LaterTick& e) { pt_tone_porta(e.ch, e.param); }
void pt_vibrato_later(LaterTick& e) { pt_vibrato(e.ch, e.param); }

void pt_tone_porta_slide_later(LaterTick& e) {
    pt_tone_porta(e.ch, 0);
    pt_volume_slide(e.ch, e.param);
}

void pt_vibrato_slide_later(LaterTick& e) {
    pt_vibrato(e.ch, 0);
    pt_volume_slide(e.ch, e.param);
}

void pt_tremolo_later(LaterTick& e) {
    e.ch.out_period = e.ch.period;
    pt_tremolo(e.ch, e.param);
}

void pt_volume_slide_later(LaterTick& e) {
    e.ch.out_period = e.ch.period;
    pt_volume_slide(e.ch, e.param);
}

void pt_extended_later(LaterTick& e) {
    const unsigned y = e.param & 15u;
    const unsigned x = e.param >> 4;
    // A repeated row's first tick runs the fine effects again.
    if (e.tick == 0 && (x == 0x1 || x == 0x2 || x == 0xA || x == 0xB)) pt_fine_effects(e.s, e.ch, e.param);
    if (x == 0x9 && y != 0 && e.tick % y == 0 && !(e.tick == 0 && e.has_note)) pt_retrigger(e.s, e.ch);
    if (x == 0xC && e.tick == y) e.ch.volume = e.ch.out_volume = 0;
    if (x == 0xD && e.tick == y && y != 0 && e.has_note) {
        e.ch.out_period = e.ch.period;
        pt_trigger(e.s, e.ch);
    }
}

constexpr EffectTable<LaterTick> pt_later_effects = [] {
    EffectTable<LaterTick> table{};
    table.fill(pt_plain_later);
    table[effect_index(OP_EFFECT_0)] = pt_arpeggio_later;
    table[effect_index(OP_EFFECT_1)] = pt_slide_up_later;
    table[effect_index(OP_EFFECT_2)] = pt_slide_down_later;
    table[effect_index(OP_EFFECT_3)] = pt_tone_porta_later;
    table[effect_index(OP_EFFECT_4)] = pt_vibrato_later;
    table[effect_index(OP_EFFECT_5)] = pt_tone_porta_slide_later;
    table[effect_index(OP_EFFECT_6)] = pt_vibrato_slide_later;
    table[effect_index(OP_EFFECT_7)] = pt_tremolo_later;
    table[effect_index(OP_EFFECT_A)] = pt_volume_slide_later;
    table[effect_index(OP_EFFECT_E)] = pt_extended_later;
    return table;
}();
}  // namespace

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
        if (has_note) pt_note(s, ch, cell);
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            FirstTick e{s, ch, cell, cell.effects[i].param, has_note, speed_set, tempo_set};
            pt_first_effects[effect_index(cell.effects[i].op) % EFFECT_OPS](e);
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
            LaterTick e{s, ch, cell.effects[i].param, tick, has_note};
            pt_later_effects[effect_index(cell.effects[i].op) % EFFECT_OPS](e);
        }
    }
}

}  // namespace ruzizi
