/*
 * Builds synthetic tracker modules in memory and writes them to disk for timing. A table pairs
 * each file name with a captureless function, so nothing is generated until the write step calls
 * it. The makers lay down a zeroed header, patch fields at fixed offsets, then append patterns and
 * sample noise in file order. They keep offsets, not pointers, into the growing vector, because an
 * append may move its storage. The random streams start from constant seeds, so adding, dropping
 * or reordering a draw changes all that follows it in that stream.
 */
#include "bench/bench_formats.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_mod.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// A fixed generator, so every run measures the same files.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        // Unsigned overflow wraps modulo 2^32, which the generator relies on. With an odd
        // multiplier and an odd increment the lowest bit of the state merely alternates, so the
        // low byte is dropped. Results have 24 bits: shifts by callers must stay below 24 to find
        // any.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    // n must not be zero; the result is 0..n-1.
    unsigned below(unsigned n) { return next() % n; }
};

// Both bytes must already exist, and bits above the sixteenth are lost without notice.
void put_le16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The terminating zero is not copied. Padding comes from the zeroed buffer, and a four-byte tag
// does not spill into the field after it.
void put_text(Bytes& b, std::size_t at, const char* text) { std::memcpy(b.data() + at, text, std::strlen(text)); }
void append_noise(Bytes& b, std::size_t n, std::uint32_t seed) {
    Lcg noise{seed};
    const std::size_t at = b.size();
    b.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(noise.next());
}

// Ultra Tracker, version 3: 32 channels, 64-row tracks of five-byte events in which
// about one event in eight is a repeat of two to four rows.
Bytes make_ult(unsigned patterns) {
    constexpr unsigned channels = 32, samples = 8, sample_bytes = 16384;
    // 851 bytes: 48 of header, the sample count, eight 64-byte sample records, 256 orders, two
    // count bytes and one pan byte per channel.
    Bytes b(48 + 1 + 64 * samples + 256 + 2 + channels, 0);
    put_text(b, 0, "MAS_UTrack_V003");
    put_text(b, 15, "ruzizi benchmark");
    b[48] = samples;
    for (unsigned i = 0; i < samples; ++i) {
        const std::size_t at = 49 + 64 * i;
        put_text(b, at, "generated sample");
        put_le32(b, at + 44, 0);
        put_le32(b, at + 48, sample_bytes);
        put_le32(b, at + 52, 0);
        put_le32(b, at + 56, sample_bytes);
        b[at + 60] = 255;
        // Alternate samples carry the flag, so both kinds are present in one file.
        b[at + 61] = i % 2 == 0 ? 0x08 : 0;
    }
    std::size_t at = 49 + 64 * samples;
    // With 128 patterns the entries 128..255 become 0xFF; with 256 all the slots are used and no
    // such entry is left.
    for (unsigned p = 0; p < 256; ++p) b[at + p] = static_cast<std::uint8_t>(p < patterns ? p : 0xFF);
    at += 256;
    // Both counts are stored less one, which lets 256 patterns fit a byte as 255.
    b[at] = channels - 1;
    b[at + 1] = static_cast<std::uint8_t>(patterns - 1);
    for (unsigned c = 0; c < channels; ++c) b[at + 2 + c] = static_cast<std::uint8_t>(c % 16);
    Lcg random{7};
    // Events are stored track by track: 256 patterns of 32 channels give 8192 tracks.
    for (unsigned t = 0; t < channels * patterns; ++t) {
        // The step is at the end of the body, because one stored event may cover several rows.
        for (unsigned row = 0; row < 64;) {
            const std::uint32_t r = random.next();
            const bool has_note = (r & 1) != 0;
            // Braces evaluate their elements from left to right, so the draws happen in a fixed
            // order. The same calls as function arguments could be ordered differently by another
            // compiler and change the file.
            const std::uint8_t event[5] = {
                static_cast<std::uint8_t>(has_note ? 1 + (r >> 1) % 72 : 0),
                static_cast<std::uint8_t>(has_note ? 1 + (r >> 8) % samples : 0),
                static_cast<std::uint8_t>(((r >> 12) & 3) == 0 ? random.next() & 0xFF : 0),
                static_cast<std::uint8_t>(random.next()),
                static_cast<std::uint8_t>(random.next()),
            };
            unsigned rows = 1;
            // Three zero bits select one event in eight. The marker 0xFC and the row count go
            // before the event: a remainder of 2 gives FC 04 and five event bytes, seven bytes for
            // four rows.
            if (((r >> 14) & 7) == 0) {
                rows = 2 + (r >> 17) % 3;
                b.push_back(0xFC);
                b.push_back(static_cast<std::uint8_t>(rows));
            }
            b.insert(b.end(), event, event + 5);
            row += rows;
        }
    }
    append_noise(b, std::size_t{samples} * sample_bytes, 11);
    return b;
}

