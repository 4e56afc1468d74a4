/*
 * Measures how closely two mono 16-bit renders of one song agree, and moves such renders to and
 * from WAV files. A comparison first reduces both renders to loudness envelopes, then finds for
 * each ten-second segment the shift at which they correlate best, and finally reuses those shifts
 * to pair the windows whose spectral peaks are compared. The pitch step therefore depends on the
 * envelope step having run. Window and hop sizes are derived from PEER_RATE and not from a
 * render's own rate, so both inputs must be at that rate. The one piece of shared state is a table
 * of transform constants, built on first use and read-only afterwards.
 */
#include "tests/player/peer/peer_audio.h"

#include "loader/bytes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

namespace ruzizi {
namespace {

// 12 bytes of RIFF preamble, 8 + 16 for the format chunk and 8 for the data chunk's head.
constexpr std::size_t WAV_HEADER_BYTES = 44;
constexpr std::size_t FFT_BITS = 13;
static_assert(std::size_t{1} << FFT_BITS == PEER_FFT_POINTS, "the transform length is a power of two");

// A window is heard when it is within 40 dB of the render's loudest window and above a
// floor of a few steps of the 16-bit scale: renders differ in overall gain, and fade
// tails or dither-level noise carry no pitch worth comparing.
constexpr double SOUND_RELATIVE = 0.01;
constexpr double SOUND_FLOOR = 16.0;

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The transform of one window: bit-reversed order, then log2(N) rounds of butterflies
// with the twiddle factors computed once.
class Fft {
public:
    Fft() {
        // Half a turn is enough: run() reads index k * step, which stays below half * step =
        // PEER_FFT_POINTS / 2.
        for (std::size_t i = 0; i < PEER_FFT_POINTS / 2; ++i)
            twiddle_[i] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i) / PEER_FFT_POINTS);
        for (std::size_t i = 0; i < PEER_FFT_POINTS; ++i) {
            std::size_t r = 0;
            // Bit b moves to bit 12 - b, so index 1 maps to 4096 and index 3 to 6144.
            for (std::size_t b = 0; b < FFT_BITS; ++b) r |= ((i >> b) & 1u) << (FFT_BITS - 1 - b);
            reversed_[i] = static_cast<std::uint16_t>(r);
        }
    }
    void run(std::array<std::complex<double>, PEER_FFT_POINTS>& x) const {
        // Reversal pairs indices both ways; swapping just when i is the smaller one keeps the
        // second visit from undoing the first.
        for (std::size_t i = 0; i < PEER_FFT_POINTS; ++i)
            if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
        for (std::size_t half = 1; half < PEER_FFT_POINTS; half *= 2) {
            const std::size_t step = PEER_FFT_POINTS / (2 * half);
            for (std::size_t start = 0; start < PEER_FFT_POINTS; start += 2 * half) {
                for (std::size_t k = 0; k < half; ++k) {
                    // The product is taken before either element is written, and the upper element
                    // is stored first because it needs the lower one's old value.
                    const std::complex<double> t = twiddle_[k * step] * x[start + k + half];
                    x[start + k + half] = x[start + k] - t;
                    x[start + k] += t;
                }
            }
        }
    }

private:
    std::array<std::complex<double>, PEER_FFT_POINTS / 2> twiddle_{};
    std::array<std::uint16_t, PEER_FFT_POINTS> reversed_{};
};

const Fft& fft() {
    static const Fft instance;
    return instance;
}

