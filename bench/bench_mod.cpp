/*
 * Builds a MOD file in memory from a shape: header and sample records, then interleaved pattern
 * cells, then noise as sample data. Each track gets its own generator, seeded from its position,
 * so its content does not depend on the order in which tracks are filled. The noise has one
 * constant seed, so equal arguments give equal bytes. The shape's limits are not checked here;
 * callers must keep to them.
 */
#include "bench/bench_mod.h"

#include <cstdio>
#include <cstring>

namespace {
// 20 bytes of title, 31 records of 30 bytes, two single bytes, 128 orders and the four-byte tag:
// 20 + 930 + 2 + 128 + 4 = 1084.
constexpr std::size_t HEADER_BYTES = 1084;
constexpr std::size_t ROWS = 64;

// Three octaves of twelve notes, falling as the pitch rises. The largest, 856 or 0x358, fits the
// 12 bits a cell has for it.
constexpr std::uint16_t periods[] = {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
                                     428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
                                     214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};

// A fixed generator, so every run measures the same file.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// MOD words are stored high byte first. A value above 65535 would lose its upper bits.
void put_be16(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// Half the rows carry a note, a quarter an effect with any parameter. Every fourth
// channel plays the same line in every pattern, as drum and bass lines do, so the
// deduplication finds work too.
void fill_track(std::uint8_t* pattern, const BenchModShape& shape, std::size_t channel, std::uint32_t seed) {
    // The seed alone sets the stream, so two channels given the same seed get equal tracks.
    Lcg random{seed * 2654435761u + 1};
    for (std::size_t row = 0; row < ROWS; ++row) {
        // Cells lie row by row with the channels side by side: row 2 of channel 3 among 4 channels
        // starts at (2 * 4 + 3) * 4 = 44.
        std::uint8_t* event = pattern + (row * shape.channels + channel) * 4;
        std::uint32_t r = random.next();
        unsigned period = (r & 1) != 0 ? periods[(r >> 1) % (sizeof periods / sizeof periods[0])] : 0;
        // The test for zero samples also guards the remainder against division by zero.
        unsigned sample = (r & 1) != 0 && shape.samples != 0 ? 1 + (r >> 7) % shape.samples : 0;
        unsigned effect = 0, parameter = 0;
        if (((r >> 12) & 3) == 0) {
            effect = (r >> 14) & 0x0F;
            parameter = (r >> 18) & 0xFF;
        }
        // The sample number is split over two bytes: sample 31, period 0x358, effect 0xC and
        // parameter 0x20 become 13 58 FC 20.
        event[0] = static_cast<std::uint8_t>((sample & 0x10) | (period >> 8));
        event[1] = static_cast<std::uint8_t>(period & 0xFF);
        event[2] = static_cast<std::uint8_t>((sample & 0x0F) << 4 | effect);
        event[3] = static_cast<std::uint8_t>(parameter);
    }
}
}  // namespace

std::vector<std::uint8_t> make_bench_mod(const BenchModShape& shape, bool repeated_lines) {
    const std::size_t pattern_bytes = std::size_t{shape.channels} * ROWS * 4;
    std::vector<std::uint8_t> file(HEADER_BYTES + shape.patterns * pattern_bytes, 0);
    std::uint8_t* header = file.data();
    std::memcpy(header, "ruzizi benchmark", 16);
    for (std::size_t i = 0; i < shape.samples; ++i) {
        std::uint8_t* record = header + 20 + 30 * i;
        std::snprintf(reinterpret_cast<char*>(record), 22, "generated sample %02zu", i + 1);
        // Lengths count words of two bytes, so 131070 bytes is the 16-bit limit of 65535.
        put_be16(record + 22, shape.sample_bytes / 2);
        record[24] = static_cast<std::uint8_t>(i & 0x0F);
        record[25] = 64;
        put_be16(record + 26, 0);
        // Even entries loop over the whole sample; a loop length of one word means no loop.
        put_be16(record + 28, i % 2 == 0 ? shape.sample_bytes / 2 : 1);
    }
    header[950] = shape.patterns;
    header[951] = 127;
    // More than 128 patterns would run over the tag at 1080.
    for (std::size_t p = 0; p < shape.patterns; ++p) header[952 + p] = static_cast<std::uint8_t>(p);
    std::memcpy(header + 1080, shape.tag, 4);

    for (std::size_t p = 0; p < shape.patterns; ++p) {
        std::uint8_t* pattern = file.data() + HEADER_BYTES + p * pattern_bytes;
        for (std::size_t c = 0; c < shape.channels; ++c) {
            bool repeated = repeated_lines && c % 4 == 3;
            // A repeated channel uses its bare number in each pattern, the others a number of
            // their own: with 32 channels, channel 5 of pattern 2 gets 69, channel 7 stays at 7.
            fill_track(pattern, shape, c, static_cast<std::uint32_t>(repeated ? c : p * shape.channels + c));
        }
    }

    Lcg noise{0x9E3779B9u};
    const std::size_t data_bytes = std::size_t{shape.samples} * shape.sample_bytes;
    // One allocation instead of repeated growth. It may move the buffer, so header must not be
    // used after this.
    file.reserve(file.size() + data_bytes);
    for (std::size_t i = 0; i < data_bytes; ++i) file.push_back(static_cast<std::uint8_t>(noise.next()));
    return file;
}

int write_bench_mod(const BenchModShape& shape, const char* path) {
    const std::vector<std::uint8_t> bytes = make_bench_mod(shape);
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return 0;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    return ok ? 1 : 0;
}
