// The mixer: every voice resampled and summed in 32 bits, then scaled by the output gain
// and clipped to 16 bits or written as floats.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "player/state.h"
#include "readers/readers.h"

namespace ruzizi {
namespace {

// Move past the end of the current pass into the loop the next-loop registers name,
// keeping the overshoot; without a loop the voice falls silent but stays swappable.
void voice_wrap(Voice& v) {
    const std::uint64_t end = std::uint64_t{v.end} << 32;
    if (v.pos < end) return;
    if (v.next_end <= v.next_start || v.next_data == nullptr) {
        v.active = false;
        v.held = true;
        return;
    }
    const std::uint64_t over = v.pos - end;
    const std::uint64_t length = std::uint64_t{v.next_end - v.next_start} << 32;
    v.data = v.next_data;
    v.end = v.next_end;
    v.pos = (std::uint64_t{v.next_start} << 32) + over % length;
}

// The frame after the last of the pass, for interpolation across the loop seam.
std::int32_t frame_after(const Voice& v, std::uint32_t index) {
    if (index + 1 < v.end) return v.data[index + 1];
    if (v.next_end > v.next_start && v.next_data != nullptr) return v.next_data[v.next_start];
    return v.data[index];
}

// The level of the mix at a gain of 0 dB: four full-volume channels, two a side, would
// reach full scale; 2.5 dB below, the 4-channel songs that other players render without
// clipping do not clip here either, and play about as loud.
constexpr double DEFAULT_OUTPUT_LEVEL = 0.75;

// Linear interpolation with a 14-bit fraction, the same in every path of the mixer.
constexpr int FRACTION_BITS = 14;
constexpr std::int32_t FRACTION_ONE = 1 << FRACTION_BITS;
constexpr std::uint64_t FRACTION_MASK = FRACTION_ONE - 1;

std::int32_t interpolate(std::int32_t a, std::int32_t b, std::uint64_t pos) {
    const auto fraction = static_cast<std::int32_t>((pos >> (32 - FRACTION_BITS)) & FRACTION_MASK);
    return (a * (FRACTION_ONE - fraction) + b * fraction) >> FRACTION_BITS;
}

template <bool Linear>
std::int32_t sample_at(const Voice& v, std::uint64_t pos) {
    const auto index = static_cast<std::uint32_t>(pos >> 32);
    const std::int32_t a = v.data[index];
    if constexpr (!Linear) return a;
    else return interpolate(a, frame_after(v, index), pos);
}

// The frames of a pass whose next frame lies in the same pass, at a constant gain: the
// loop that takes nearly all the time, kept free of the voice's fields. Both adds to the
// right side too; a channel panned hard to one side feeds only that side. Vector takes
// the SSE2 loop where the machine has one; the scalar loop gives the same sums.
// `peak` keeps the largest magnitude of the frames mixed.
template <bool Both, bool Linear, bool Vector>
std::uint64_t mix_run(const std::int16_t* data, std::uint64_t pos, std::uint64_t step, std::int32_t g0,
                      std::int32_t g1, std::int32_t* out0, std::int32_t* out1, std::size_t n, std::int32_t& peak) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if constexpr (Linear && Vector) {
        __m128i peaks = _mm_setzero_si128();
        // Four frames at a time: both neighbours and their weights side by side, so one
        // multiply-add interpolates all four; gains are at most 1024 and fit 16 bits.
        const __m128i gain0 = _mm_set1_epi16(static_cast<short>(g0));
        const __m128i gain1 = _mm_set1_epi16(static_cast<short>(g1));
        const __m128i one_high = _mm_set1_epi32(FRACTION_ONE << 16);
        for (; i + 4 <= n; i += 4) {
            // One 32-bit load takes a frame and the next, in the lanes the multiply-add wants.
            std::int32_t pair[4], high_fraction[4];
            for (unsigned k = 0; k < 4; ++k) {
                const auto index = static_cast<std::size_t>(pos >> 32);
                std::memcpy(&pair[k], data + index, sizeof pair[k]);
                high_fraction[k] = static_cast<std::int32_t>(((pos >> (32 - FRACTION_BITS)) & FRACTION_MASK) << 16);
                pos += step;
            }
            const __m128i pairs = _mm_set_epi32(pair[3], pair[2], pair[1], pair[0]);
            const __m128i fractions = _mm_set_epi32(high_fraction[3], high_fraction[2], high_fraction[1], high_fraction[0]);
            // (1 - f, f) for each frame: the fraction in the odd lanes, its complement in the even ones.
            const __m128i weights = _mm_or_si128(fractions, _mm_srli_epi32(_mm_sub_epi16(one_high, fractions), 16));
            const __m128i sum = _mm_madd_epi16(pairs, weights);
            const __m128i frames16 = _mm_packs_epi32(_mm_srai_epi32(sum, FRACTION_BITS), _mm_setzero_si128());
            // Saturating negation: -32768 counts as 32767, a frame less than the scalar loop's.
            peaks = _mm_max_epi16(peaks, _mm_max_epi16(frames16, _mm_subs_epi16(_mm_setzero_si128(), frames16)));
            const auto scaled = [&](__m128i gain) {
                return _mm_unpacklo_epi16(_mm_mullo_epi16(frames16, gain), _mm_mulhi_epi16(frames16, gain));
            };
            __m128i* left = reinterpret_cast<__m128i*>(out0 + i);
            _mm_storeu_si128(left, _mm_add_epi32(_mm_loadu_si128(left), scaled(gain0)));
            if constexpr (Both) {
                __m128i* right = reinterpret_cast<__m128i*>(out1 + i);
                _mm_storeu_si128(right, _mm_add_epi32(_mm_loadu_si128(right), scaled(gain1)));
            }
        }
        std::int16_t lanes[8];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), peaks);
        for (const std::int16_t lane : lanes) peak = std::max<std::int32_t>(peak, lane);
    }
