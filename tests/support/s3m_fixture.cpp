#include "tests/support/s3m_fixture.h"

namespace {
void pad_to_paragraph(ByteWriter& w, std::uint8_t value = 0) {
    while (w.size() % 16 != 0) w.u8(value);
}
std::size_t word_at(const Bytes& file, std::size_t at) {
    return std::size_t{file.at(at)} | std::size_t{file.at(at + 1)} << 8;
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
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(0x40 + 16 * instrument + k);
    return data;
}

Bytes s3m_file(const S3mSpec& fixture) {
    const std::size_t instruments = fixture.instruments, patterns = fixture.patterns.size();
    ByteWriter w;
    w.text("Fixture song title, 28 bytes", 28).u8(0x1A).u8(16).le16(0);
    w.le16(static_cast<unsigned>(fixture.orders.size())).le16(static_cast<unsigned>(instruments));
    w.le16(static_cast<unsigned>(patterns)).le16(0).le16(0x1320).le16(2);
    w.text("SCRM", 4).u8(64).u8(4).u8(140).u8(0xB0).fill(12);
    for (std::uint8_t s : fixture.settings) w.u8(s);
    w.raw(fixture.orders);

    // Paragraph pointers are patched once the parts behind them are placed.
    const std::size_t pointers_at = w.size();
    w.fill(2 * (instruments + patterns));
    pad_to_paragraph(w);
    std::vector<std::size_t> headers_at;
    for (std::size_t i = 0; i < instruments; ++i) {
        headers_at.push_back(w.size());
        w.u8(1).text("FILENAME.SMP", 12).u8(0).le16(0);
        w.le32(S3M_FIXTURE_SAMPLE_BYTES).le32(2).le32(12).u8(48).u8(0).u8(0).u8(0);
        w.le32(8363).fill(12).text("Instrument name of 28 bytes!", 28).text("SCRS", 4);
    }
    for (std::size_t p = 0; p < patterns; ++p) {
        poke16le(w.bytes, pointers_at + 2 * (instruments + p), static_cast<unsigned>(w.size() / 16));
        w.le16(static_cast<unsigned>(fixture.patterns[p].size() + 2)).raw(fixture.patterns[p]);
        pad_to_paragraph(w);
    }
    w.fill(16, S3M_FIXTURE_DECOY);
    for (std::size_t i = 0; i < instruments; ++i) {
        const std::size_t paragraph = w.size() / 16;
        poke16le(w.bytes, pointers_at + 2 * i, static_cast<unsigned>(headers_at[i] / 16));
        w.bytes.at(headers_at[i] + 13) = static_cast<std::uint8_t>(paragraph >> 16);
        poke16le(w.bytes, headers_at[i] + 14, static_cast<unsigned>(paragraph & 0xFFFF));
        w.raw(s3m_sample_data(i));
        pad_to_paragraph(w);
    }
    return w.bytes;
}

std::size_t s3m_pointers_at(const Bytes& file) { return 96 + word_at(file, 32); }

std::size_t s3m_instrument_at(const Bytes& file, std::size_t instrument) {
    const std::size_t at = s3m_pointers_at(file) + 2 * instrument;
    return 16 * word_at(file, at);
}

std::size_t s3m_pattern_at(const Bytes& file, std::size_t pattern) {
    return s3m_instrument_at(file, word_at(file, 34) + pattern);
}