double rms(const std::int16_t* frames, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(frames[i]) * frames[i];
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// At 44100 Hz these come to 882 frames per envelope window, a hop of 220.5 frames, 2000 hops per
// segment, a search of 20 hops either way, 4410 frames per pitch window and 441000 per segment.
// The hop counts are rounded because a quotient landing just under 20 would be cut to 19 by a
// plain cast.
const std::size_t ENVELOPE_FRAMES = static_cast<std::size_t>(PEER_ENVELOPE_SECONDS * PEER_RATE);
constexpr double HOP_FRAMES = PEER_ENVELOPE_HOP_SECONDS * PEER_RATE;
const std::size_t SEGMENT_HOPS = static_cast<std::size_t>(std::lround(PEER_SEGMENT_SECONDS / PEER_ENVELOPE_HOP_SECONDS));
const int MAX_SHIFT_HOPS = static_cast<int>(std::lround(PEER_SHIFT_SECONDS / PEER_ENVELOPE_HOP_SECONDS));
const std::size_t PITCH_FRAMES = static_cast<std::size_t>(PEER_PITCH_SECONDS * PEER_RATE);
const std::size_t SEGMENT_FRAMES = static_cast<std::size_t>(PEER_SEGMENT_SECONDS * PEER_RATE);

// The envelope value `d` hops after index i; before the start and past the end a render
// is silent.
double shifted(const std::vector<double>& v, std::size_t i, int d) {
    // The sum is signed so that index 5 with a shift of -20 gives -15 and reads as silence instead
    // of wrapping to a huge index.
    const auto at = static_cast<std::ptrdiff_t>(i) + d;
    return at >= 0 && static_cast<std::size_t>(at) < v.size() ? v[static_cast<std::size_t>(at)] : 0.0;
}

// Only `p` moves, so a positive `d` means that `p` is late. The values shifted in at the edges
// come from the neighbouring segments, not from silence, unless the render itself ends there.
double segment_correlation(const std::vector<double>& p, const std::vector<double>& r, std::size_t from,
                           std::size_t to, int d) {
    std::vector<double> a, b;
    for (std::size_t i = from; i < to; ++i) {
        a.push_back(shifted(p, i, d));
        b.push_back(shifted(r, i, 0));
    }
    return peer_envelope_correlation(std::move(a), std::move(b));
}

// The level from which a window is heard, for one render.
double heard_threshold(const std::vector<std::int16_t>& frames) {
    const std::vector<double> levels = peer_rms_windows(frames, PITCH_FRAMES, static_cast<double>(PITCH_FRAMES));
    const double loudest = levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
    // A loudest window of 9000 gives a threshold of 90; below 1600 the floor of 16 takes over, as
    // it does for a render too short for one window.
    return std::max(loudest * SOUND_RELATIVE, SOUND_FLOOR);
}

// Takes a copy because nth_element reorders it. With an even count the upper of the two middle
// values is returned, 3 for {1, 2, 3, 4}. The input must not be empty, since the middle element is
// dereferenced.
double median_of(std::vector<double> v) {
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

// Every pitch window of the reference against the played render's window at its
// segment's shift; windows heard in both count.
PitchAgreement pitch_at_shifts(const MonoPcm& a, const MonoPcm& b, const std::vector<int>& shift_hops, PitchRule rule) {
    const double heard_a = heard_threshold(a.frames), heard_b = heard_threshold(b.frames);
    std::vector<double> ratios;
    for (std::size_t at_b = 0; at_b + PITCH_FRAMES <= b.frames.size(); at_b += PITCH_FRAMES) {
        if (shift_hops.empty()) break;
        // The envelope search left one shift per segment; window 100 starts at frame 441000 and so
        // takes the shift of segment 1. The bound keeps the index inside the list.
        const std::size_t segment = std::min(at_b / SEGMENT_FRAMES, shift_hops.size() - 1);
        // Three hops are 661.5 frames, rounded to 662. A positive shift reads later in the played
        // render, the same sense as in segment_correlation.
        const auto at_a = static_cast<std::ptrdiff_t>(at_b) + std::lround(shift_hops[segment] * HOP_FRAMES);
        // A shift can push the window over either end of the played render; such a window is left
        // out instead of being counted as a disagreement.
        if (at_a < 0 || static_cast<std::size_t>(at_a) + PITCH_FRAMES > a.frames.size()) continue;
        const std::int16_t* wa = a.frames.data() + at_a;
        const std::int16_t* wb = b.frames.data() + at_b;
        if (rms(wa, PITCH_FRAMES) < heard_a || rms(wb, PITCH_FRAMES) < heard_b) continue;
        // The divisor cannot be zero, because the peak search starts at bin 8 and the fit moves it
        // by at most half a bin.
        ratios.push_back(peer_window_peak_hz(wa, PITCH_FRAMES) / peer_window_peak_hz(wb, PITCH_FRAMES));
    }
    PitchAgreement result;
    result.windows = ratios.size();
    result.ratio = rule.ratio;
    if (ratios.empty()) return result;
    if (rule.measured) {
        // With 1.0 expected, a median of 1.03 is 0.03 off and refused, while 1.015 passes. The
        // median is taken from a copy, as the loop below still needs the ratios.
        result.ratio = median_of(ratios);
        result.ratio_ok = std::abs(result.ratio / rule.ratio - 1) <= PEER_RATIO_ALLOWANCE;
    }
    for (double& x : ratios) x = std::abs(x / result.ratio - 1);
    result.median = median_of(std::move(ratios));
    return result;
}

}  // namespace

// Walks the chunks until the data chunk, skipping unknown ones. `out.rate` is stored as soon as
// the format is accepted, so `out` may be changed even when 0 is returned.
int peer_read_wav(const std::filesystem::path& path, MonoPcm& out, std::string& why) {
    File f{std::fopen(path.c_str(), "rb")};
    if (!f) {
        why = "cannot open " + path.string();
        return 0;
    }
    std::uint8_t riff[12];
    if (std::fread(riff, 1, sizeof riff, f.get()) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        why = "not a RIFF/WAVE file: " + path.string();
        return 0;
    }
    bool have_format = false;
    for (;;) {
        std::uint8_t chunk[8];
        if (std::fread(chunk, 1, sizeof chunk, f.get()) != sizeof chunk) {
            why = "no data chunk in " + path.string();
            return 0;
        }
        const std::uint32_t size = le32_at(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            std::uint8_t fmt[16];
            // Longer format chunks are accepted: the first 16 bytes are read and the remainder is
            // skipped below.
            if (size < sizeof fmt || std::fread(fmt, 1, sizeof fmt, f.get()) != sizeof fmt) {
                why = "short format chunk in " + path.string();
                return 0;
            }
            if (le16_at(fmt) != 1 || le16_at(fmt + 2) != 1 || le16_at(fmt + 14) != 16) {
                why = "not 16-bit mono PCM: " + path.string();
                return 0;
            }
            out.rate = le32_at(fmt + 4);
            have_format = true;
            // Chunks are padded to an even size.
            if (std::fseek(f.get(), static_cast<long>(size - sizeof fmt + (size & 1u)), SEEK_CUR) != 0) return 0;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                why = "data before format in " + path.string();
                return 0;
            }
            // A WAV written to a pipe may declare more data than follows; read what is there.
            out.frames.clear();
            // The even size keeps a 16-bit sample from straddling two full reads; a lone last byte
            // is dropped.
            std::uint8_t buffer[8192];
            std::size_t left = size, got = 0;
            while (left > 0 && (got = std::fread(buffer, 1, std::min(left, sizeof buffer), f.get())) > 0) {
                for (std::size_t i = 0; i + 1 < got; i += 2)
                    out.frames.push_back(static_cast<std::int16_t>(le16_at(buffer + i)));
                left -= got;
            }
            return 1;
        } else if (std::fseek(f.get(), static_cast<long>(size + (size & 1u)), SEEK_CUR) != 0) {
            why = "cut chunk in " + path.string();
            return 0;
        }
    }
}

