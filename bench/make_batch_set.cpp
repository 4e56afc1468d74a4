// Writes the generated part of the batch benchmark: make_batch_set <folder> [count]
//
// count files (default 100) of each of MOD, S3M, MTM and 669, alternating between the
// benchmark's small and large shapes at a tenth of their size: 1 pattern and 4
// samples of 410 bytes, or 13 patterns and 31 samples of 13106 bytes, with as many
// channels as the format has up to the shape's. Events vary with the file number, so
// no two files are alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_mod.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// The size wanted of a module. Formats bend it to their limits: S3M takes at most 16 of the
// channels, and 669 ignores the field, having eight.
struct Shape {
    unsigned channels;
    unsigned patterns;
    unsigned samples;
    std::uint32_t sample_bytes;
};
// Both sample sizes are even, so the MOD maker, which rounds down to whole words, uses them
// unchanged.
constexpr Shape tenth_small = {4, 1, 4, 410};
constexpr Shape tenth_large = {32, 13, 31, 13106};

struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        // Wraps modulo 2^32 and returns the upper 24 bits, so shifts by 24 or more would yield
        // nothing.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
void put_text(Bytes& b, std::size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }

// Continues the caller's stream, so the noise depends on how many draws the patterns took. Only
// the sample count and size of the shape are used.
void append_samples(Bytes& file, const Shape& s, Lcg& random) {
    for (std::size_t i = 0; i < std::size_t{s.samples} * s.sample_bytes; ++i) file.push_back(static_cast<std::uint8_t>(random.next()));
}

// Instruments, patterns and sample data follow each other in this order. Pointers to the first two
// are 16-bit paragraph numbers, so both must lie below 1 MiB.
Bytes make_s3m(const Shape& shape, Lcg& random) {
    const unsigned channels = shape.channels < 16 ? shape.channels : 16;
    const std::size_t orders = shape.patterns, pointers_at = 96 + orders;
    Bytes file(96, 0);
    put_text(file, 0, "ruzizi batch benchmark");
    file[28] = 0x1A;
    file[29] = 16;
    put16(file, 32, static_cast<unsigned>(orders));
    put16(file, 34, shape.samples);
    put16(file, 36, shape.patterns);
    put16(file, 40, 0x1320);
    put16(file, 42, 2);
    put_text(file, 44, "SCRM");
    file[48] = 64;
    file[49] = 6;
    file[50] = 125;
    file[51] = 0xB0;
    for (unsigned c = 0; c < 32; ++c) file[64 + c] = static_cast<std::uint8_t>(c < channels ? c : 255);
    for (unsigned p = 0; p < orders; ++p) file.push_back(static_cast<std::uint8_t>(p));
    // The pointer table starts as zeros and is filled as each block is placed, instruments first,
    // then patterns.
    file.resize(pointers_at + 2 * (shape.samples + shape.patterns), 0);
    // Blocks are addressed in units of 16 bytes, so each must start on such a boundary.
    auto align = [&file] { file.resize((file.size() + 15) / 16 * 16, 0); };
    align();
    // Remembers where the records are, since their data pointers can be set only after the
    // patterns have been written.
    std::vector<std::size_t> instrument_at;
    for (unsigned i = 0; i < shape.samples; ++i) {
        instrument_at.push_back(file.size());
        put16(file, pointers_at + 2 * i, static_cast<unsigned>(file.size() / 16));
        // 80 is a multiple of 16, so the next record is aligned too.
        file.resize(file.size() + 80, 0);
        file[instrument_at.back()] = 1;
        put32(file, instrument_at.back() + 16, shape.sample_bytes);
        file[instrument_at.back() + 28] = 64;
        put32(file, instrument_at.back() + 32, 8363);
        put_text(file, instrument_at.back() + 48, "generated sample");
        put_text(file, instrument_at.back() + 76, "SCRS");
    }
    for (unsigned p = 0; p < shape.patterns; ++p) {
        align();
        put16(file, pointers_at + 2 * (shape.samples + p), static_cast<unsigned>(file.size() / 16));
        const std::size_t length_at = file.size();
        file.resize(file.size() + 2, 0);
        for (unsigned row = 0; row < 64; ++row) {
            for (unsigned c = 0; c < channels; ++c) {
                const std::uint32_t r = random.next();
                // An unused cell takes no byte at all; the reader knows the channel from the
                // event's own flag byte.
                if ((r & 1) == 0) continue;
                const bool effect = ((r >> 12) & 3) == 0;
                // 0x20 announces note and instrument, 0x80 an effect. As 0x20 is set in each
                // event, channel 0 cannot produce the byte 0 that ends a row.
                file.push_back(static_cast<std::uint8_t>(c | 0x20 | (effect ? 0x80 : 0)));
                file.push_back(static_cast<std::uint8_t>(((r >> 1) % 7 + 2) << 4 | (r >> 4) % 12));
                file.push_back(static_cast<std::uint8_t>(1 + (r >> 7) % shape.samples));
                if (effect) {
                    file.push_back(static_cast<std::uint8_t>(1 + (r >> 14) % 20));
                    file.push_back(static_cast<std::uint8_t>(r >> 18));
                }
            }
            file.push_back(0);
        }
        // The stored length includes these two bytes.
        put16(file, length_at, static_cast<unsigned>(file.size() - length_at));
    }
    for (unsigned i = 0; i < shape.samples; ++i) {
        align();
        const std::size_t paragraph = file.size() / 16;
        // The paragraph has 24 bits, with the high byte stored ahead of the low word.
        file[instrument_at[i] + 13] = static_cast<std::uint8_t>(paragraph >> 16);
        put16(file, instrument_at[i] + 14, static_cast<unsigned>(paragraph & 0xFFFF));
        // A shape of one sample, so that the data can be aligned anew for each: 410 bytes are
        // followed by 6 of padding before the next.
        const Shape one = {0, 0, 1, shape.sample_bytes};
        append_samples(file, one, random);
    }
    return file;
}

