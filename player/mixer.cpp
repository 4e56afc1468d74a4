// The mixer: every voice resampled and summed in 32 bits, then clipped to 16 bits.
#include <algorithm>
#include <cstring>

#include "player/state.h"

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

template <bool Stereo, bool Linear>
void mix_voice(Voice& v, std::int32_t* acc, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames && v.active) {
        if (v.step == 0) return;
        const std::uint64_t end = std::uint64_t{v.end} << 32;
        if (v.pos >= end) {
            voice_wrap(v);
            continue;
        }
        const std::uint64_t to_end = (end - v.pos + v.step - 1) / v.step;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to_end, frames - done));
        const std::int16_t* data = v.data;
        std::uint64_t pos = v.pos;
        const std::uint64_t step = v.step;
        std::int32_t* out = acc + (Stereo ? 2 * done : done);
        const auto sample_at = [&](std::uint64_t p) -> std::int32_t {
            const auto index = static_cast<std::uint32_t>(p >> 32);
            const std::int32_t a = data[index];
            if constexpr (!Linear) {
                return a;
            } else {
                const auto fraction = static_cast<std::int32_t>((p >> 17) & 0x7FFF);
                return a + (((frame_after(v, index) - a) * fraction) >> 15);
            }
        };
        if (v.ramp_left == 0) {
            const std::int32_t gl = v.gain[0] >> GAIN_SHIFT;
            const std::int32_t gr = v.gain[1] >> GAIN_SHIFT;
            if (gl == 0 && gr == 0) {
                pos += step * n;
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::int32_t s = sample_at(pos);
                    if constexpr (Stereo) {
                        out[2 * i] += s * gl;
                        out[2 * i + 1] += s * gr;
                    } else {
                        out[i] += s * gl;
                    }
                    pos += step;
                }
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const std::int32_t s = sample_at(pos);
                if (v.ramp_left != 0) {
                    v.gain[0] += v.delta[0];
                    v.gain[1] += v.delta[1];
                    if (--v.ramp_left == 0) {
                        v.gain[0] = v.target[0];
                        v.gain[1] = v.target[1];
                    }
                }
                if constexpr (Stereo) {
                    out[2 * i] += s * (v.gain[0] >> GAIN_SHIFT);
                    out[2 * i + 1] += s * (v.gain[1] >> GAIN_SHIFT);
                } else {
                    out[i] += s * (v.gain[0] >> GAIN_SHIFT);
                }
                pos += step;
            }
        }
        v.pos = pos;
        done += n;
    }
    // A voice that fell silent mid-chunk finishes its ramp at once: it starts from its
    // target when something restarts it.
    if (!v.active && v.ramp_left != 0) {
        v.gain[0] = v.target[0];
        v.gain[1] = v.target[1];
        v.ramp_left = 0;
    }
}

template <bool Stereo, bool Linear>
void mix_all(Player::State& state, std::size_t frames) {
    for (unsigned c = 0; c < state.channel_count; ++c) {
        Channel& ch = state.channels[c];
        mix_voice<Stereo, Linear>(ch.voice, state.mix.data(), frames);
        if (ch.tail.active) {
            mix_voice<Stereo, Linear>(ch.tail, state.mix.data(), frames);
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

void mix_frames(Player::State& state, std::int16_t* out, std::size_t frames) {
    const bool stereo = state.config.stereo;
    const bool linear = state.config.interpolation == Interpolation::LINEAR;
    const std::size_t width = stereo ? 2 : 1;
    std::memset(state.mix.data(), 0, frames * width * sizeof(std::int32_t));
    if (stereo) {
        if (linear) mix_all<true, true>(state, frames);
        else mix_all<true, false>(state, frames);
    } else {
        if (linear) mix_all<false, true>(state, frames);
        else mix_all<false, false>(state, frames);
    }
    for (std::size_t i = 0; i < frames * width; ++i) {
        const std::int32_t s = state.mix[i] >> MIX_SHIFT;
        out[i] = static_cast<std::int16_t>(std::clamp(s, -32768, 32767));
    }
}

}  // namespace ruzizi
