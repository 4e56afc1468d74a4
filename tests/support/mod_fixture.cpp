/*
 * Writes a MOD front to back, leaving the patterns zeroed, then patches the events into them by
 * offset, so events may come in any order and the last one for a cell wins. The two functions
 * below only fill in a fixture and build it.
 */
#include "tests/support/mod_fixture.h"

Bytes ModFixture::build() const {
    const std::size_t records = untagged ? 15 : 31;
    ByteWriter w;
    w.text(title, 20);
    for (std::size_t i = 0; i < records; ++i) {
        // Samples past the last record are dropped without an error.
        ModSample s = i < samples.size() ? samples[i] : ModSample{};
        w.text(s.name, 22).be16(s.length_words).u8(s.finetune).u8(s.volume).be16(s.loop_start_words).be16(
            s.loop_length_words);
    }
    w.u8(song_length).u8(127);
    for (std::size_t i = 0; i < 128; ++i) w.u8(i < orders.size() ? orders[i] : 0);
    if (!untagged) w.text(tag, 4);
    const std::size_t pattern_bytes = std::size_t{channels} * 256;
    std::size_t first = w.size();
    w.fill(pattern_bytes * patterns);
    for (const Event& e : events) {
        // With 4 channels, pattern 1, row 2, channel 3 lands 1024 + 11 * 4 = 1068 bytes in. Sample
        // data is appended later, so an event past the last pattern throws in at().
        std::size_t at = first + e.pattern * pattern_bytes + (e.row * channels + e.channel) * 4;
        // Sample 17 with period 428 (0x1AC) gives 0x11, 0xAC and a high nibble of 1.
        w.bytes.at(at) = static_cast<std::uint8_t>((e.sample & 0x10) | ((e.period >> 8) & 0x0F));
        w.bytes.at(at + 1) = static_cast<std::uint8_t>(e.period);
        w.bytes.at(at + 2) = static_cast<std::uint8_t>(((e.sample & 0x0F) << 4) | (e.effect & 0x0F));
        w.bytes.at(at + 3) = static_cast<std::uint8_t>(e.parameter);
    }
    w.raw(sample_data);
    return w.bytes;
}

Bytes mod_one_note() {
    ModFixture fixture;
    fixture.samples = {{"a", 3}};
    fixture.events.push_back({0, 0, 0, 1, 428, 0, 0});
    fixture.sample_data = {1, 2, 3, 4, 5, 6};
    return fixture.build();
}

Bytes mod_delayed_arpeggios() {
    ModFixture fixture;
    fixture.tag = "32CH";
    fixture.channels = 32;
    // 128 orders * 64 rows * 16 delays * 16 loops * 31 ticks of 2.5 / 255 s make the 177 hours.
    fixture.song_length = 128;
    fixture.orders.assign(128, 0);
    fixture.samples = {{"loop", 16, 0, 64, 0, 16}};
    for (unsigned row = 0; row < 64; ++row) {
        fixture.events.push_back({0, row, 0, 0, 0, 0xF, 31});    // speed 31
        fixture.events.push_back({0, row, 1, 0, 0, 0xF, 255});   // tempo 255
        fixture.events.push_back({0, row, 2, 0, 0, 0xE, 0xEF});  // every row played 16 times
        if (row == 0) fixture.events.push_back({0, row, 3, 0, 0, 0xE, 0x60});
        if (row == 63) fixture.events.push_back({0, row, 3, 0, 0, 0xE, 0x6F});  // the pattern 16 times
        // Only row 0 starts the note; later rows just keep the arpeggio running on it.
        for (unsigned c = 4; c < 32; ++c) fixture.events.push_back({0, row, c, row == 0 ? 1u : 0u, row == 0 ? 28u : 0u, 0x0, 0x37});
    }
    fixture.sample_data.assign(32, 0);
    for (std::size_t i = 0; i < 32; ++i) fixture.sample_data[i] = static_cast<std::uint8_t>(i * 8);
    return fixture.build();
}
