/*
 * Loads ORB files from byte images built in memory, and feeds converted modules back to the
 * converter to check the round trip. OrbFixture writes a small well-formed file; a test changes a
 * field, a byte or the length of that image, loads it and compares the module or the error code.
 * Offsets into the image are written as sums that follow the order of the writes in build(), so a
 * change there has to be carried into those sums. The round-trip tests start from a MOD fixture or
 * the corpus and compare two outputs byte for byte.
 */
#include <gtest/gtest.h>

#include "readers/readers.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/mod_fixture.h"
#include "track/track.h"

namespace {
// A hand-built ORB: 1 channel, 1 pattern, the given tracks, one sample of 3 bytes.
struct OrbFixture {
    std::string title = "Song";
    std::string mod_type = "Protracker";
    std::uint16_t sample_count = 1;
    std::vector<Bytes> track_fields = {{2, 0, 0x01, 0x00}};  // length word and bytes
    Bytes build() const {
        ByteWriter w;
        // Behind the 4-byte magic come 1 + 4 * 2 + 2 + 256 + 32 = 299 bytes of fixed header, the
        // 299 in the tests' offsets. The track count comes from track_fields, so it agrees with
        // the tracks written below.
        w.text("OR00", 4).u8(1).le16(1).le16(1).le16(static_cast<unsigned>(track_fields.size())).le16(sample_count);
        w.u8(5).u8(130).fill(256, 7).fill(32, 9);
        w.le16(static_cast<unsigned>(title.size())).text(title, title.size());
        w.le16(static_cast<unsigned>(mod_type.size())).text(mod_type, mod_type.size());
        for (unsigned i = 0; i < sample_count; ++i) {
            // 17 bytes of fixed fields (2 + 1 + 3 * 4 + 2), then the name behind its own length
            // word. The length 3 matches the three data bytes that end the file.
            w.le16(8000).u8(50).le32(3).le32(1).le32(2).le16(SAMPLE_LOOP).le16(4).text("smpl", 4);
        }
        w.u8(31).le16(0);
        for (const Bytes& t : track_fields) w.raw(t);
        w.raw({0xAA, 0xBB, 0xCC});
        return w.bytes;
    }
};
using OrbRead = LeakCheckedTest;
using OrbRoundTrip = LeakCheckedTest;
}  // namespace

TEST_F(OrbRead, TakesEveryStoredValueUnchanged) {
    OrbFixture fixture;
    fixture.track_fields = {{3, 0, 0xE1, 0x41, 0x00}};
    Bytes bytes = fixture.build();
    // 16 + 2 covers the title field (2 + 4) and the type field (2 + 10). The load still succeeds,
    // so the track number is kept without a check against the track count.
    poke16le(bytes, 4 + 299 + 16 + 2 + 17 + 2 + 4 + 1, 9);  // pattern_tracks names track 9 of 1
    Loaded l = load_bytes(bytes);
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    const Module& m = *l.module;
    EXPECT_EQ(m.channel_count, 1);
    EXPECT_EQ(m.initial_speed, 5);
    EXPECT_EQ(m.initial_tempo, 130);
    EXPECT_EQ(m.positions[255], 7);
    EXPECT_EQ(m.panning[0], 9);  // the stored panning replaces the default
    EXPECT_STREQ(m.title, "Song");
    EXPECT_STREQ(m.mod_type, "Protracker");
    EXPECT_EQ(m.pattern_rows[0], 31);
    EXPECT_EQ(m.pattern_tracks[0], 9);
    // 0xE1 and 0x41 stand for 8 + 3 = 11 empty rows, fewer than the pattern has; a short track is
    // accepted.
    EXPECT_EQ(track_bytes(m.tracks[0]), (Bytes{0xE1, 0x41, 0x00}));
    const SampleInfo& s = m.samples[0];
    EXPECT_EQ(s.base_rate, 8000);
    EXPECT_EQ(s.volume, 50);
    EXPECT_EQ(s.length, 3u);
    EXPECT_EQ(s.loop_start, 1u);
    EXPECT_EQ(s.loop_end, 2u);
    EXPECT_EQ(s.flags, SAMPLE_LOOP);
    EXPECT_STREQ(s.name, "smpl");
    EXPECT_EQ(s.seek_pos, 0u);
    EXPECT_EQ(s.handle, -1);
    EXPECT_EQ(std::ftell(l.file.get()), static_cast<long>(bytes.size() - 3));  // at the sample data
}

TEST_F(OrbRead, OrderListSpellingScrmAtByte44GoesToTheS3mReader) {
    Bytes bytes = OrbFixture{}.build();
    poke_text(bytes, 44, "SCRM");  // positions entries 29 to 32
    // Naming the reader bypasses the probes and shows that the same bytes are a valid ORB.
    ASSERT_NE(load_bytes_as(READER_ORB, bytes).module, nullptr);
    // The S3M probe is asked first; read as S3M, the header's order count (bytes 32
    // and 33, order entries of 7) is above 256.
    Loaded l = load_bytes(bytes);
    // The reader that claimed the file decides the result: its failure does not pass the file on
    // to the ORB reader.
    EXPECT_EQ(l.module, nullptr);
    EXPECT_EQ(l.error, ERR_HEADER);
}

TEST_F(OrbRead, EmptyFieldsAreNull) {
    OrbFixture fixture;
    fixture.title = "";
    // A track field of length 0 is the length word alone, without even a terminator.
    fixture.track_fields = {{0, 0}};
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    EXPECT_EQ(l.module->title, nullptr);
    EXPECT_EQ(l.module->tracks[0], nullptr);
    EXPECT_EQ(std::ftell(l.file.get()), static_cast<long>(fixture.build().size() - 3));
}

