// Builder for Farandole test files: the smallest file that loads, with every field a
// test may want to change, and the offsets at which its parts landed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

struct FarEvent {
    std::uint8_t note = 0;
    std::uint8_t instrument = 0;
    std::uint8_t volume = 0;
    std::uint8_t effect = 0;
};

struct FarPattern {
    std::size_t number = 0;
    std::uint8_t break_row = 0;  // the pattern has break_row + 2 rows
    std::uint8_t tempo = 4;
    Bytes events{};                                // 64 bytes a row, channel 0 first
    std::optional<std::uint16_t> stored_length{};  // written to the order block; default 2 + events
};

// Sets the event of (row, channel), growing the events to hold the row.
void far_put_event(FarPattern& pattern, std::size_t row, std::size_t channel, FarEvent event);

// Distinct data bytes, so a copy from a wrong offset shows.
Bytes far_sample_data(std::size_t size, std::uint8_t seed);

struct FarSample {
    std::size_t slot = 0;
    std::string name = "SAMPLE NAME FILLING ALL 32 BYTES";
    Bytes data{};
    std::optional<std::uint32_t> stored_length{};  // default data.size()
    std::uint32_t loop_start = 0;
    std::uint32_t loop_end = 0;
    std::uint8_t finetune = 0;
    std::uint8_t volume = 15;
    std::uint8_t type = 0;  // bit 0 = 16-bit data
    std::uint8_t loop_mode = 0;
};

// Offsets at which the parts of a built file landed.
struct FarLayout {
    std::size_t order_block = 0;
    std::vector<std::size_t> pattern_blocks;
    std::size_t sample_map = 0;
    std::vector<std::size_t> sample_headers;
    std::vector<std::size_t> sample_data;
};

// The defaults hold one stored pattern 0 with two rows and no events, and one 8-bit
// sample in slot 0.
struct FarFixture {
    std::string title = "A FARANDOLE TITLE THAT FILLS FORTY BYTES";
    std::uint8_t speed = 6;
    std::array<std::uint8_t, 16> pan{};
    Bytes message{};
    // Offset of the first pattern block; default right after the order block. The
    // blocks are placed where a reader lands moving from the order block by the
    // 16-bit difference, so values below the default wrap forward.
    std::optional<std::uint16_t> header_length{};
    std::uint8_t song_length = 1;
    std::array<std::uint8_t, 256> orders{};
    std::vector<FarPattern> patterns = {FarPattern{.events = Bytes(2 * 64, 0)}};  // ascending numbers
    std::optional<std::array<std::uint8_t, 8>> sample_map{};                     // default: the slots of samples
    std::vector<FarSample> samples = {FarSample{.data = far_sample_data(16, 1)}};  // ascending slots

    Bytes build() const;
    FarLayout layout() const;
};