int peer_write_wav(const std::filesystem::path& path, const MonoPcm& pcm) {
    const auto data_bytes = static_cast<std::uint32_t>(pcm.frames.size() * 2);
    std::uint8_t h[WAV_HEADER_BYTES] = {};
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte head: 44 - 8 = 36 plus the samples, so 4410 frames
    // give 8856.
    put_le32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);
    put_le16(h + 22, 1);
    put_le32(h + 24, pcm.rate);
    put_le32(h + 28, pcm.rate * 2);
    put_le16(h + 32, 2);
    put_le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_le32(h + 40, data_bytes);
    File f{std::fopen(path.c_str(), "wb")};
    if (!f || std::fwrite(h, 1, sizeof h, f.get()) != sizeof h) return 0;
    std::vector<std::uint8_t> bytes(data_bytes);
    for (std::size_t i = 0; i < pcm.frames.size(); ++i) put_le16(bytes.data() + 2 * i, static_cast<std::uint16_t>(pcm.frames[i]));
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return 0;
    // Buffered bytes may reach the disk only at the close, so its result counts too. release()
    // hands the file over so that the deleter does not close it twice.
    return std::fclose(f.release()) == 0;
}

std::vector<double> peer_rms_windows(const std::vector<std::int16_t>& frames, std::size_t window, double hop) {
    std::vector<double> levels;
    // A zero hop would never advance and the loop would not end; the negated test also turns away
    // NaN.
    if (window == 0 || !(hop > 0)) return levels;
    for (std::size_t k = 0;; ++k) {
        // Multiplying from k instead of adding hops keeps the fraction from being lost: a hop of
        // 220.5 starts windows at 0, 220, 441, 661.
        const auto at = static_cast<std::size_t>(static_cast<double>(k) * hop);
        if (at + window > frames.size()) break;
        levels.push_back(rms(frames.data() + at, window));
    }
    return levels;
}

std::vector<double> peer_envelope(const MonoPcm& pcm) {
    return peer_rms_windows(pcm.frames, ENVELOPE_FRAMES, HOP_FRAMES);
}

double peer_envelope_correlation(std::vector<double> a, std::vector<double> b) {
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0.0);
    b.resize(n, 0.0);
    // Two empty envelopes count as equal, and returning here avoids dividing by zero.
    if (n == 0) return 1.0;
    double mean_a = 0, mean_b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mean_a += a[i];
        mean_b += b[i];
    }
    mean_a /= static_cast<double>(n);
    mean_b /= static_cast<double>(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += (a[i] - mean_a) * (b[i] - mean_b);
        aa += (a[i] - mean_a) * (a[i] - mean_a);
        bb += (b[i] - mean_b) * (b[i] - mean_b);
    }
    // A flat envelope has no variance to divide by. One flat side gives 0, and two flat ones give
    // 1 only if their values match.
    if (aa == 0 || bb == 0) return aa == bb && a == b ? 1.0 : 0.0;
    return ab / std::sqrt(aa * bb);
}