#endif
    for (; i < n; ++i) {
        const auto index = static_cast<std::size_t>(pos >> 32);
        std::int32_t s = data[index];
        if constexpr (Linear) s = interpolate(s, data[index + 1], pos);
        peak = std::max(peak, std::abs(s));
        out0[i] += s * g0;
        if constexpr (Both) out1[i] += s * g1;
        pos += step;
    }
    return pos;
}

template <bool Stereo, bool Linear, bool Vector>
std::uint64_t mix_constant(Voice& v, std::int32_t gl, std::int32_t gr, std::int32_t* left, std::int32_t* right,
                           std::size_t n) {
    std::int32_t peak = 0;
    std::uint64_t pos;
    if (!Stereo || gr == 0) pos = mix_run<false, Linear, Vector>(v.data, v.pos, v.step, gl, 0, left, nullptr, n, peak);
    else if (gl == 0) pos = mix_run<false, Linear, Vector>(v.data, v.pos, v.step, gr, 0, right, nullptr, n, peak);
    else pos = mix_run<true, Linear, Vector>(v.data, v.pos, v.step, gl, gr, left, right, n, peak);
    v.peak = std::max(v.peak, peak * (Stereo ? std::max(gl, gr) : gl));
    return pos;
}

// Frame by frame, for ramps and the last frame of a pass.
template <bool Stereo, bool Linear>
void mix_slow(Voice& v, std::int32_t* left, std::int32_t* right, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s = sample_at<Linear>(v, v.pos);
        if (v.ramp_left != 0) {
            v.gain[0] += v.delta[0];
            v.gain[1] += v.delta[1];
            if (--v.ramp_left == 0) {
                v.gain[0] = v.target[0];
                v.gain[1] = v.target[1];
            }
        }
        const std::int32_t gl = v.gain[0] >> GAIN_SHIFT;
        const std::int32_t gr = v.gain[1] >> GAIN_SHIFT;
        left[i] += s * gl;
        if constexpr (Stereo) right[i] += s * gr;
        v.peak = std::max(v.peak, std::abs(s) * (Stereo ? std::max(gl, gr) : gl));
        v.pos += v.step;
    }
}

// The accumulator holds the left side, then the right one, MIX_CHUNK_FRAMES apart.
template <bool Stereo, bool Linear, bool Vector>
void mix_voice(Voice& v, std::int32_t* acc, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames && v.active) {
        const std::uint64_t end = std::uint64_t{v.end} << 32;
        if (v.pos >= end) {
            voice_wrap(v);
            continue;
        }
        if (v.step == 0) {
            if (v.frozen) mix_slow<Stereo, Linear>(v, acc + done, acc + MIX_CHUNK_FRAMES + done, frames - done);
            return;
        }
        const std::uint64_t to_end = (end - v.pos + v.step - 1) / v.step;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to_end, frames - done));
        std::int32_t* left = acc + done;
        std::int32_t* right = acc + MIX_CHUNK_FRAMES + done;
        done += n;
        if (v.ramp_left != 0) {
            const std::size_t r = std::min<std::size_t>(n, v.ramp_left);
            mix_slow<Stereo, Linear>(v, left, right, r);
            left += r;
            right += r;
            n -= r;
        }
        // Frames whose following frame is still in the pass; the rest go one by one.
        const std::uint64_t last = end - (std::uint64_t{1} << 32);
        const std::uint64_t safe = v.pos < last ? (last - v.pos + v.step - 1) / v.step : 0;
        const std::size_t fast = static_cast<std::size_t>(std::min<std::uint64_t>(safe, n));
        const std::int32_t gl = v.gain[0] >> GAIN_SHIFT;
        const std::int32_t gr = v.gain[1] >> GAIN_SHIFT;
        if (gl == 0 && gr == 0) {
            v.pos += v.step * fast;
        } else {
            v.pos = mix_constant<Stereo, Linear, Vector>(v, gl, gr, left, right, fast);
        }
        mix_slow<Stereo, Linear>(v, left + fast, right + fast, n - fast);
    }
    // A voice that fell silent mid-chunk finishes its ramp at once: it starts from its
    // target when something restarts it.
    if (!v.active && v.ramp_left != 0) {
        v.gain[0] = v.target[0];
        v.gain[1] = v.target[1];
        v.ramp_left = 0;
    }
}

