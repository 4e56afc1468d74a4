/*
 * Writes an Ultra Tracker file front to back from the fixture's fields, while layout computes the
 * offsets of the same parts by arithmetic. The two share no code beyond has_pans, so a change to a
 * field's width in build needs the matching change in layout or sample_record_bytes.
 */
#include "tests/support/ult_fixture.h"

Bytes ult_plain(std::uint8_t note, std::uint8_t instrument, std::uint8_t effects, std::uint8_t second,
                std::uint8_t first) {
    return {note, instrument, effects, second, first};
}

Bytes ult_repeat(std::uint8_t count, const Bytes& plain) { return ult_join({{0xFC, count}, plain}); }

Bytes ult_blank_track() { return ult_repeat(64, ult_plain(0)); }

Bytes ult_join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes UltFixture::build() const {
    ByteWriter w;
    w.text("MAS_UTrack_V00", 14).u8(static_cast<std::uint8_t>(version)).text(title, 32).u8(skipped_pieces);
    w.fill(32u * skipped_pieces, 0xEE);
    w.u8(static_cast<unsigned>(samples.size()));
    for (const UltSample& s : samples) {
        w.text(s.name, 32).fill(12, 0xEE);
        w.le32(s.loop_start).le32(s.loop_end).le32(s.data_start).le32(s.data_end);
        w.u8(s.volume).u8(s.flags);
        if (version == '4') {
            w.le16(s.c2_frequency).fill(2, 0xEE);
        } else {
            w.fill(2, 0xEE);
        }
    }
    // At most 256 orders may be given, since the padding length is an unsigned difference.
    w.raw(orders).fill(256 - orders.size(), 0xFF);
    w.u8(channel_byte).u8(pattern_byte);
    if (has_pans()) w.raw(pans);
    const std::size_t track_count = (std::size_t{channel_byte} + 1) * (std::size_t{pattern_byte} + 1);
    // Channel byte 1 and pattern byte 2 call for 2 * 3 = 6 tracks; with two given, four blank ones
    // follow. Surplus given tracks are still written.
    for (std::size_t t = 0; t < track_count || t < tracks.size(); ++t) {
        w.raw(t < tracks.size() ? tracks[t] : ult_blank_track());
    }
    w.raw(sample_data);
    return w.bytes;
}

UltLayout UltFixture::layout() const {
    UltLayout at{};
    // The fixed header takes 14 + 1 + 32 + 1 = 48 bytes.
    at.sample_count = 48 + 32u * skipped_pieces;
    at.samples = at.sample_count + 1;
    at.orders = at.samples + sample_record_bytes() * samples.size();
    at.counts = at.orders + 256;
    at.pans = at.counts + 2;
    at.tracks = at.pans + (has_pans() ? pans.size() : 0);
    return at;
}