Bytes make_mtm(const Shape& shape, Lcg& random) {
    const unsigned channels = shape.channels;
    // No track is shared between patterns: 13 patterns of 32 channels store 416 tracks.
    const unsigned tracks = shape.patterns * channels;
    Bytes file(66, 0);
    put_text(file, 0, "MTM");
    file[3] = 0x10;
    put_text(file, 4, "ruzizi batch bench");
    put16(file, 24, tracks);
    // Holds the last pattern number, and the next byte the last order, so both are one less than
    // the count.
    file[26] = static_cast<std::uint8_t>(shape.patterns - 1);
    file[27] = static_cast<std::uint8_t>(shape.patterns - 1);
    file[30] = static_cast<std::uint8_t>(shape.samples);
    file[32] = 64;
    file[33] = static_cast<std::uint8_t>(channels);
    for (unsigned c = 0; c < 32; ++c) file[34 + c] = static_cast<std::uint8_t>((c & 1) != 0 ? 12 : 3);
    for (unsigned i = 0; i < shape.samples; ++i) {
        const std::size_t at = file.size();
        file.resize(at + 37, 0);
        put_text(file, at, "generated sample");
        put32(file, at + 22, shape.sample_bytes);
        file[at + 35] = 64;
    }
    // The table has 128 entries whatever the song length; those past the end are 0.
    for (unsigned p = 0; p < 128; ++p) file.push_back(static_cast<std::uint8_t>(p < shape.patterns ? p : 0));
    for (unsigned t = 0; t < tracks; ++t) {
        for (unsigned row = 0; row < 64; ++row) {
            const std::uint32_t r = random.next();
            const unsigned note = (r & 1) != 0 ? 1 + (r >> 1) % 60 : 0;
            const unsigned instrument = note != 0 ? 1 + (r >> 7) % shape.samples : 0;
            const unsigned effect = ((r >> 12) & 3) == 0 ? (r >> 14) & 0x0F : 0;
            // Six bits of note, six of instrument and four of effect over two bytes: note 5 with
            // instrument 17 and no effect gives 0x15 0x10. A zero note or instrument means none,
            // so real ones start at 1.
            file.push_back(static_cast<std::uint8_t>(note << 2 | instrument >> 4));
            file.push_back(static_cast<std::uint8_t>((instrument & 0x0F) << 4 | effect));
            file.push_back(static_cast<std::uint8_t>(effect != 0 ? r >> 18 : 0));
        }
    }
    for (unsigned p = 0; p < shape.patterns; ++p) {
        const std::size_t at = file.size();
        // A pattern has 32 track words even when fewer channels are used. With 4 channels the
        // first pattern reads 1, 2, 3, 4 and then 28 zeros, the number of the empty track.
        file.resize(at + 64, 0);
        for (unsigned c = 0; c < channels; ++c) put16(file, at + 2 * c, 1 + p * channels + c);
    }
    append_samples(file, shape, random);
    return file;
}

