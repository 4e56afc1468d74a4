// S3M files built in code. The fixture's defaults give the smallest file that
// loads: one kept channel, one order, every instrument a sampled one with 16 bytes of
// data, every pattern 64 rows. A test changes only the bytes it is about, at the
// offsets the layout gives.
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

// Offsets in a built file.
struct S3mLayout {
    std::size_t pointers = 0;              // first paragraph pointer
    std::vector<std::size_t> instruments;  // instrument headers
    std::vector<std::size_t> patterns;     // each at its length word
};

// Layout: header, order list, paragraph pointers, instrument headers, patterns, 16
// decoy bytes where the stream stands after the last pattern, then each instrument's
// sample data at its own paragraph.
struct S3mFixture {
    Bytes orders{0};
    std::array<std::uint8_t, 32> settings = s3m_settings({0});
    std::size_t instruments = 1;
    std::vector<Bytes> patterns{s3m_rows({})};

    Bytes build() const;
    S3mLayout layout() const;
};

// The sample data the fixture stores for an instrument.
Bytes s3m_sample_data(std::size_t instrument);
// The fixture with its one sample grown to `bytes` bytes, so that converting it takes
// long enough for a test to act meanwhile.
Bytes s3m_with_sample_of(std::uint32_t bytes);