TEST_F(OrbRead, FailuresGiveTheirCodesAndLeaveNothing) {
    struct Case {
        const char* what;
        std::vector<Bytes> tracks;
        std::size_t cut;  // bytes kept, 0 = all
        std::uint16_t sample_count;
        ErrorCode want;
    };
    // Offset 347, where the first track's length word begins. One byte more leaves half of that
    // word; three more leave the word and one of the two track bytes.
    const std::size_t first_track = 4 + 299 + 2 + 4 + 2 + 10 + 17 + 2 + 4 + 1 + 2;
    // A record byte holds its size in the low 5 bits and its row count less one in the upper 3. So
    // 0x20 is a record of size 0 for two rows, and 0x05 claims 5 bytes where 2 are left.
    const Case cases[] = {
        {"header cut short", {{2, 0, 0x01, 0x00}}, 302, 1, ERR_HEADER},
        {"no samples", {{2, 0, 0x01, 0x00}}, 0, 0, ERR_ALLOC},
        {"track field missing", {{2, 0, 0x01, 0x00}}, first_track, 1, ERR_TRACK},
        {"length word cut", {{2, 0, 0x01, 0x00}}, first_track + 1, 1, ERR_TRACK},
        {"track cut short", {{2, 0, 0x01, 0x00}}, first_track + 3, 1, ERR_TRACK},
        {"record of size 0 with repeats", {{3, 0, 0x20, 0x01, 0x00}}, 0, 1, ERR_TRACK},
        {"record past the stored length", {{3, 0, 0x01, 0x05, 0x00}}, 0, 1, ERR_TRACK},
        {"bytes after the terminator", {{3, 0, 0x01, 0x00, 0x01}}, 0, 1, ERR_TRACK},
        {"no terminator", {{2, 0, 0x01, 0x01}}, 0, 1, ERR_TRACK},
        {"second track damaged", {{2, 0, 0x01, 0x00}, {1, 0, 0x01}}, 0, 1, ERR_TRACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrbFixture fixture;
        fixture.track_fields = c.tracks;
        fixture.sample_count = c.sample_count;
        Bytes bytes = fixture.build();
        if (c.cut != 0) bytes.resize(c.cut);
        Loaded l = load_bytes(bytes);
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, c.want);
        // Checked while l still exists, so the failed load itself must have released its blocks.
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST_F(OrbRead, UnallocatableStringIsSteppedOverAndUnallocatableTrackFails) {
    // A title of 65535 bytes cannot be held in one block: it is null, and the fields
    // behind it are still found.
    OrbFixture fixture;
    // 65535 is also the largest length the 16-bit length word can state.
    fixture.title = std::string(65535, 'x');
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    EXPECT_EQ(l.module->title, nullptr);
    EXPECT_STREQ(l.module->mod_type, "Protracker");
    EXPECT_STREQ(l.module->samples[0].name, "smpl");
    l.module.reset();

    const Bytes bytes = OrbFixture{}.build();
    // With 0 no request is refused; this load serves to count the requests, and the count then
    // names the last one.
    fail_allocation_at(0);
    ASSERT_NE(load_bytes(bytes).module, nullptr);
    const std::size_t requests = allocation_count();
    // The last request is the track block: refusing it fails the load.
    fail_allocation_at(requests);
    Loaded refused = load_bytes(bytes);
    fail_allocation_at(0);
    EXPECT_EQ(refused.module, nullptr);
    EXPECT_EQ(refused.error, ERR_ALLOC);
}

TEST_F(OrbRead, FileCutBeforeTheTracksKeepsDefaultsUntilTheTracksAreMissed) {
    OrbFixture fixture;
    Bytes bytes = fixture.build();
    // 5 of the entry's 17 fixed bytes are left. The expected code is that of the tracks, not of
    // the header or the samples.
    bytes.resize(4 + 299 + 2 + 4 + 2 + 10 + 5);  // inside the first sample entry
    Loaded l = load_bytes(bytes);
    EXPECT_EQ(l.module, nullptr);
    EXPECT_EQ(l.error, ERR_TRACK);
}

TEST_F(OrbRoundTrip, ConvertedModConvertsToTheSameBytes) {
    ModFixture fixture;
    fixture.samples = {{"a", 2}, {"", 0}, {"c", 1}};
    fixture.events.push_back({0, 3, 2, 3, 214, 0xC, 0x10});
    fixture.sample_data = {1, 2, 3, 4, 5, 6};
    Converted first = convert_bytes(fixture.build());
    ASSERT_EQ(first.status, 0);
    Converted second = convert_bytes(first.output);
    ASSERT_EQ(second.status, 0) << second.console;
    EXPECT_EQ(second.output, first.output);
    EXPECT_NE(second.console.find("ModType   : Protracker\n"), std::string::npos);
    // The first conversion has already done the track optimizing, so the second finds nothing left
    // to do.
    EXPECT_NE(second.console.find("Optimized 0 tracks\n"), std::string::npos);
}

TEST_F(OrbRoundTrip, EveryCorpusModuleThatConvertsRoundTrips) {
    SKIP_WITHOUT_CORPUS();
    std::size_t converted = 0;
    for (const auto& path : corpus_files(song_extensions())) {
        SCOPED_TRACE(path.filename().string());
        Converted first = convert_bytes(read_file(path));
        // Files the converter rejects are left to the readers' own tests.
        if (first.status != 0) continue;
        ++converted;
        Converted second = convert_bytes(first.output);
        ASSERT_EQ(second.status, 0) << second.console;
        EXPECT_EQ(second.output, first.output);
    }
    // Keeps the test from passing when no file converted at all.
    EXPECT_GT(converted, 0u);
}
