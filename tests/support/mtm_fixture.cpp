/*
 * Builds an MTM file and computes, separately, where its parts lie. layout() adds up the sizes of
 * the parts that build() writes, so a change to a field or to the order in one must be made in the
 * other. The two event helpers produce tracks for the fixture.
 */
#include "tests/support/mtm_fixture.h"

#include <algorithm>

MtmLayout MtmFixture::layout() const {
    MtmLayout at{};
    // The header is 34 bytes and 32 pan positions. A sample record is 37: a 22-byte name, three
    // 4-byte numbers and three single bytes.
    at.samples = 66;
    at.orders = at.samples + 37 * sample_data.size();
    at.tracks = at.orders + 128;
    at.patterns = at.tracks + 192 * tracks.size();
    at.comment = at.patterns + 64 * patterns.size();
    at.data = at.comment + comment.size();
    return at;
}

Bytes MtmFixture::build() const {
    ByteWriter w;
    w.text("MTM", 3).u8(0x10).text("MTM title 0123456789", 20);
    w.le16(static_cast<unsigned>(tracks.size()));
    // Stores the number of the last pattern, not the count, so the fixture needs at least one
    // pattern.
    w.u8(static_cast<unsigned>(patterns.size() - 1)).u8(127);
    w.le16(static_cast<unsigned>(comment.size())).u8(static_cast<unsigned>(sample_data.size()));
    w.fill(2).u8(channels);
    for (unsigned i = 0; i < 32; ++i) w.u8(i & 15);
    for (std::size_t i = 0; i < sample_data.size(); ++i) {
        std::string name = "sample name 012345678";
        name += static_cast<char>('A' + i % 26);
        w.text(name, 22).le32(static_cast<std::uint32_t>(sample_data[i].size())).le32(0).le32(0);
        w.u8(0).u8(64).u8(0);
    }
    for (unsigned i = 0; i < 128; ++i) w.u8(i);
    for (const Bytes& track : tracks) {
        Bytes stored = track;
        stored.resize(192, 0);
        w.raw(stored);
    }
    for (const std::vector<std::uint16_t>& numbers : patterns) {
        // Writes 32 track numbers whatever the list holds: short lists are padded with 0 and
        // entries past 32 are dropped.
        for (std::size_t c = 0; c < 32; ++c) w.le16(c < numbers.size() ? numbers[c] : 0);
    }
    w.raw(comment);
    for (const Bytes& data : sample_data) w.raw(data);
    return w.bytes;
}

std::array<std::uint8_t, 3> mtm_event(unsigned note, unsigned instrument, unsigned effect, unsigned parameter) {
    // Note 36, instrument 18, effect 5 give 0x91, 0x25. An effect above 15 would spill into the
    // instrument bits.
    return {static_cast<std::uint8_t>(note << 2 | instrument >> 4),
            static_cast<std::uint8_t>((instrument & 15) << 4 | effect),
            static_cast<std::uint8_t>(parameter)};
}

Bytes mtm_track_with(std::size_t row, const std::array<std::uint8_t, 3>& event) {
    Bytes track(192, 0);
    // Row 2 fills bytes 6 to 8. The copy is unchecked, so the row must be below 64.
    std::copy(event.begin(), event.end(), track.begin() + static_cast<std::ptrdiff_t>(3 * row));
    return track;
}