// Farandole: 16 channels, every pattern 256 rows, every event with a note, a
// volume or a tempo about half the time.
Bytes make_far(unsigned patterns) {
    constexpr unsigned samples = 8, sample_bytes = 65536;
    // The order block is 256 orders, three single bytes and 256 two-byte pattern lengths: 256 + 3
    // + 512 = 771.
    constexpr std::size_t header = 98, order_block = 771;
    // Each row takes 16 channels of four bytes, so a pattern is 2 + 256 * 64 = 16386 bytes, which
    // fits its 16-bit length. The loop that writes the events must produce exactly this many.
    constexpr unsigned rows = 256, pattern_bytes = 2 + rows * 64;
    Bytes b(header + order_block, 0);
    b[0] = 'F', b[1] = 'A', b[2] = 'R', b[3] = 0xFE;
    put_text(b, 4, "ruzizi benchmark");
    b[44] = 0x0D, b[45] = 0x0A, b[46] = 0x1A;
    put_le16(b, 47, header + order_block);
    b[49] = 0x10;
    for (unsigned c = 0; c < 16; ++c) b[50 + c] = 1;
    b[75] = 4;
    for (unsigned c = 0; c < 16; ++c) b[76 + c] = static_cast<std::uint8_t>(c);
    for (unsigned p = 0; p < 256; ++p) b[header + p] = static_cast<std::uint8_t>(p < patterns ? p : 0xFF);
    b[header + 256] = static_cast<std::uint8_t>(patterns);
    b[header + 257] = static_cast<std::uint8_t>(patterns);
    // Lengths of patterns that do not exist stay zero from the initial fill.
    for (unsigned p = 0; p < patterns; ++p) put_le16(b, header + 259 + 2 * p, pattern_bytes);
    Lcg random{3};
    for (unsigned p = 0; p < patterns; ++p) {
        // 254 fits in a byte, where the row count of 256 itself would not.
        b.push_back(rows - 2);
        b.push_back(0);
        for (unsigned e = 0; e < rows * 16; ++e) {
            // One draw feeds the four bytes from separate bits: bit 0 decides on note and sample,
            // bit 11 on the volume, and bits 16 to 18, when all zero, on the effect. The sample
            // number counts from zero here, unlike in the other makers.
            const std::uint32_t r = random.next();
            const bool has_note = (r & 1) != 0;
            b.push_back(static_cast<std::uint8_t>(has_note ? 1 + (r >> 1) % 72 : 0));
            b.push_back(static_cast<std::uint8_t>(has_note ? (r >> 8) % samples : 0));
            b.push_back(static_cast<std::uint8_t>(((r >> 11) & 1) != 0 ? (r >> 12) & 0x0F : 0));
            b.push_back(static_cast<std::uint8_t>(((r >> 16) & 7) == 0 ? 0xF0 | ((r >> 19) & 0x0F) : 0));
        }
    }
    // A bit map of the samples present, eight per byte. The single 0xFF stands for the eight
    // samples below, so changing their count means changing this too.
    const std::uint8_t map[8] = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), map, map + 8);
    for (unsigned i = 0; i < samples; ++i) {
        const std::size_t at = b.size();
        b.resize(at + 48, 0);
        put_text(b, at, "generated sample");
        put_le32(b, at + 32, sample_bytes);
        b[at + 37] = 64;
        put_le32(b, at + 42, sample_bytes);
        b[at + 47] = i % 2 == 0 ? 8 : 0;
        // Sample data follows its own record directly, so records and data alternate. The seed
        // differs per sample to keep the data distinct.
        append_noise(b, sample_bytes, 17 + i);
    }
    return b;
}