template <bool Stereo, bool Linear, bool Vector>
void mix_all(Player::State& state, std::size_t frames) {
    for (unsigned c = 0; c < state.channel_count; ++c) {
        Channel& ch = state.channels[c];
        mix_voice<Stereo, Linear, Vector>(ch.voice, state.mix.data(), frames);
        if (ch.tail.active) {
            mix_voice<Stereo, Linear, Vector>(ch.tail, state.mix.data(), frames);
            if (ch.tail.ramp_left == 0) ch.tail.active = false;
        }
    }
}
}  // namespace

void voice_set_gain(const Player::State& state, Voice& voice, std::int32_t left, std::int32_t right) {
    if (voice.target[0] == left && voice.target[1] == right) return;
    voice.target[0] = left;
    voice.target[1] = right;
    const bool rising = left + right > voice.gain[0] + voice.gain[1];
    const std::uint32_t frames = rising ? state.rise_frames : state.fall_frames;
    const auto ramp = static_cast<std::int32_t>(frames);
    voice.delta[0] = (left - voice.gain[0]) / ramp;
    voice.delta[1] = (right - voice.gain[1]) / ramp;
    voice.ramp_left = frames;
}

void mix_frames(Player::State& state, std::size_t frames) {
    const bool stereo = state.config.stereo;
    const bool linear = state.config.interpolation == Interpolation::LINEAR;
    std::int32_t* const left = state.mix.data();
    std::int32_t* const right = left + MIX_CHUNK_FRAMES;
    std::memset(left, 0, frames * sizeof(std::int32_t));
    if (stereo) std::memset(right, 0, frames * sizeof(std::int32_t));
    using MixAll = void (*)(Player::State&, std::size_t);
    constexpr MixAll loops[2][2][2] = {
        {{mix_all<false, false, false>, mix_all<false, false, true>}, {mix_all<false, true, false>, mix_all<false, true, true>}},
        {{mix_all<true, false, false>, mix_all<true, false, true>}, {mix_all<true, true, false>, mix_all<true, true, true>}},
    };
    loops[stereo][linear][state.vector_mix](state, frames);
}

namespace {

// The 16-bit value of a sum: the accumulator carries MIX_SHIFT bits below it, and the
// gain 16 more.
constexpr int OUTPUT_SHIFT = MIX_SHIFT + 16;

template <class Out, class Convert>
void write_with(const Player::State& state, Out* out, std::size_t frames, Convert convert) {
    const std::int32_t* const left = state.mix.data();
    const std::int32_t* const right = left + MIX_CHUNK_FRAMES;
    const std::int64_t gain = state.output_gain;
    // The sums and the gain stay well inside 64 bits: 2^31 times a gain below 2^24.
    const auto value = [gain](std::int32_t sum) { return std::int64_t{sum} * gain >> OUTPUT_SHIFT; };
    if (state.config.stereo) {
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = convert(value(left[i]));
            out[2 * i + 1] = convert(value(right[i]));
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) out[i] = convert(value(left[i]));
    }
}
}  // namespace

void write_frames(const Player::State& state, std::int16_t* out, std::size_t frames) {
    write_with(state, out, frames,
               [](std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767)); });
}

void write_frames(const Player::State& state, float* out, std::size_t frames) {
    // Every value below 2^24 is exact as a float, and so is its quotient by 32768.
    write_with(state, out, frames, [](std::int64_t v) { return static_cast<float>(v) / 32768.0f; });
}

// The mixer's own steps, all at once: a pass the voice runs past ends in its loop at the
// overshoot, or without one, silences the voice.
void skip_frames(Player::State& state, std::uint64_t frames) {
    const auto skip = [frames](Voice& v) {
        v.gain[0] = v.target[0];
        v.gain[1] = v.target[1];
        v.ramp_left = 0;
        if (!v.active || v.step == 0) return;
        const std::uint64_t room = (UINT64_MAX - v.pos) / v.step;
        v.pos += v.step * std::min(frames, room);
        voice_wrap(v);
    };
    for (unsigned c = 0; c < state.channel_count; ++c) {
        Channel& ch = state.channels[c];
        skip(ch.voice);
        ch.tail.active = false;
    }
}

double song_level_of(ChannelLevel rule, unsigned channels) {
    const double n = std::max(1u, channels);
    const double voice = std::min(1.0, 1.0 / std::sqrt(n));  // as the voices enter the sum
    switch (rule) {
    case ChannelLevel::ROOT: return 1.0;
    case ChannelLevel::INVERSE: return 2.0 / std::clamp(n, 2.0, 8.0) / voice;
    case ChannelLevel::FIXED: return 0.5 / voice;
    }
    return 1.0;
}

std::int64_t output_gain_of(double song_level, double gain_db) {
    return std::llround(65536.0 * DEFAULT_OUTPUT_LEVEL * song_level * std::pow(10.0, gain_db / 20.0));
}

}  // namespace ruzizi
