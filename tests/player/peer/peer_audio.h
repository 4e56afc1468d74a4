// Test-only comparison of two renderings of one song: loudness envelopes, the strongest
// spectral peak of short windows, and the agreement of song durations. The player is
// compared against a reference player with these figures; nothing here is product code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ruzizi {

inline constexpr unsigned PEER_RATE = 44100;
inline constexpr double PEER_ENVELOPE_SECONDS = 0.020;
inline constexpr double PEER_PITCH_SECONDS = 0.100;
inline constexpr std::size_t PEER_FFT_POINTS = 8192;
inline constexpr double PEER_PITCH_LOW_HZ = 40.0;
inline constexpr double PEER_PITCH_HIGH_HZ = 5000.0;

inline constexpr double PEER_ENVELOPE_TARGET = 0.9;     // correlation at least
inline constexpr double PEER_PITCH_TARGET = 0.01;       // median relative disagreement at most
inline constexpr double PEER_DURATION_RELATIVE = 0.01;  // or PEER_DURATION_SECONDS, the larger
inline constexpr double PEER_DURATION_SECONDS = 0.2;

// Mono 16-bit PCM. `rate` is the file's own, so a caller can refuse a mismatch.
struct MonoPcm {
    unsigned rate = 0;
    std::vector<std::int16_t> frames;
};

// A RIFF/WAVE file of 16-bit PCM with one channel; 0 with `why` set when the file
// is missing, short, or of another kind.
[[nodiscard]] int peer_read_wav(const std::filesystem::path& path, MonoPcm& out, std::string& why);
[[nodiscard]] int peer_write_wav(const std::filesystem::path& path, const MonoPcm& pcm);

// RMS of consecutive windows of `window` frames; the last, partial window is dropped.
std::vector<double> peer_rms_windows(const std::vector<std::int16_t>& frames, std::size_t window);

// Pearson correlation of two envelopes; the shorter is extended with silence, because a
// render that stops early is silent from there on. Two flat envelopes correlate at 1
// when equal and 0 otherwise.
double peer_envelope_correlation(std::vector<double> a, std::vector<double> b);

// Frequency of the strongest spectral peak between PEER_PITCH_LOW_HZ and PEER_PITCH_HIGH_HZ
// of `count` frames (at most PEER_FFT_POINTS are used).
double peer_window_peak_hz(const std::int16_t* frames, std::size_t count);

struct PitchAgreement {
    std::size_t windows = 0;  // windows with sound in both renders
    double median = 0.0;      // median of |a / ratio - b| / b over them
    // Without a window heard in both there is no pitch to disagree on; a render that is
    // silent where the other sounds fails on its loudness envelope instead.
    bool agrees() const { return windows == 0 || median <= PEER_PITCH_TARGET; }
};
// `ratio` is the pitch that `a` is expected to have relative to `b` (1 for the same song).
PitchAgreement peer_pitch_agreement(const MonoPcm& a, const MonoPcm& b, double ratio);

// Whether two song durations agree within the larger of the relative and the absolute
// allowance, the reference being `expected`.
bool peer_durations_agree(double measured, double expected);

}  // namespace ruzizi
