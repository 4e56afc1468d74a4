/*
 * Tests the conversion from single writing functions up to whole files. The first group sends a
 * hand-built module record, or one part of it, through written_by into a byte buffer and checks
 * the bytes. The second feeds complete MOD files to convert_bytes and checks status, console text
 * and output, or loads them and copies only their samples. The failure cases fix how much output
 * survives: a failed sample copy keeps its whole chunks, while a failed conversion leaves no
 * target.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "convert/convert.h"
#include "loader/load_context.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/template_loan.h"
#include "track/track.h"

namespace {
// A module record built by hand with the frame's allocator, freed at the end.
struct HandModule {
    // The three table makers take no sizes, so the counts are set in the record before they run.
    // EXPECT is used because ASSERT cannot be used in a constructor.
    HandModule(std::uint8_t channels, std::uint16_t patterns, std::uint16_t tracks, std::uint16_t samples) {
        TemplateLoan loan;
        Module& t = loan.record();
        t.channel_count = channels;
        t.pattern_count = patterns;
        t.track_count = tracks;
        t.sample_count = samples;
        EXPECT_EQ(loan.context().make_pattern_tables() && loan.context().make_track_table() && loan.context().make_sample_table(), 1);
        m = loan.take();
    }
    // Tests hang copied strings and finished tracks on the record and do not release them
    // themselves. A HandModule must not be copied, as both copies would free the same record.
    ~HandModule() { free_module(m); }
    Module* m;
};

// Encodes a row with one note. The finished bytes are handed to the caller; a builder that cannot
// be set up gives null.
std::uint8_t* make_track(std::uint8_t note) {
    TrackBuilder builder;
    if (!builder.init(64)) return nullptr;
    builder.note(note);
    builder.end_row();
    return builder.finish();
}

Bytes written_by(const std::function<void(OrbTarget&)>& write) {
    Bytes bytes;
    OrbTarget target(bytes);
    write(target);
    return bytes;
}
using Writer = LeakCheckedTest;
using Convert = LeakCheckedTest;
}  // namespace

TEST_F(Writer, LayoutOfASmallModule) {
    {
        HandModule hm(4, 1, 4, 1);
        Module& m = *hm.m;
        m.mod_type = copy_string("Protracker");
        for (int i = 0; i < 4; ++i) m.tracks[i] = make_track(static_cast<std::uint8_t>(10 + i));
        Bytes file = written_by([&](OrbTarget& t) { write_module(t, m, console_messages()); });
        // 345 is 303 bytes up to the title, 2 for the empty title, 12 for "Protracker" with its
        // length, 17 and 2 for the sample and its empty name, 1 for pattern_rows and 8 for four
        // track numbers. Each of the four tracks adds a 2-byte length and 4 bytes.
        ASSERT_EQ(file.size(), 345u + 4 * 6);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'O', 'R', '0', '0'}));
        EXPECT_EQ(file[4], 4);                                  // channel_count
        EXPECT_EQ(Bytes(file.begin() + 303, file.begin() + 305), (Bytes{0, 0}));  // no title
        EXPECT_EQ(Bytes(file.begin() + 305, file.begin() + 307), (Bytes{10, 0}));
        EXPECT_EQ(std::string(file.begin() + 307, file.begin() + 317), "Protracker");
        // Sample entry: 17 bytes and an empty name, then pattern_rows and pattern_tracks.
        EXPECT_EQ(Bytes(file.begin() + 334, file.begin() + 337), (Bytes{0, 0, 63}));
        EXPECT_EQ(Bytes(file.begin() + 337, file.begin() + 345), (Bytes{0, 0, 1, 0, 2, 0, 3, 0}));
        EXPECT_EQ(Bytes(file.begin() + 345, file.begin() + 351), (Bytes{4, 0, 0x03, OP_NOTE, 10, 0x00}));
    }
}

TEST_F(Writer, NullTrackIsReportedAndWrittenAsTheTerminatorAlone) {
    Bytes bytes;
    std::string printed = capture_console([&] { bytes = written_by([](OrbTarget& t) { write_track(t, nullptr, console_messages()); }); });
    EXPECT_EQ(printed, "NULL track\n");
    // The length counts the terminator, so an absent track is length 1 and one zero byte.
    EXPECT_EQ(bytes, (Bytes{1, 0, 0}));
}

TEST_F(Writer, StringsAreLengthPrefixedWithoutTerminator) {
    EXPECT_EQ(written_by([](OrbTarget& t) { write_string(t, nullptr); }), (Bytes{0, 0}));
    EXPECT_EQ(written_by([](OrbTarget& t) { write_string(t, "ab"); }), (Bytes{2, 0, 'a', 'b'}));
}

TEST_F(Writer, SampleCopyTakesFramesOfTheSampleWidth) {
    struct Case {
        std::uint32_t length;
        std::uint16_t flags;
        std::size_t bytes;
        int result;
    };
    // Lengths are in frames: 5 frames of 16 bits are 10 bytes. The last case wants 20001 bytes of
    // a 20000-byte file; the final chunk asks for 4001, finds 4000 and is dropped whole, which
    // leaves 16000.
    const Case cases[] = {{5, 0, 5, 1}, {5, SAMPLE_16BIT, 10, 1}, {9000, 0, 9000, 1}, {20001, 0, 16000, 0}};
    Bytes data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        FilePtr in = file_of(data);
        SampleInfo s{};
        s.length = c.length;
        s.flags = c.flags;
        int result = 0;
        ByteSource source(in.get());
        Bytes out = written_by([&](OrbTarget& t) { result = copy_sample_data(source, t, s); });
        EXPECT_EQ(result, c.result);
        // A failed copy keeps the whole chunks copied before the failure.
        EXPECT_EQ(out, Bytes(data.begin(), data.begin() + static_cast<long>(c.bytes)));
    }
}

TEST_F(Convert, GeneratedModBecomesExactlyTheseOrbBytes) {
    ModFixture fixture;
    fixture.samples = {{"a", 2, 0, 64, 0, 0}};
    fixture.events.push_back({0, 0, 0, 1, 428, 0, 0});
    fixture.sample_data = {0x11, 0x22, 0x33, 0x44};
    Bytes source = fixture.build();

    ByteWriter want;
    want.text("OR00", 4).u8(4).le16(1).le16(1).le16(2).le16(31).u8(6).u8(125).fill(256);
    // Gives 0, 255, 255, 0 and repeats that: i = 1 makes 2 & 2 nonzero, i = 3 makes 4 & 2 zero.
    for (int i = 0; i < 32; ++i) want.u8(((i + 1) & 2) ? 255 : 0);
    want.le16(9).text("tiny song", 9).le16(10).text("Protracker", 10);
    want.le16(8363).u8(64).le32(4).le32(0).le32(0).le16(SAMPLE_SIGNED).le16(1).text("a", 1);
    for (int i = 1; i < 31; ++i) want.le16(8363).u8(64).le32(0).le32(0).le32(0).le16(SAMPLE_SIGNED).le16(0);
    // The first channel holds the note and the other three are empty, so four tracks shrink to two
    // and the last three numbers all point at track 1.
    want.u8(63).le16(0).le16(1).le16(1).le16(1);
    // 14 and 9 count the bytes after them, the closing zero included. The source's instrument 1
    // becomes 0 and its period 428 becomes note 48.
    want.le16(14).raw({0x05, OP_INSTRUMENT, 0, OP_NOTE, 48, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xC1, 0});
    want.le16(9).raw({0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0});
    want.raw(fixture.sample_data);

    Converted c = convert_bytes(source);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.output, want.bytes);
    EXPECT_EQ(c.console,
              "Zanzel's .MOD .MTM .S3M .ULT .FAR .669 to .ORB converter\n\n"
              "Title     : tiny song\nModType   : Protracker\nChannels  : 4\nPatterns  : 1\nSonglength: 1\n"
              "\rOptimizing 0%\rOptimizing 25%\rOptimizing 50%\rOptimizing 75%\rOptimized 2 tracks\n"
              "Module succesfully converted..\n"
              "In/Out: " + std::to_string(source.size()) + " / " + std::to_string(want.size()) + " bytes\n");
}

TEST_F(Convert, SourceCutInsideItsSampleDataLeavesNoTarget) {
    ModFixture fixture;
    fixture.samples = {{"a", 2}, {"b", 3}};
    fixture.sample_data = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // sample b needs 6 bytes, 5 are there
    Converted c = convert_bytes(fixture.build());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.console.find("Korvid Error: Error loading sample\n"), std::string::npos);
    EXPECT_EQ(c.console.find("succesfully"), std::string::npos);
    EXPECT_FALSE(c.target_exists);
}

TEST_F(Convert, TaggedCorpusModsConvertWithWholeSampleData) {
    SKIP_WITHOUT_CORPUS();
    for (const auto& path : corpus_files({".mod"})) {
        SCOPED_TRACE(path.filename().string());
        Bytes source = read_file(path);
        Loaded l = load_bytes(source);
        std::uint64_t sample_bytes = 0, data_at = 0;
        if (l.module) {
            const Module& m = *l.module;
            for (int i = 0; i < m.sample_count; ++i) sample_bytes += m.samples[i].length;
            // Digital Tracker's tags "FA04" to "FA08" put four more bytes before the patterns.
            const bool gap = std::memcmp(source.data() + 1080, "FA0", 3) == 0;
            // A pattern takes 64 rows of 4 bytes, 256 bytes, for each channel. One pattern of 4
            // channels without the gap puts the samples at 1084 + 1024 = 2108.
            data_at = (gap ? 1088 : 1084) + std::uint64_t{m.pattern_count} * m.channel_count * 256;
        }
        ErrorCode load_error = l.error;
        // The loaded record is released before the conversion works on the same bytes; its error
        // was copied out first.
        l.module.reset();
        Converted c = convert_bytes(source);
        if (load_error != ERR_NONE) {
            EXPECT_EQ(c.status, 1);
            EXPECT_FALSE(c.target_exists);
            continue;
        }
        if (data_at + sample_bytes > source.size()) {
            // Cut short inside its sample data: the one failure left once a file loads.
            EXPECT_EQ(c.status, 1);
            EXPECT_NE(c.console.find("Korvid Error: Error loading sample\n"), std::string::npos);
            EXPECT_FALSE(c.target_exists);
            continue;
        }
        ASSERT_EQ(c.status, 0) << c.console;
        // The sample data close the file, exactly as long as the samples say and
        // byte for byte those of the source.
        ASSERT_GE(c.output.size(), sample_bytes);
        EXPECT_TRUE(std::equal(c.output.end() - static_cast<long>(sample_bytes), c.output.end(),
                               source.begin() + static_cast<long>(data_at)));
    }
}

namespace {
// The sample data of a loaded module as copy_samples writes them.
Bytes copied_samples(const Bytes& source) {
    Bytes copied;
    Loaded loaded = load_bytes(source);
    EXPECT_NE(loaded.module, nullptr);
    if (loaded.module == nullptr) return copied;
    Module& m = *loaded.module;
    {
        OrbTarget target(copied);
        ByteSource from(m.source);
        (void)copy_samples(m, from, target);
    }
    // The handles the library's unload hook must not see.
    for (std::size_t i = 0; i < m.sample_count; ++i) m.samples[i].handle = -1;
    return copied;
}
}  // namespace

// The samples are appended as they stand, a sample of no length between them adding
// nothing; a file cut inside them gives what it holds of them and no more.
TEST_F(Convert, SamplesAreAppendedAsTheyStand) {
    ModFixture fixture;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) fixture.samples.push_back({name, 60000});
    fixture.samples[2].length_words = 0;
    // 60000 words are 120000 bytes, and with the third sample emptied five remain: 600000 bytes.
    fixture.sample_data.resize(5 * 120000);
    // i * 7 alone repeats every 256 bytes; adding i >> 9 shifts the pattern every 512, so a block
    // copied from a wrong place shows.
    for (std::size_t i = 0; i < fixture.sample_data.size(); ++i) fixture.sample_data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    const Bytes whole = fixture.build();
    EXPECT_EQ(copied_samples(whole), fixture.sample_data);
    const std::size_t data_at = whole.size() - fixture.sample_data.size();
    // The cuts fall 80000 bytes into the second sample, 1000 into the first, and before the first
    // sample byte.
    for (std::size_t keep : {data_at + 200000, data_at + 1000, data_at}) {
        SCOPED_TRACE(keep);
        const Bytes copied = copied_samples(Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
        // Only an upper bound, since a failed copy drops its unfinished chunk.
        EXPECT_LE(copied.size(), keep - data_at);
        EXPECT_TRUE(std::equal(copied.begin(), copied.end(), fixture.sample_data.begin()));
    }
}
