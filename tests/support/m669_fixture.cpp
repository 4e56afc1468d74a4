#include "tests/support/m669_fixture.h"

Bytes m669_sample_data(std::size_t i, std::uint32_t length) {
    Bytes data(length);
    for (std::uint32_t k = 0; k < length; ++k) data[k] = static_cast<std::uint8_t>(0x80 + 37 * i + 3 * k);
    return data;
}

Bytes m669_file(const std::vector<M669Sample>& samples, unsigned patterns) {
    ByteWriter w;
    w.text("if", 2);
    w.text("a song message that fills all of its one hundred and eight bytes, every single one of them, to the end", 108,
           '.');
    w.u8(static_cast<unsigned>(samples.size())).u8(patterns).u8(0);
    for (unsigned i = 0; i < 128; ++i) w.u8(i < patterns ? i : 0xFF);
    w.fill(128, 4);
    w.fill(128, 63);
    for (const M669Sample& s : samples) w.text(s.name, 13).le32(s.length).le32(s.loop_start).le32(s.loop_end);
    w.fill(std::size_t{patterns} * M669_FIX_PATTERN, 0xFF);
    for (std::size_t i = 0; i < samples.size(); ++i) w.raw(m669_sample_data(i, samples[i].length));
    return w.bytes;
}

Bytes tiny_m669() { return m669_file({{"tiny", 16, 0, 16}}, 1); }

std::size_t m669_record_at(std::size_t i) { return M669_FIX_HEADER + M669_FIX_RECORD * i; }

std::size_t m669_pattern_at(std::size_t sample_count, std::size_t pattern) {
    return m669_record_at(sample_count) + M669_FIX_PATTERN * pattern;
}

std::size_t m669_event_at(std::size_t sample_count, std::size_t pattern, std::size_t row, std::size_t channel) {
    return m669_pattern_at(sample_count, pattern) + (row * 8 + channel) * 3;
}

void m669_put_event(Bytes& file, std::size_t sample_count, std::size_t pattern, std::size_t row, std::size_t channel,
                    std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
    const std::size_t at = m669_event_at(sample_count, pattern, row, channel);
    file.at(at) = b0;
    file.at(at + 1) = b1;
    file.at(at + 2) = b2;
}