// A Hann window over the frames, zero-padded to the transform length: the taper keeps a
// loud partial's leakage from hiding quieter ones, the padding samples the spectrum more
// finely, and a parabola through the log magnitudes around the top bin places the peak
// between bins (a bin is 5.4 Hz, 13 % of 40 Hz; the fit brings that to a small fraction).
double peer_window_peak_hz(const std::int16_t* frames, std::size_t count) {
    count = std::min(count, PEER_FFT_POINTS);
    // make_unique zeroes the array, which supplies the padding after `count`, and the heap keeps
    // 128 KiB off the stack.
    auto x = std::make_unique<std::array<std::complex<double>, PEER_FFT_POINTS>>();
    for (std::size_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count));
        (*x)[i] = w * frames[i];
    }
    fft().run(*x);
    constexpr double bin_hz = double{PEER_RATE} / PEER_FFT_POINTS;
    // The band covers bins 8 to 928, so the neighbours read for the fit, top - 1 and top + 1,
    // always exist.
    const auto low = static_cast<std::size_t>(std::ceil(PEER_PITCH_LOW_HZ / bin_hz));
    const auto high = static_cast<std::size_t>(std::floor(PEER_PITCH_HIGH_HZ / bin_hz));
    std::size_t top = low;
    for (std::size_t k = low; k <= high; ++k)
        if (std::norm((*x)[k]) > std::norm((*x)[top])) top = k;
    // The small addend keeps the logarithm finite when a bin is exactly zero, as in silence.
    const double before = std::log(std::norm((*x)[top - 1]) + 1e-12);
    const double at = std::log(std::norm((*x)[top]) + 1e-12);
    const double after = std::log(std::norm((*x)[top + 1]) + 1e-12);
    const double curve = before - 2 * at + after;
    // Log magnitudes 1, 2 and 1.5 give a curve of -1.5 and an offset of +0.17, towards the louder
    // neighbour. At a band edge the top bin need not be a local peak, so a curve that does not
    // bend down gets no offset and the clamp holds the others to half a bin.
    const double offset = curve < 0 ? std::clamp(0.5 * (before - after) / curve, -0.5, 0.5) : 0.0;
    return (static_cast<double>(top) + offset) * bin_hz;
}

SoundFigures peer_compare_sound(const MonoPcm& played, const MonoPcm& reference, PitchRule rule) {
    const std::vector<double> p = peer_envelope(played), r = peer_envelope(reference);
    const std::size_t n = std::max(p.size(), r.size());
    SoundFigures figures;
    std::vector<int> shift_hops;
    std::vector<double> joined_p, joined_r;
    // `n` follows the longer envelope, so the part one render lacks is compared as silence and
    // lowers the figure.
    for (std::size_t from = 0; from < n; from += SEGMENT_HOPS) {
        const std::size_t to = std::min(n, from + SEGMENT_HOPS);
        // Nearer shifts first, and only a strictly better one replaces them, so a segment
        // that correlates alike at every shift (silence in both) keeps its place.
        int best = 0;
        double best_r = segment_correlation(p, r, from, to, 0);
        for (int k = 1; k <= MAX_SHIFT_HOPS; ++k)
            for (const int d : {-k, k}) {
                const double c = segment_correlation(p, r, from, to, d);
                if (c > best_r) {
                    best_r = c;
                    best = d;
                }
            }
        shift_hops.push_back(best);
        figures.shifts.push_back(best * PEER_ENVELOPE_HOP_SECONDS);
        // Neighbouring segments with different shifts skip or repeat a few played hops at the
        // seam: shifts of 4 and then 10 jump from hop 2003 to 2010.
        for (std::size_t i = from; i < to; ++i) {
            joined_p.push_back(shifted(p, i, best));
            joined_r.push_back(shifted(r, i, 0));
        }
    }
    figures.envelope = peer_envelope_correlation(joined_p, joined_r);
    figures.pitch = pitch_at_shifts(played, reference, shift_hops, rule);
    return figures;
}

// The two allowances meet at 20 s: 10 s allows 0.2 s, 100 s allows 1 s, and the limit itself still
// agrees.
bool peer_durations_agree(double measured, double expected) {
    return std::abs(measured - expected) <= std::max(PEER_DURATION_RELATIVE * expected, PEER_DURATION_SECONDS);
}

}  // namespace ruzizi
