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
    std::string name;  // written into the 13-byte field, padded with NULs
    std::uint32_t length;
    std::uint32_t loop_start;
    std::uint32_t loop_end;
};

// A "669" file (marker "if") with these samples and `patterns` patterns: the order
// list plays the patterns once each and is then filled with 0xFF, every last-row
// byte is 63, every event is empty (all three bytes 0xFF), and each sample's data
// (m669_sample_data) follow the patterns.
Bytes m669_file(const std::vector<M669Sample>& samples, unsigned patterns);
// One sample "tiny" of 16 bytes looped whole, one pattern.
Bytes tiny_m669();

// The data bytes the builder appends for sample i: each sample's bytes differ from
// the others' so that a lost or swapped byte shows.
Bytes m669_sample_data(std::size_t i, std::uint32_t length);

// Offsets in a file of `sample_count` samples.
std::size_t m669_record_at(std::size_t i);
std::size_t m669_pattern_at(std::size_t sample_count, std::size_t pattern);
std::size_t m669_event_at(std::size_t sample_count, std::size_t pattern, std::size_t row, std::size_t channel);
// Set the three bytes of one event.
void m669_put_event(Bytes& file, std::size_t sample_count, std::size_t pattern, std::size_t row, std::size_t channel,
                    std::uint8_t b0, std::uint8_t b1, std::uint8_t b2 = 0x5A);
