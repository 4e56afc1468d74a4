// Declared sizes and offsets far beyond what a file holds: the run fails with the
// converter's error for the part that is missing, copies nothing it does not have,
// and leaves no target.
#include <gtest/gtest.h>

#include "tests/support/far_fixture.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/m669_fixture.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/mtm_fixture.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/ult_fixture.h"

namespace {
// The length field counts 16-bit words, so 65535 declares 131070 bytes for one sample and about 4
// MB for all 31, while the fixture is given no sample data.
Bytes mod_of_longest_samples() {
    ModFixture fixture;
    fixture.samples.assign(31, ModSample{"big", 65535, 0, 64, 0, 0});
    return fixture.build();
}

// The converter takes the number of patterns from the highest order, not from a stored count:
// order 255 declares 256 patterns, and the fixture stores 2.
Bytes mod_of_most_patterns() {
    ModFixture fixture;
    fixture.tag = "32CN";
    fixture.channels = 32;
    fixture.orders = {255};
    fixture.patterns = 2;  // 256 declared
    return fixture.build();
}

// The offsets passed to `poke` come from the same fixture that built the file, so they fit its
// bytes. As `poke` is a plain function pointer, only lambdas without captures can be passed.
Bytes s3m_with(void (*poke)(Bytes&, const S3mLayout&)) {
    const S3mFixture fixture;
    Bytes file = fixture.build();
    poke(file, fixture.layout());
    return file;
}

// An ORB header claiming the largest tables the limits allow, and nothing behind it.
Bytes orb_of_largest_tables(std::uint16_t samples) {
    // 32 channels times 1023 patterns give 32736 track entries, just under the 32767 the pattern
    // table may hold, and 16383 is the most tracks. Only the sample count is left to the caller,
    // to choose which side of its limit to test.
    ByteWriter w;
    w.text("OR00", 4).u8(32).le16(256).le16(1023).le16(16383).le16(samples).u8(6).u8(125).fill(256).fill(32);
    w.le16(0).le16(0);
    return w.bytes;
}

// The length is end minus start, here one byte short of 4 GiB.
Bytes ult_of_endless_sample() {
    UltFixture f;
    f.samples[0].data_start = 0;
    f.samples[0].data_end = 0xFFFFFFFF;
    return f.build();
}

// The length is overwritten after the build, so the fixture lays out a normal 16-byte sample and
// only the record lies about it.
Bytes m669_of_endless_sample() {
    const M669Fixture fixture{.samples = {{"huge", 16, 0, 0}}};
    Bytes bytes = fixture.build();
    poke32le(bytes, fixture.layout().record(0) + 13, 0xFFFFFFF0u);
    return bytes;
}

// The comment stands before the sample data, so skipping 65535 bytes runs past the end and the
// failure shows up as a missing sample.
Bytes mtm_of_endless_comment() {
    MtmFixture f;
    f.sample_data = {Bytes{1, 2, 3}};
    Bytes bytes = f.build();
    poke16le(bytes, 28, 65535);  // a comment longer than the rest of the file
    return bytes;
}

Bytes far_of_endless_sample() {
    FarFixture f;
    FarPattern p;
    far_put_event(p, 0, 0, FarEvent{});
    f.patterns = {p};
    FarSample s;
    s.data = {1, 2, 3};
    s.stored_length = 0xFFFFFFFF;
    f.samples = {s};
    return f.build();
}
using HostileSizes = LeakCheckedTest;
}  // namespace

// The expected text tells how far the reader got before it ran out of data, so a change in reading
// order can change it.
TEST_F(HostileSizes, FailWithTheErrorOfTheMissingPart) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const Case cases[] = {
        {"MOD: 31 samples of 131070 bytes, no data", mod_of_longest_samples(), "Error loading sample"},
        {"MOD: 256 patterns of 32 channels declared, 2 stored", mod_of_most_patterns(), "Error loading pattern"},
        {"S3M: sample of 4 GiB",
         s3m_with([](Bytes& b, const S3mLayout& at) { poke32le(b, at.instruments[0] + 16, 0xFFFFFFFF); }),
         "Error loading sample"},
        {"S3M: sample data 256 MiB past the end",
         s3m_with([](Bytes& b, const S3mLayout& at) { b.at(at.instruments[0] + 13) = 0xFF; }), "Error loading sample"},
        {"S3M: instrument header past the end",
         s3m_with([](Bytes& b, const S3mLayout& at) { poke16le(b, at.pointers, 0xFFFF); }),
         "Error loading module header"},
        {"S3M: pattern past the end",
         s3m_with([](Bytes& b, const S3mLayout& at) { poke16le(b, at.pointers + 2, 0xFFFF); }),
         "Error loading pattern"},
        {"S3M: 4095 patterns of 16 channels, their pointers missing", s3m_with([](Bytes& b, const S3mLayout&) {
             // Settings 0 to 15 switch on 16 channels. 4095 patterns would then need 65520 table
             // entries, more than the limit, yet the expected error is the header's: the missing
             // pointers must be noticed before the table is made.
             for (std::size_t i = 0; i < 16; ++i) b.at(64 + i) = static_cast<std::uint8_t>(i);
             poke16le(b, 36, 4095);
         }),
         "Error loading module header"},
        {"ULT: sample of 4 GiB", ult_of_endless_sample(), "Error loading sample"},
        {"669: sample of 4 GiB", m669_of_endless_sample(), "Error loading sample"},
        {"MTM: comment past the end", mtm_of_endless_comment(), "Error loading sample"},
        {"FAR: sample of 4 GiB", far_of_endless_sample(), "Error loading sample"},
        {"ORB: largest tables, no data", orb_of_largest_tables(2427), "Error loading track"},
        {"ORB: one sample record too many", orb_of_largest_tables(2428), "Failed allocating structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Converted run = convert_bytes(c.bytes);
        EXPECT_EQ(run.status, 1);
        // The line break in the searched text matters: without it "Error loading sample" would
        // also match "Error loading sampleinfo".
        EXPECT_NE(run.console.find(std::string("Korvid Error: ") + c.error + "\n"), std::string::npos) << run.console;
        EXPECT_FALSE(run.target_exists);
        EXPECT_EQ(run.stray_files, 0u);
        EXPECT_EQ(live_blocks(), 0u);
    }
}
