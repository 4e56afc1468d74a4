// Builder for small tagged (and untagged) MOD files.
#pragma once

#include <string>
#include <vector>

#include "tests/support/support.h"

struct ModSample {
    std::string name{};
    unsigned length_words = 0;
    std::uint8_t finetune = 0;
    std::uint8_t volume = 64;
    unsigned loop_start_words = 0;
    unsigned loop_length_words = 0;
};

struct ModFixture {
    std::string title = "tiny song";
    std::string tag = "M.K.";
    unsigned channels = 4;
    unsigned song_length = 1;
    std::vector<std::uint8_t> orders = {0};  // the rest of the 128 order bytes are 0
    std::vector<ModSample> samples{};        // records 1..n; the others are empty
    unsigned patterns = 1;                   // patterns stored in the file
    bool untagged = false;                   // 15 records, order list at 472, patterns at 600

    // Events: pattern, row, channel -> 4 bytes.
    struct Event {
        unsigned pattern, row, channel;
        unsigned sample, period, effect, parameter;
    };
    std::vector<Event> events{};
    Bytes sample_data{};  // appended after the patterns

    Bytes build() const;
};

// A tagged MOD of one note of one 6-byte sample: the smallest song that converts.
Bytes mod_one_note();
// A song slow to walk: 32 channels, speed 31 at tempo 255, every row delayed to 16
// repetitions and every pattern looped 16 times, and 28 channels of arpeggios from a
// period that is no note, so each tick's search for the note runs through the whole
// range; one pass lasts 177 hours. tests/regress/mod/delayed-arpeggios.mod holds it for
// the fuzzer's seeds.
Bytes mod_delayed_arpeggios();