// MultiTracker: 32 channels, `tracks` distinct stored tracks, patterns that name
// them in turn.
Bytes make_mtm(unsigned tracks) {
    constexpr unsigned channels = 32, samples = 16, sample_bytes = 70000;
    // Rounded up so that each track is named at least once: 2000 tracks need (2000 + 31) / 32 = 63
    // patterns.
    const unsigned patterns = (tracks + channels - 1) / channels;
    Bytes b(66 + 37 * samples + 128, 0);
    put_text(b, 0, "MTM");
    b[3] = 0x10;
    put_text(b, 4, "ruzizi benchmark");
    put_le16(b, 24, tracks);
    b[26] = static_cast<std::uint8_t>(patterns - 1);
    // The order table has 128 slots; patterns beyond that are stored but not played.
    const unsigned orders = patterns < 128 ? patterns : 128;
    b[27] = static_cast<std::uint8_t>(orders - 1);
    b[30] = samples;
    b[32] = 64;
    b[33] = channels;
    for (unsigned c = 0; c < channels; ++c) b[34 + c] = static_cast<std::uint8_t>(c % 16);
    for (unsigned i = 0; i < samples; ++i) {
        const std::size_t at = 66 + 37 * i;
        put_text(b, at, "generated sample");
        put_le32(b, at + 22, sample_bytes);
        put_le32(b, at + 30, i % 2 == 0 ? sample_bytes : 0);
        b[at + 35] = 64;
    }
    for (unsigned p = 0; p < orders; ++p) b[66 + 37 * samples + p] = static_cast<std::uint8_t>(p);
    Lcg random{5};
    for (unsigned t = 0; t < tracks; ++t) {
        for (unsigned row = 0; row < 64; ++row) {
            const std::uint32_t r = random.next();
            // A cell packs six bits of note, six of instrument, four of effect and eight of
            // parameter into three bytes. Note 10, instrument 16 and effect 5 give 0x29, 0x05 and
            // the parameter. Notes end at 60 because 63 is the most that six bits hold.
            const unsigned note = (r & 1) != 0 ? 1 + (r >> 1) % 60 : 0;
            const unsigned instrument = note != 0 ? 1 + (r >> 7) % samples : 0;
            const unsigned effect = ((r >> 12) & 3) == 0 ? (r >> 14) & 0x0F : 0;
            b.push_back(static_cast<std::uint8_t>(note << 2 | instrument >> 4));
            b.push_back(static_cast<std::uint8_t>((instrument & 0x0F) << 4 | effect));
            // The parameter is drawn only when there is an effect, so the effect choice also
            // shifts the stream for later rows.
            b.push_back(static_cast<std::uint8_t>(effect != 0 ? random.next() : 0));
        }
    }
    for (unsigned p = 0; p < patterns; ++p) {
        for (unsigned c = 0; c < channels; ++c) {
            const std::size_t at = b.size();
            b.resize(at + 2);
            // Track numbers start at 1, since 0 names the empty track. 63 patterns have 2016
            // places for 2000 tracks, so the last 16 wrap round to tracks 1..16.
            put_le16(b, at, 1 + (p * channels + c) % tracks);
        }
    }
    append_noise(b, std::size_t{samples} * sample_bytes, 13);
    return b;
}

