// Builder for small Ultra Tracker files: the smallest file that loads, with every
// part open to change, and the offsets of the parts for cutting a file short.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/support.h"

struct UltSample {
    std::string name = "ULT sample name fills 32 bytes..";
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
    std::uint32_t data_start = 0;
    std::uint32_t data_end = 16;
    std::uint8_t volume = 64;
    std::uint8_t flags = 0;
    std::uint16_t c2_frequency = 8363;  // written for version '4' only
};

// Offsets of the parts of a built file.
struct UltLayout {
    std::size_t sample_count;  // the byte that counts the sample records
    std::size_t samples;       // first sample record
    std::size_t orders;
    std::size_t counts;  // channel byte, then pattern byte
    std::size_t pans;
    std::size_t tracks;  // first stored track
};

struct UltFixture {
    char version = '2';
    std::string title = "ULT fixture title, all 32 bytes.";
    std::uint8_t skipped_pieces = 0;  // the block after the header, in 32-byte pieces
    std::vector<UltSample> samples = {UltSample{}};
    Bytes orders = {0, 0xFF};       // padded with 0xFF to 256 bytes
    std::uint8_t channel_byte = 0;  // channels - 1
    std::uint8_t pattern_byte = 0;  // patterns - 1
    Bytes pans{};                   // written for versions '3' and '4' only
    std::vector<Bytes> tracks{};    // stored tracks in file order; those not given are blank
    Bytes sample_data = Bytes(16, 0x5A);

    Bytes build() const;
    UltLayout layout() const;
    std::size_t sample_record_bytes() const { return version == '4' ? 66 : 64; }
    bool has_pans() const { return version == '3' || version == '4'; }
};

// One plain event: note, instrument, effect numbers (first in the high half), the
// second effect's parameter, then the first effect's.
Bytes ult_plain(std::uint8_t note, std::uint8_t instrument = 0, std::uint8_t effects = 0, std::uint8_t second = 0,
                std::uint8_t first = 0);
// The repeat marker, its count and the plain event it repeats.
Bytes ult_repeat(std::uint8_t count, const Bytes& plain);
// 64 rows without events, stored as one repeat.
Bytes ult_blank_track();
Bytes ult_join(std::initializer_list<Bytes> parts);
