// Scream Tracker 3's rules where they differ from ProTracker's: one shared effect memory,
// quarter-unit periods and their limits, vibrato depth, and offsets that wrap into the
// loop.
#include <algorithm>

#include "player/rules.h"
#include "player/tables.h"

namespace ruzizi {
namespace {

using State = Player::State;

// --- Pieces several effects share ------------------------------------------------------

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

// The instrument, the offset and the note of a row's cell, then its volume column.
void st3_cell_start(State& s, Channel& ch, const Cell& cell) {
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
}

// --- The first tick of a row ------------------------------------------------------------

struct FirstTick {
    State& s;
    Channel& ch;
    std::uint8_t param;
};

void st3_nothing_first(FirstTick&) {}

// A: speed; T (written as an F above 32): tempo.
void st3_speed_first(FirstTick& e) {
    if (e.param == 0) return;
    if (e.param <= 32) e.s.speed = e.param;
    else e.s.tempo = e.param;
}

void st3_jump_first(FirstTick& e) {
    e.s.jump_order = e.param;
    e.s.position_jump = true;
}

// C: a row of two decimal digits; one with a digit above 9 is no break.
void st3_break_first(FirstTick& e) {
    const unsigned x = e.param >> 4;
    const unsigned y = e.param & 15u;
    if (x <= 9 && y <= 9) {
        e.s.break_row = x * 10 + y;
        e.s.position_jump = true;
    }
}

void st3_volume_slide_first(FirstTick& e) { st3_volume_slide(e.ch, e.param, true); }
void st3_slide_down_first(FirstTick& e) { st3_porta(e.ch, e.param, true, 1); }
void st3_slide_up_first(FirstTick& e) { st3_porta(e.ch, e.param, true, -1); }
void st3_arpeggio_first(FirstTick& e) { st3_arpeggio(e.ch, e.param, 0); }

void st3_tone_porta_first(FirstTick& e) {
    if (e.param != 0) e.ch.porta_speed = e.param;
}

// H keeps its own memory: 00 repeats it, a zero speed keeps the speed, a zero depth is 0.
void st3_vibrato_first(FirstTick& e) {
    if (e.param == 0) return;
    if ((e.param >> 4) != 0) e.ch.vibrato_speed = e.param >> 4;
    e.ch.vibrato_depth = e.param & 15;
}

// R takes both nibbles from the shared memory as they stand: a zero speed stays 0.
void st3_tremolo_first(FirstTick& e) {
    e.ch.tremolo_speed = e.param >> 4;
    e.ch.tremolo_depth = e.param & 15;
}

constexpr EffectTable<FirstTick> st3_first_effects = [] {
    EffectTable<FirstTick> table{};
    table.fill(st3_nothing_first);
    table[effect_index(OP_EFFECT_F)] = st3_speed_first;
    table[effect_index(OP_EFFECT_B)] = st3_jump_first;
    table[effect_index(OP_S3M_C)] = st3_break_first;
    table[effect_index(OP_S3M_D)] = st3_volume_slide_first;
    table[effect_index(OP_S3M_E)] = st3_slide_down_first;
    table[effect_index(OP_S3M_F)] = st3_slide_up_first;
    table[effect_index(OP_EFFECT_0)] = st3_arpeggio_first;
    table[effect_index(OP_EFFECT_3)] = st3_tone_porta_first;
    table[effect_index(OP_EFFECT_4)] = st3_vibrato_first;
    table[effect_index(OP_EFFECT_6)] = st3_tremolo_first;
    return table;
}();

// --- The later ticks of a row ------------------------------------------------------------

struct LaterTick {
    Channel& ch;
    std::uint8_t param;
    unsigned tick;
};

void st3_nothing_later(LaterTick&) {}
void st3_volume_slide_later(LaterTick& e) { st3_volume_slide(e.ch, e.param, false); }
void st3_slide_down_later(LaterTick& e) { st3_porta(e.ch, e.param, false, 1); }
void st3_slide_up_later(LaterTick& e) { st3_porta(e.ch, e.param, false, -1); }
void st3_arpeggio_later(LaterTick& e) { st3_arpeggio(e.ch, e.param, e.tick); }
void st3_tone_porta_later(LaterTick& e) { st3_tone_porta(e.ch); }
void st3_vibrato_later(LaterTick& e) { st3_vibrato(e.ch); }
void st3_tremolo_later(LaterTick& e) { st3_tremolo(e.ch); }

void st3_tone_porta_slide_later(LaterTick& e) {
    st3_volume_slide(e.ch, e.param, false);
    st3_tone_porta(e.ch);
}

constexpr EffectTable<LaterTick> st3_later_effects = [] {
    EffectTable<LaterTick> table{};
    table.fill(st3_nothing_later);
    table[effect_index(OP_S3M_D)] = st3_volume_slide_later;
    table[effect_index(OP_S3M_E)] = st3_slide_down_later;
    table[effect_index(OP_S3M_F)] = st3_slide_up_later;
    table[effect_index(OP_EFFECT_0)] = st3_arpeggio_later;
    table[effect_index(OP_EFFECT_3)] = st3_tone_porta_later;
    table[effect_index(OP_EFFECT_4)] = st3_vibrato_later;
    table[effect_index(OP_EFFECT_5)] = st3_tone_porta_slide_later;
    table[effect_index(OP_EFFECT_6)] = st3_tremolo_later;
    return table;
}();
}  // namespace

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
        st3_cell_start(s, ch, cell);
        if (command == nullptr || command->op == OP_S3M_D) ch.out_period = ch.period;
        else if (command->op != OP_EFFECT_4 && command->op != OP_EFFECT_6) ch.vibrato_pos = 0;
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            FirstTick e{s, ch, cell.effects[i].param};
            st3_first_effects[effect_index(cell.effects[i].op) % EFFECT_OPS](e);
        }
    }
}

void st3_other_tick(State& s, unsigned tick) {
    for (unsigned c = 0; c < s.channel_count; ++c) {
        Channel& ch = s.channels[c];
        const Cell& cell = ch.cell;
        ch.out_volume = ch.volume;
        for (unsigned i = 0; i < cell.effect_count; ++i) {
            LaterTick e{ch, cell.effects[i].param, tick};
            st3_later_effects[effect_index(cell.effects[i].op) % EFFECT_OPS](e);
        }
    }
}

}  // namespace ruzizi
