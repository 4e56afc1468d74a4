/*
 * Writes a 669 file in order, with every pattern filled with empty events, then patches the listed
 * events in place and appends the sample data. The offsets come from layout(), so the fields
 * written here must keep the sizes its constants state.
 */
#include "tests/support/m669_fixture.h"

Bytes m669_sample_data(std::size_t i, std::uint32_t length) {
    Bytes data(length);
    // Wraps at 256: sample 0 starts 128, 131 and sample 1 starts 165, 168.
    for (std::uint32_t k = 0; k < length; ++k) data[k] = static_cast<std::uint8_t>(0x80 + 37 * i + 3 * k);
    return data;
}

Bytes M669Fixture::build() const {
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
    const M669Layout at = layout();
    for (const M669Event& e : events) {
        // With one sample, pattern 0, row 2, channel 1 lies at 522 + 17 * 3 = 573.
        const std::size_t event = at.event(e.pattern, e.row, e.channel);
        w.bytes.at(event) = e.b0;
        w.bytes.at(event + 1) = e.b1;
        w.bytes.at(event + 2) = e.b2;
    }
    for (std::size_t i = 0; i < samples.size(); ++i) w.raw(m669_sample_data(i, samples[i].length));
    return w.bytes;
}
