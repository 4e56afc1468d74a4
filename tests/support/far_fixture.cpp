/*
 * Assembles a FAR file front to back in one pass and notes the offset of each part as it is
 * reached. build() and layout() both run that pass and keep one half of its result, so the offsets
 * match the bytes for the same fixture. Events are put into a pattern beforehand, because its size
 * sets the stored length.
 */
#include "tests/support/far_fixture.h"

namespace {
Bytes far_assemble(const FarFixture& file, FarLayout& at) {
    ByteWriter w;
    // The fixed header takes 98 bytes up to the message. The order block after it takes 256
    // orders, 3 single bytes and 256 two-byte lengths, which makes 771.
    const std::size_t order_end = 98 + file.message.size() + 771;
    const auto header_length = file.header_length.value_or(static_cast<std::uint16_t>(order_end));

    w.u8('F').u8('A').u8('R').u8(0xFE).text(file.title, 40).fill(3, 0x1A).le16(header_length).fill(26, 0);
    w.u8(file.speed);
    for (std::uint8_t pan : file.pan) w.u8(pan);
    w.fill(4, 0).le16(static_cast<unsigned>(file.message.size()));
    w.raw(file.message);

    at.order_block = w.size();
    for (std::uint8_t order : file.orders) w.u8(order);
    w.u8(0xFF).u8(file.song_length).u8(0);
    std::array<std::uint16_t, 256> lengths{};
    for (const FarPattern& p : file.patterns) {
        // Indexed by pattern number, while the blocks below follow vector order. Numbers without a
        // pattern keep length 0, and at() throws above 255.
        lengths.at(p.number) = p.stored_length.value_or(static_cast<std::uint16_t>(2 + p.events.size()));
    }
    for (std::uint16_t length : lengths) w.le16(length);

    // The cast wraps the difference to 16 bits. Without a message order_end is 869: a header
    // length of 900 leaves a gap of 31 bytes, and 868 gives 65535, putting the block at 66404.
    const std::size_t first_block = order_end + static_cast<std::uint16_t>(header_length - order_end);
    w.fill(first_block - w.size(), 0xEE);
    for (const FarPattern& p : file.patterns) {
        at.pattern_blocks.push_back(w.size());
        w.u8(p.break_row).u8(p.tempo).raw(p.events);
    }

    at.sample_map = w.size();
    std::array<std::uint8_t, 8> map{};
    // One bit per slot, lowest first: slot 10 sets bit 2 of byte 1. Slots from 64 on throw.
    for (const FarSample& s : file.samples) map.at(s.slot / 8) |= static_cast<std::uint8_t>(1u << (s.slot % 8));
    for (std::uint8_t byte : file.sample_map.value_or(map)) w.u8(byte);

    for (const FarSample& s : file.samples) {
        at.sample_headers.push_back(w.size());
        w.text(s.name, 32).le32(s.stored_length.value_or(static_cast<std::uint32_t>(s.data.size())));
        w.u8(s.finetune).u8(s.volume).le32(s.loop_start).le32(s.loop_end).u8(s.type).u8(s.loop_mode);
        at.sample_data.push_back(w.size());
        w.raw(s.data);
    }
    return w.bytes;
}
}  // namespace

void far_put_event(FarPattern& pattern, std::size_t row, std::size_t channel, FarEvent event) {
    // A row is 16 channels of 4 bytes, so row 2, channel 3 starts at 140 and needs 192 bytes. The
    // channel must stay below 16, or the event falls outside its row.
    const std::size_t at = 64 * row + 4 * channel;
    if (pattern.events.size() < 64 * (row + 1)) pattern.events.resize(64 * (row + 1), 0);
    pattern.events[at] = event.note;
    pattern.events[at + 1] = event.instrument;
    pattern.events[at + 2] = event.volume;
    pattern.events[at + 3] = event.effect;
}

Bytes far_sample_data(std::size_t size, std::uint8_t seed) {
    Bytes data(size);
    // The step 11 is odd, so values repeat only after 256 bytes. Seed 1 starts 37, 48, 59.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
    return data;
}

Bytes FarFixture::build() const {
    FarLayout unused;
    return far_assemble(*this, unused);
}

FarLayout FarFixture::layout() const {
    FarLayout at;
    (void)far_assemble(*this, at);
    return at;
}
