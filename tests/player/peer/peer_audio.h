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
inline constexpr double PEER_ENVELOPE_HOP_SECONDS = 0.005;
inline constexpr double PEER_SEGMENT_SECONDS = 10.0;
inline constexpr double PEER_SHIFT_SECONDS = 0.100;
inline constexpr double PEER_PITCH_SECONDS = 0.100;
inline constexpr std::size_t PEER_FFT_POINTS = 8192;
inline constexpr double PEER_PITCH_LOW_HZ = 40.0;
inline constexpr double PEER_PITCH_HIGH_HZ = 5000.0;

inline constexpr double PEER_ENVELOPE_TARGET = 0.9;     // correlation at least
inline constexpr double PEER_PITCH_TARGET = 0.01;       // median relative disagreement at most
inline constexpr double PEER_RATIO_ALLOWANCE = 0.02;    // a measured ratio's distance from the expected one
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

// RMS of windows of `window` frames that start every `hop` frames (a fraction allowed:
// 5 ms is 220.5 frames); a window that would run past the end is dropped.
std::vector<double> peer_rms_windows(const std::vector<std::int16_t>& frames, std::size_t window, double hop);

// The loudness envelope the comparison correlates: PEER_ENVELOPE_SECONDS of RMS every
// PEER_ENVELOPE_HOP_SECONDS.
std::vector<double> peer_envelope(const MonoPcm& pcm);

// Pearson correlation of two envelopes; the shorter is extended with silence, because a
// render that stops early is silent from there on. Two flat envelopes correlate at 1
// when equal and 0 otherwise.
double peer_envelope_correlation(std::vector<double> a, std::vector<double> b);

// Frequency of the strongest spectral peak between PEER_PITCH_LOW_HZ and PEER_PITCH_HIGH_HZ
// of `count` frames (at most PEER_FFT_POINTS are used).
double peer_window_peak_hz(const std::int16_t* frames, std::size_t count);

// The pitch that the played render is expected to have against the reference. With a
// fixed ratio, each window's error is measured against `ratio` itself. With a measured
// one, the song's median ratio must lie within PEER_RATIO_ALLOWANCE of `ratio`, and the
// errors are measured against that median: a reader whose note table is not equally
// tempered shifts notes by slightly different amounts, which a constant ratio would count
// as errors although the song is in tune with itself.
struct PitchRule {
    double ratio = 1.0;
    bool measured = false;
};

struct PitchAgreement {
    std::size_t windows = 0;  // windows with sound in both renders
    double ratio = 1.0;       // the ratio the errors are measured against
    bool ratio_ok = true;     // with a measured ratio: whether it lies near the expected one
    double median = 0.0;      // median of |a / ratio - b| / b over the windows
    // Without a window heard in both there is no pitch to disagree on; a render that is
    // silent where the other sounds fails on its loudness envelope instead.
    bool agrees() const { return windows == 0 || (ratio_ok && median <= PEER_PITCH_TARGET); }
};

// The two renders compared in song time. The reference is cut into segments of
// PEER_SEGMENT_SECONDS; each may meet the played render up to PEER_SHIFT_SECONDS earlier or
// later, wherever the envelopes of that segment correlate best, because a player that
// carries the fraction of each tick and one that cuts ticks to whole frames drift apart by
// a few milliseconds a minute. The envelopes of all aligned segments are then correlated
// as one, and every pitch window is compared at its segment's shift.
struct SoundFigures {
    double envelope = 0;
    PitchAgreement pitch;
    std::vector<double> shifts;  // seconds the played render lags the reference, per segment
    bool agrees() const { return envelope >= PEER_ENVELOPE_TARGET && pitch.agrees(); }
};
SoundFigures peer_compare_sound(const MonoPcm& played, const MonoPcm& reference, PitchRule rule);

// Whether two song durations agree within the larger of the relative and the absolute
// allowance, the reference being `expected`.
bool peer_durations_agree(double measured, double expected);

}  // namespace ruzizi
