// Periods, the frequency a channel sounds at, and the voices that play it.
#include <algorithm>
#include <cmath>

#include "player/rules.h"
#include "player/tables.h"

namespace ruzizi {

namespace {

// Outside ProTracker's three octaves, the octave below its first one (twice its periods)
// shifted by the octave.
constexpr std::int32_t pt_period_of(int note, unsigned finetune) {
    if (note < 0 || note >= static_cast<int>(STREAM_NOTE_LIMIT)) return 0;
    const std::size_t row = (finetune & 15u) * PT_ROW;
    if (note >= 36 && note <= 71) return pt_periods[row + static_cast<std::size_t>(note - 36)];
    const std::int32_t base = 2 * pt_periods[row + static_cast<std::size_t>(note % 12)];
    const int shift = note / 12 - 2;
    return shift >= 0 ? base >> shift : base << -shift;
}

// A higher note never has a longer period, so the first note at or above a pitch is
// found by halving the range.
constexpr bool periods_fall_with_the_note() {
    for (unsigned finetune = 0; finetune < 16; ++finetune)
        for (int note = 1; note < static_cast<int>(STREAM_NOTE_LIMIT); ++note)
            if (pt_period_of(note, finetune) > pt_period_of(note - 1, finetune) || pt_period_of(note, finetune) <= 0) return false;
    return true;
}
static_assert(periods_fall_with_the_note());

}  // namespace

std::int32_t pt_period(int note, unsigned finetune) { return pt_period_of(note, finetune); }

int pt_first_note_at(std::int32_t period, unsigned finetune) {
    int low = 0;
    int high = static_cast<int>(STREAM_NOTE_LIMIT);
    while (low < high) {
        const int mid = (low + high) / 2;
        if (pt_period_of(mid, finetune) <= period) high = mid;
        else low = mid + 1;
    }
    return low;
}

std::int32_t st3_period(int note, std::uint16_t rate) {
    if (note < 0 || note >= static_cast<int>(ST3_NOTE_LIMIT)) return 0;
    const std::uint64_t c2 = rate == 0 ? 8363 : rate;
    const std::uint64_t octave_period = std::uint64_t{st3_periods[static_cast<std::size_t>(note % 12)]} >> (note / 12);
    return static_cast<std::int32_t>(std::min<std::uint64_t>(octave_period * 8363 / c2, ST3_PERIOD_MAX));
}

void voice_start(Player::State& s, Channel& ch, std::uint32_t start, std::uint32_t first_end) {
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
    // No sample, or an empty one: a pass of nothing, after which the voice is silent but
    // a loop swapped in by an instrument number restarts it, as after any pass without one.
    if (ch.sample < 0) {
        v.held = true;
        return;
    }
    const SampleData& sd = s.samples[static_cast<std::size_t>(ch.sample)];
    v.data = sd.frames;
    v.pos = std::uint64_t{start} << 32;
    v.end = std::min(first_end, sd.count);
    v.next_data = sd.frames;
    v.next_start = sd.loop_start;
    v.next_end = sd.loop_end;
    v.active = sd.count != 0;
}

namespace {

// Scream Tracker stops a channel whose own period reached 0. It tests the period it
// plays, vibrato included, as an unsigned 16-bit word: one that a vibrato drove below 0
// counts as above the cap and plays at the cap; 0 stops the voice for as long as it
// lasts; a small one is floored.
double st3_frequency(const Channel& ch) {
    if (ch.period <= 0) return 0;
    const std::int32_t period = ch.out_period < 0 || ch.out_period > ST3_PERIOD_MAX ? ST3_PERIOD_MAX : ch.out_period;
    return period == 0 ? 0 : ST3_CLOCK / std::max(period, ST3_OUTPUT_MIN);
}

double channel_frequency(const Player::State& s, const Channel& ch) {
    if (ch.voice_sample < 0 || (!ch.voice.active && !ch.voice.held)) return 0;
    if (s.st3) return st3_frequency(ch);
    if (ch.out_period <= 0) return 0;
    const std::int32_t period = std::max(ch.out_period, s.strict ? PT_STRICT_LOW : PT_WIDE_LOW);
    const SampleData& sd = s.samples[static_cast<std::size_t>(ch.voice_sample)];
    const double scale = sd.tuned ? 1.0 : sd.rate / 8363.0;
    return s.clock / period * scale;
}
}  // namespace

void update_voice(Player::State& s, Channel& ch, double level) {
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
    const double gain = GAIN_ONE * (volume / 64.0) * master * level;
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

}  // namespace ruzizi
