// S3M files built in code. s3m_file() gives the smallest file that loads: one kept
// channel, one order, every instrument a sampled one with 16 bytes of data, every
// pattern 64 rows. A test changes only the bytes it is about, at the offsets the
// helpers below find in the built file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/support.h"

inline constexpr std::size_t S3M_FIXTURE_SAMPLE_BYTES = 16;
inline constexpr std::uint8_t S3M_FIXTURE_DECOY = 0xEE;  // fills the gap between patterns and sample data

// The 32 channel settings: the given values for source channels 0, 1, ..., 255 for the rest.
std::array<std::uint8_t, 32> s3m_settings(const std::vector<std::uint8_t>& first);

// Packed rows of one pattern: the groups of each given row, each row ended by 0, and
// empty rows up to 64.
Bytes s3m_rows(const std::vector<Bytes>& rows);

struct S3mSpec {
    Bytes orders{0};
    std::array<std::uint8_t, 32> settings = s3m_settings({0});
    std::size_t instruments = 1;
    std::vector<Bytes> patterns{s3m_rows({})};
};

// Layout: header, order list, paragraph pointers, instrument headers, patterns, 16
// decoy bytes where the stream stands after the last pattern, then each instrument's
// sample data at its own paragraph.
Bytes s3m_file(const S3mSpec& fixture = {});

// Offsets in a built file, found through its header and paragraph pointers.
std::size_t s3m_pointers_at(const Bytes& file);
std::size_t s3m_instrument_at(const Bytes& file, std::size_t instrument);
std::size_t s3m_pattern_at(const Bytes& file, std::size_t pattern);  // at its length word

// The sample data s3m_file() stores for an instrument.
Bytes s3m_sample_data(std::size_t instrument);