// Scream Tracker 3: 16 channels, rows with events in four channels, and a hundred
// samples of 1 MiB (half of them for half the patterns).
Bytes make_s3m(unsigned patterns) {
    constexpr unsigned channels = 16, orders = 256;
    // Fewer than ten patterns would give no samples at all.
    const unsigned samples = patterns / 10;
    constexpr std::uint32_t sample_bytes = 1 << 20;
    Bytes b(96, 0);
    put_text(b, 0, "ruzizi benchmark");
    b[28] = 0x1A;
    b[29] = 16;
    put_le16(b, 32, orders);
    put_le16(b, 34, samples);
    put_le16(b, 36, patterns);
    put_le16(b, 40, 0x1320);
    put_le16(b, 42, 2);
    put_text(b, 44, "SCRM");
    b[48] = 64, b[49] = 6, b[50] = 125, b[51] = 0xB0;
    for (unsigned c = 0; c < 32; ++c) b[64 + c] = static_cast<std::uint8_t>(c < channels ? c : 255);
    // With 500 or 1000 patterns the remainder is i itself, so the orders name patterns 0..255 and
    // the value fits its byte.
    for (unsigned i = 0; i < orders; ++i) b.push_back(static_cast<std::uint8_t>(i % patterns));
    const std::size_t pointers_at = b.size();
    // Room for the pointers, instruments first and then patterns. They are filled in below, once
    // each block's position is known.
    b.resize(pointers_at + 2 * (samples + patterns));
    // Pointers count paragraphs of 16 bytes, so a block must start on a multiple of 16 or its
    // pointer would name an earlier byte. A size of 17 grows to 32; 32 stays.
    auto align = [&b] { b.resize((b.size() + 15) / 16 * 16, 0); };
    align();
    const std::size_t instruments_at = b.size();
    // Records of 80 bytes are five paragraphs each, so they stay aligned with no padding between
    // them.
    b.resize(instruments_at + 80 * samples, 0);
    Lcg random{9};
    for (unsigned p = 0; p < patterns; ++p) {
        align();
        // A 16-bit paragraph number reaches just under 1 MiB. Patterns therefore have to come
        // before the sample data, whose first sample alone would push them out of reach.
        put_le16(b, pointers_at + 2 * (samples + p), static_cast<unsigned>(b.size() / 16));
        const std::size_t length_at = b.size();
        b.resize(length_at + 2);
        for (unsigned row = 0; row < 64; ++row) {
            for (unsigned k = 0; k < 4; ++k) {
                const std::uint32_t r = random.next();
                // Each k has its own group of four channels, so a row never names a channel twice:
                // k = 2 with low bits 1 gives channel 9.
                std::uint8_t flags = static_cast<std::uint8_t>(4 * k + (r & 3));
                if (((r >> 2) & 1) != 0) flags |= 0x20;
                if (((r >> 3) & 3) == 0) flags |= 0x40;
                if (((r >> 5) & 3) < 2) flags |= 0x80;
                // An event must carry something. For channel 0 a flag byte without any of these
                // bits would be 0, which is the end of the row.
                if ((flags & 0xE0) == 0) flags |= 0x20;
                b.push_back(flags);
                if ((flags & 0x20) != 0) {
                    b.push_back(static_cast<std::uint8_t>(((r >> 7) % 8) << 4 | (r >> 10) % 12));
                    b.push_back(static_cast<std::uint8_t>(1 + (r >> 14) % 99));
                }
                if ((flags & 0x40) != 0) b.push_back(static_cast<std::uint8_t>((r >> 18) % 65));
                if ((flags & 0x80) != 0) {
                    b.push_back(static_cast<std::uint8_t>(1 + random.below(20)));
                    b.push_back(static_cast<std::uint8_t>(random.next()));
                }
            }
            b.push_back(0);
        }
        // The length counts its own two bytes, and is known only after the last row.
        put_le16(b, length_at, static_cast<unsigned>(b.size() - length_at));
    }
    for (unsigned i = 0; i < samples; ++i) {
        align();
        const std::size_t rec = instruments_at + 80 * i;
        put_le16(b, pointers_at + 2 * i, static_cast<unsigned>(rec / 16));
        // Sample data lies beyond 16-bit reach, so its paragraph is split into a high byte and a
        // low word: 0x12345 is stored as 01 at offset 13, then 45 23.
        const std::size_t data_paragraph = b.size() / 16;
        b[rec] = 1;
        b[rec + 13] = static_cast<std::uint8_t>(data_paragraph >> 16);
        put_le16(b, rec + 14, static_cast<unsigned>(data_paragraph & 0xFFFF));
        put_le32(b, rec + 16, sample_bytes);
        put_le32(b, rec + 24, sample_bytes);
        b[rec + 28] = 64;
        b[rec + 31] = i % 2 == 0 ? 1 : 0;
        put_le32(b, rec + 32, 8363);
        put_text(b, rec + 48, "generated sample");
        put_text(b, rec + 76, "SCRS");
        append_noise(b, sample_bytes, 19 + i);
    }
    return b;
}

// The tag and the channel count must agree. With 128 patterns this equals BENCH_LARGE.
BenchModShape mod_shape(std::uint8_t patterns) { return {{'3', '2', 'C', 'N'}, 32, patterns, 31, 131070}; }

// Every byte of every cell at random: notes off the period table, any effect.
Bytes make_random_mod(std::uint8_t patterns) {
    Bytes b = make_bench_mod(mod_shape(patterns));
    Lcg random{21};
    // Overwrites just the cells, between the 1084-byte header and the sample data: 32 channels *
    // 64 rows * 4 bytes for each pattern.
    for (std::size_t at = 1084; at < 1084 + std::size_t{patterns} * 32 * 64 * 4; ++at) {
        b[at] = static_cast<std::uint8_t>(random.next());
    }
    return b;
}
}  // namespace

// The numbers in the names count patterns for MOD, FAR and S3M, but tracks for ULT and MTM:
// make_ult(256) yields 256 * 32 = 8192 tracks.
std::vector<BenchFile> bench_files() {
    return {
        {"mod-distinct-128.mod", [] { return make_bench_mod(mod_shape(128), false); }},
        {"mod-distinct-64.mod", [] { return make_bench_mod(mod_shape(64), false); }},
        {"mod-random-128.mod", [] { return make_random_mod(128); }},
        {"ult-8192.ult", [] { return make_ult(256); }},
        {"ult-4096.ult", [] { return make_ult(128); }},
        {"far-256.far", [] { return make_far(256); }},
        {"far-128.far", [] { return make_far(128); }},
        {"mtm-2000.mtm", [] { return make_mtm(2000); }},
        {"s3m-1000.s3m", [] { return make_s3m(1000); }},
        {"s3m-500.s3m", [] { return make_s3m(500); }},
    };
}

// The folder must exist already. A failed write leaves a partial file behind.
int write_bench_file(const BenchFile& file, const char* folder) {
    const std::vector<std::uint8_t> bytes = file.make();
    const std::string path = std::string(folder) + "/" + file.name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 0;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose stands first so that it runs even after a short write; buffered data may also fail
    // only at this point.
    ok = std::fclose(out) == 0 && ok;
    return ok ? 1 : 0;
}
