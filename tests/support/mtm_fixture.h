// Builder of small MTM files for the reader's tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/support.h"

// Offsets of the parts of a file built from the fixture.
struct MtmLayout {
    std::size_t samples;   // first sample record
    std::size_t orders;    // order list
    std::size_t tracks;    // first stored track
    std::size_t patterns;  // first pattern record
    std::size_t comment;
    std::size_t data;      // first byte of sample data
    std::size_t sample(std::size_t i) const { return samples + 37 * i; }
    std::size_t track(std::size_t k) const { return tracks + 192 * (k - 1); }  // stored tracks count from 1
    std::size_t pattern(std::size_t p) const { return patterns + 64 * p; }
};

// What the file holds. The defaults give the smallest file that loads: one channel,
// one pattern, no stored track and one sample without data.
struct MtmFixture {
    std::uint8_t channels = 1;
    std::vector<Bytes> tracks{};                           // stored tracks, each cut or padded to 192 bytes
    std::vector<std::vector<std::uint16_t>> patterns{{}};  // track numbers, padded to 32 with 0
    std::vector<Bytes> sample_data{Bytes{}};               // one per sample record; sets its length
    Bytes comment{};

    // Title and sample names fill their fields to the last byte ("MTM title 0123456789",
    // and "sample name 012345678" followed by 'A' for the first sample, 'B' for the
    // second and so on), pan position i is i & 15, volume 64, finetune 0, no loop,
    // 8-bit samples, and order list entry i is i.
    Bytes build() const;
    MtmLayout layout() const;
};

// One row event as stored: note 0..63, instrument 0..63, effect 0..15, parameter.
std::array<std::uint8_t, 3> mtm_event(unsigned note, unsigned instrument, unsigned effect, unsigned parameter);
// A stored track whose row `row` holds the event and every other row is empty.
Bytes mtm_track_with(std::size_t row, const std::array<std::uint8_t, 3>& event);
