// Builder of 669 files for the reader's tests: the smallest file that loads, with
// every field a test may change at a known offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/support.h"

inline constexpr std::size_t M669_FIX_HEADER = 497;
inline constexpr std::size_t M669_FIX_SAMPLE_COUNT = 110;
inline constexpr std::size_t M669_FIX_PATTERN_COUNT = 111;
inline constexpr std::size_t M669_FIX_ORDERS = 113;
inline constexpr std::size_t M669_FIX_TEMPOS = 241;
inline constexpr std::size_t M669_FIX_LAST_ROWS = 369;
inline constexpr std::size_t M669_FIX_RECORD = 25;
inline constexpr std::size_t M669_FIX_PATTERN = 1536;

struct M669Sample {
    std::string name{};  // written into the 13-byte field, padded with NULs
    std::uint32_t length = 0;
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
};

// The three bytes of the event at (pattern, row, channel); the file has 8 channels.
struct M669Event {
    std::size_t pattern = 0, row = 0, channel = 0;
    std::uint8_t b0 = 0xFF, b1 = 0xFF, b2 = 0xFF;
};

// Offsets in a file of `sample_count` samples.
struct M669Layout {
    std::size_t sample_count = 0;
    std::size_t record(std::size_t i) const { return M669_FIX_HEADER + M669_FIX_RECORD * i; }
    std::size_t pattern(std::size_t p) const { return record(sample_count) + M669_FIX_PATTERN * p; }
    std::size_t event(std::size_t p, std::size_t row, std::size_t channel) const {
        return pattern(p) + (row * 8 + channel) * 3;
    }
};

// A "669" file (marker "if") with these samples and `patterns` patterns: the order
// list plays the patterns once each and is then filled with 0xFF, every last-row
// byte is 63, every event not listed is empty (all three bytes 0xFF), and each
// sample's data (m669_sample_data) follow the patterns. The defaults hold one sample
// "tiny" of 16 bytes looped whole and one pattern.
struct M669Fixture {
    std::vector<M669Sample> samples = {{"tiny", 16, 0, 16}};
    unsigned patterns = 1;
    std::vector<M669Event> events{};

    Bytes build() const;
    M669Layout layout() const { return {samples.size()}; }
};

// The data bytes the builder appends for sample i: each sample's bytes differ from
// the others' so that a lost or swapped byte shows.
Bytes m669_sample_data(std::size_t i, std::uint32_t length);