Bytes make_669(const Shape& shape, Lcg& random) {
    // 113 bytes and three tables of 128 entries, for order, tempo and last row: 113 + 384 = 497.
    Bytes file(497, 0);
    put_text(file, 0, "if");
    put_text(file, 2, "ruzizi batch benchmark");
    file[110] = static_cast<std::uint8_t>(shape.samples);
    file[111] = static_cast<std::uint8_t>(shape.patterns);
    // 0xFF marks the slots after the last pattern.
    for (unsigned p = 0; p < 128; ++p) file[113 + p] = static_cast<std::uint8_t>(p < shape.patterns ? p : 0xFF);
    for (unsigned p = 0; p < 128; ++p) file[241 + p] = 4;
    for (unsigned p = 0; p < 128; ++p) file[369 + p] = 63;
    for (unsigned i = 0; i < shape.samples; ++i) {
        const std::size_t at = file.size();
        file.resize(at + 25, 0);
        put_text(file, at, "generated");
        put32(file, at + 13, shape.sample_bytes);
        put32(file, at + 21, 0xFFFFF);
    }
    for (unsigned p = 0; p < shape.patterns; ++p) {
        // 64 rows of eight channels, three bytes a cell, stored row by row.
        for (unsigned cell = 0; cell < 64 * 8; ++cell) {
            const std::uint32_t r = random.next();
            if ((r & 1) == 0) {
                // Empty cells are written out because the size of a pattern is fixed. A real note
                // cannot be mistaken for one: its first byte is at most 59 << 2 | 1 = 237.
                file.insert(file.end(), {0xFF, 0x00, 0xFF});
                continue;
            }
            // Note and instrument count from 0 here, unlike in the MTM cells, as emptiness has its
            // own mark.
            const unsigned note = (r >> 1) % 60, instrument = (r >> 7) % shape.samples;
            file.push_back(static_cast<std::uint8_t>(note << 2 | instrument >> 4));
            file.push_back(static_cast<std::uint8_t>((instrument & 0x0F) << 4 | ((r >> 12) & 0x0F)));
            file.push_back(0xFF);
        }
    }
    append_samples(file, shape, random);
    return file;
}

Bytes make_mod(const Shape& shape) {
    // Starts from the four-channel tag, and only a count of 32 changes it. Another channel count
    // would need its own tag here, since tag and count must agree.
    BenchModShape mod{{'M', '.', 'K', '.'}, 4, static_cast<std::uint8_t>(shape.patterns), static_cast<std::uint8_t>(shape.samples),
                      shape.sample_bytes & ~1u};
    if (shape.channels == 32) std::memcpy(mod.tag, "32CN", 4);
    mod.channels = static_cast<std::uint8_t>(shape.channels);
    return make_bench_mod(mod);
}

bool write(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closes the file even after a short write, and counts an error on closing as failure.
    return std::fclose(f) == 0 && ok;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("Usage: make_batch_set <folder> [count]\n", stderr);
        return 2;
    }
    // Text that is not a number reads as 0; the loop then writes nothing and the program succeeds.
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 100;
    for (long n = 0; n < count; ++n) {
        const Shape& shape = n % 2 == 0 ? tenth_small : tenth_large;
        // The multiplier spreads neighbouring file numbers far apart, with wrapping intended. The
        // S3M, MTM and 669 makers share this one stream in the order they are called below, so
        // changing that order changes their bytes.
        Lcg random{static_cast<std::uint32_t>(n) * 2654435761u + 7};
        // The MOD generator has a fixed seed; the sample bytes it writes differ by
        // shape only, so the title carries the number to keep the files apart.
        Bytes mod = make_mod(shape);
        // The text and its terminator take 13 of the 20 title bytes. The remainder keeps the
        // number at six digits, so titles repeat only after a million files.
        std::snprintf(reinterpret_cast<char*>(mod.data()), 20, "batch %06u", static_cast<unsigned>(n % 1000000));
        const std::string base = std::string(argv[1]) + "/gen" + std::to_string(n);
        // Each format gets its own name: the batch refuses two sources of one name.
        if (!write(base + "-mod.mod", mod) || !write(base + "-s3m.s3m", make_s3m(shape, random)) ||
            !write(base + "-mtm.mtm", make_mtm(shape, random)) || !write(base + "-669.669", make_669(shape, random))) {
            // Stops at the first failure; files written earlier stay in the folder.
            std::fprintf(stderr, "%s: write failed\n", base.c_str());
            return 1;
        }
    }
    return 0;
}
