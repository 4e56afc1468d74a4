/*
 * Assembles S3M files in memory from a few chosen parts. One routine writes the file front to back
 * and notes where each part lands; build keeps the bytes and layout keeps the offsets, so the two
 * agree for the same fixture.
 */
#include "tests/support/s3m_fixture.h"

namespace {
// Paragraph pointers count units of 16 bytes, so a part they point to must start on a multiple of
// 16.
void pad_to_paragraph(ByteWriter& w, std::uint8_t value = 0) {
    while (w.size() % 16 != 0) w.u8(value);
}

Bytes s3m_assemble(const S3mFixture& fixture, S3mLayout& at) {
    const std::size_t instruments = fixture.instruments, patterns = fixture.patterns.size();
    ByteWriter w;
    w.text("Fixture song title, 28 bytes", 28).u8(0x1A).u8(16).le16(0);
    w.le16(static_cast<unsigned>(fixture.orders.size())).le16(static_cast<unsigned>(instruments));
    w.le16(static_cast<unsigned>(patterns)).le16(0).le16(0x1320).le16(2);
    w.text("SCRM", 4).u8(64).u8(4).u8(140).u8(0xB0).fill(12);
    for (std::uint8_t s : fixture.settings) w.u8(s);
    w.raw(fixture.orders);

    // Paragraph pointers are patched once the parts behind them are placed.
    at.pointers = w.size();
    w.fill(2 * (instruments + patterns));
    pad_to_paragraph(w);
    // Each header is 80 bytes, five paragraphs, so the next one stays aligned without padding.
    // With the defaults the pointers start at 97, the header at 112, the pattern at 192 (paragraph
    // 12) and the sample data at 288 (paragraph 18).
    for (std::size_t i = 0; i < instruments; ++i) {
        at.instruments.push_back(w.size());
        w.u8(1).text("FILENAME.SMP", 12).u8(0).le16(0);
        w.le32(S3M_FIXTURE_SAMPLE_BYTES).le32(2).le32(12).u8(48).u8(0).u8(0).u8(0);
        w.le32(8363).fill(12).text("Instrument name of 28 bytes!", 28).text("SCRS", 4);
    }
    for (std::size_t p = 0; p < patterns; ++p) {
        at.patterns.push_back(w.size());
        poke16le(w.bytes, at.pointers + 2 * (instruments + p), static_cast<unsigned>(w.size() / 16));
        // The length word counts its own two bytes: 64 empty rows give 66.
        w.le16(static_cast<unsigned>(fixture.patterns[p].size() + 2)).raw(fixture.patterns[p]);
        pad_to_paragraph(w);
    }
    w.fill(16, S3M_FIXTURE_DECOY);
    for (std::size_t i = 0; i < instruments; ++i) {
        const std::size_t paragraph = w.size() / 16;
        poke16le(w.bytes, at.pointers + 2 * i, static_cast<unsigned>(at.instruments[i] / 16));
        // The sample's paragraph is split: bits 16 and up go to byte 13 of the header, the low 16
        // bits to bytes 14 and 15.
        w.bytes.at(at.instruments[i] + 13) = static_cast<std::uint8_t>(paragraph >> 16);
        poke16le(w.bytes, at.instruments[i] + 14, static_cast<unsigned>(paragraph & 0xFFFF));
        w.raw(s3m_sample_data(i));
        pad_to_paragraph(w);
    }
    return w.bytes;
}
}  // namespace

std::array<std::uint8_t, 32> s3m_settings(const std::vector<std::uint8_t>& first) {
    std::array<std::uint8_t, 32> settings{};
    settings.fill(255);
    for (std::size_t i = 0; i < first.size() && i < settings.size(); ++i) settings[i] = first[i];
    return settings;
}

Bytes s3m_rows(const std::vector<Bytes>& rows) {
    ByteWriter w;
    for (const Bytes& groups : rows) w.raw(groups).u8(0);
    for (std::size_t r = rows.size(); r < 64; ++r) w.u8(0);
    return w.bytes;
}

Bytes s3m_sample_data(std::size_t instrument) {
    Bytes data(S3M_FIXTURE_SAMPLE_BYTES);
    // Instrument 0 gets 0x40 to 0x4F and instrument 1 gets 0x50 to 0x5F, so mixed-up samples show.
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(0x40 + 16 * instrument + k);
    return data;
}

Bytes S3mFixture::build() const {
    S3mLayout unused;
    return s3m_assemble(*this, unused);
}

S3mLayout S3mFixture::layout() const {
    S3mLayout at;
    (void)s3m_assemble(*this, at);
    return at;
}

Bytes s3m_with_sample_of(std::uint32_t bytes) {
    S3mFixture fixture;
    Bytes file = fixture.build();
    const std::size_t record = fixture.layout().instruments.at(0);
    // Offset 16 in the header is the sample length. The sample data ends the file, so resizing the
    // file resizes the sample: 1000 bytes turn the default 304-byte file into one of 1288.
    poke32le(file, record + 16, bytes);
    file.resize(file.size() - S3M_FIXTURE_SAMPLE_BYTES + bytes, 0x40);
    return file;
}
