/*
 * Builds MOD files in memory, loads them and checks the module's fields and its packed track
 * bytes. ModFixture writes the plain form, and paired_fixture, with_gap and grave_fixture turn it
 * into the forms other trackers store, often compared with a plain file holding the same events.
 * Files without a tag are accepted only while a flag is on, so their tests run on UntaggedFlag,
 * which sets it before the body loads anything. Several tests also check where the stream stands
 * after a load, because the sample data are read from there. The corpus test is skipped where
 * there is no corpus.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "readers/readers.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/mod_fixture.h"
#include "track/track.h"

namespace {
// One row of channel 0 of pattern 0 converted: the bytes of its record.
Bytes row_record(unsigned sample, unsigned period, unsigned effect, unsigned parameter) {
    // An event lists pattern, row, channel, sample, period, effect and parameter, so this one is
    // the first cell of the file.
    ModFixture fixture;
    fixture.events.push_back({0, 0, 0, sample, period, effect, parameter});
    Loaded l = load_bytes(fixture.build());
    EXPECT_NE(l.module, nullptr);
    // EXPECT_NE records the failure but does not stop, so the function has to return before it
    // reads the tracks.
    if (!l.module) return {};
    Bytes track = track_bytes(l.module->tracks[0]);
    // The track's first byte is the header of row 0, and record_size takes the length of the
    // record from it.
    Bytes record(track.begin(), track.begin() + record_size(track[0]));
    record[0] &= 0x1F;  // an empty row merges with the empty rows below it
    return record;
}

// How a tag's patterns lie in the file: whole rows right behind the header, two 4-channel halves
// one after the other, or whole rows after four extra bytes.
enum class Stored { PLAIN, PAIRED, GAP };

// Startracker's 8-channel files store each pattern as two 4-channel halves; the
// fixture writes them as 4-channel patterns 2p and 2p + 1.
ModFixture paired_fixture(const char* tag, unsigned patterns, const std::vector<ModFixture::Event>& events) {
    // The channel count is left at the fixture's own, since the stored patterns have four channels
    // whatever the tag says.
    ModFixture fixture;
    fixture.tag = tag;
    fixture.patterns = 2 * patterns;
    for (const ModFixture::Event& e : events) {
        // Channel 6 of pattern 1 becomes channel 2 of stored pattern 3: 2 * 1 + 6 / 4 = 3 and 6 %
        // 4 = 2.
        fixture.events.push_back({2 * e.pattern + e.channel / 4, e.row, e.channel % 4, e.sample, e.period, e.effect,
                                  e.parameter});
    }
    return fixture;
}

// Digital Tracker's files hold four more header bytes before the patterns.
Bytes with_gap(Bytes bytes) {
    const Bytes gap = {0x00, 0x40, 0x00, 0x00};
    // 1084 is the end of the header, right behind the four tag bytes at 1080. The file must be at
    // least that long for the insert to be valid.
    bytes.insert(bytes.begin() + 1084, gap.begin(), gap.end());
    return bytes;
}

// Copies the packed bytes of the tracks in track order, so that two modules can be compared with
// one EXPECT_EQ.
std::vector<Bytes> all_tracks(const Module& m) {
    std::vector<Bytes> tracks;
    for (std::size_t t = 0; t < m.track_count; ++t) tracks.push_back(track_bytes(m.tracks[t]));
    return tracks;
}

// An "M.K." file of 8-channel patterns as Mod's Grave writes it: restart byte 0, the
// samples with data at finetune 0 and volume 64, nothing behind the sample data.
ModFixture grave_fixture() {
    // The size adds up exactly: 1084 header bytes, two patterns of 64 * 8 * 4 = 2048 bytes and 3 +
    // 2 = 5 words of sample data, 5190 in all. The "unused" sample breaks the finetune and volume
    // rule on purpose; its length is 0, so it must not count. The event sits in the last cell of
    // the last pattern, which is reached only if the patterns are read as eight channels wide.
    ModFixture fixture;
    fixture.channels = 8;
    fixture.song_length = 2;
    fixture.orders = {0, 1};
    fixture.patterns = 2;
    fixture.samples = {{"a", 3, 0, 64, 0, 0}, {"unused", 0, 7, 0, 0, 0}, {"b", 2, 0, 64, 0, 2}};
    fixture.sample_data = Bytes(10, 0x11);
    fixture.events.push_back({1, 63, 7, 3, 428, 0, 0});
    return fixture;
}
// The title takes 20 bytes and the 31 sample records 30 each, so the song length is byte 950 and
// this one follows it.
constexpr std::size_t MOD_RESTART_BYTE = 951;

// Gives its tests a loader that accepts files without a tag. The flag is not tied to a module, so
// it has to be set before the test body loads anything, and the base class is set up first.
class UntaggedFlag : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        allow_untagged_mod(1);
    }
};
using ModRead = LeakCheckedTest;
using ModCorpus = LeakCheckedTest;
}  // namespace

// Each tag is loaded from a file of one pattern, so the track count equals the channel count.
// Where a family puts the count in its tag, the cases take values at or near both ends of its
// range, such as 10CH and 32CH.
TEST_F(ModRead, EveryTagGivesItsChannelsAndTracker) {
    struct Case {
        const char* tag;
        unsigned channels;
        const char* tracker;
        Stored stored = Stored::PLAIN;
    };
    const Case cases[] = {
        {"M.K.", 4, "Protracker"},
        {"M!K!", 4, "Protracker"},
        {"FLT4", 4, "Startracker"},
        {"4CHN", 4, "Fasttracker"},
        {"6CHN", 6, "Fasttracker"},
        {"8CHN", 8, "Fasttracker"},
        {"CD81", 8, "Oktalyzer"},
        {"OKTA", 8, "Oktalyzer"},
        {"16CN", 16, "TakeTracker"},
        {"32CN", 32, "TakeTracker"},
        {"1CHN", 1, "Fasttracker"},
        {"2CHN", 2, "Fasttracker"},
        {"9CHN", 9, "Fasttracker"},
        {"10CH", 10, "Fasttracker"},
        {"19CH", 19, "Fasttracker"},
        {"20CH", 20, "Fasttracker"},
        {"32CH", 32, "Fasttracker"},
        {"10CN", 10, "TakeTracker"},
        {"15CN", 15, "TakeTracker"},
        {"31CN", 31, "TakeTracker"},
        {"TDZ1", 1, "TakeTracker"},
        {"TDZ3", 3, "TakeTracker"},
        {"TDZ9", 9, "TakeTracker"},
        {"CD61", 6, "Oktalyzer"},
        {"OCTA", 8, "Oktalyzer"},
        {"N.T.", 4, "Noisetracker"},
        {"NSMS", 4, "Protracker"},
        {"LARD", 4, "Protracker"},
        {"PATT", 4, "Protracker"},
        {"EXO4", 4, "Startracker"},
        {"FLT8", 8, "Startracker", Stored::PAIRED},
        {"EXO8", 8, "Startracker", Stored::PAIRED},
        {"FA04", 4, "Digital Tracker", Stored::GAP},
        {"FA05", 5, "Digital Tracker", Stored::GAP},
        {"FA08", 8, "Digital Tracker", Stored::GAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // Row 63 of the last channel is the last cell of the pattern in each storage form.
        const ModFixture::Event last_cell = {0, 63, c.channels - 1, 1, 428, 0, 0};
        ModFixture fixture;
        fixture.tag = c.tag;
        fixture.channels = c.channels;
        fixture.events.push_back(last_cell);
        Bytes bytes = fixture.build();
        // The paired form replaces the plain file built above, while the gap is inserted into it.
        if (c.stored == Stored::PAIRED) bytes = paired_fixture(c.tag, 1, {last_cell}).build();
        if (c.stored == Stored::GAP) bytes = with_gap(bytes);
        Loaded l = load_bytes(bytes);
        ASSERT_NE(l.module, nullptr) << error_text(l.error);
        const Module& m = *l.module;
        EXPECT_EQ(m.channel_count, c.channels);
        EXPECT_STREQ(m.mod_type, c.tracker);
        EXPECT_EQ(m.pattern_count, 1);
        EXPECT_EQ(m.track_count, c.channels);
        EXPECT_EQ(m.sample_count, 31);
        EXPECT_EQ(m.initial_speed, 6);
        EXPECT_EQ(m.initial_tempo, 125);
        // The last channel's event in the last row proves the row stride.
        Bytes last = track_bytes(m.tracks[c.channels - 1]);
        // The last record and the end of the track: size 5 with no repeats, instrument 0 for
        // sample 1, note 48 (0x30) for period 428, then the closing zero.
        EXPECT_EQ(Bytes(last.end() - 6, last.end()), (Bytes{0x05, 0x02, 0x00, 0x01, 0x30, 0x00}));
    }
}

TEST_F(ModRead, PairedPatternsBecomeEightChannels) {
    // Channels in both halves, rows at both ends, in both patterns.
    const std::vector<ModFixture::Event> events = {
        {0, 0, 0, 1, 428, 0, 0},  {0, 17, 3, 2, 856, 0xC, 0x20}, {0, 5, 4, 3, 214, 0, 0},
        {0, 63, 7, 4, 113, 0, 0}, {1, 63, 2, 5, 1712, 0, 0},     {1, 0, 6, 31, 0, 0xF, 3},
    };
    // The same events go into both files, once split into halves under FLT8 and once as ordinary
    // 8-channel patterns under 8CHN. The plain file is the reference for the tracks.
    ModFixture stored = paired_fixture("FLT8", 2, events);
    stored.song_length = 4;
    stored.orders = {0, 2, 2, 0};  // the stored bytes count 4-channel halves
    ModFixture plain;
    plain.tag = "8CHN";
    plain.channels = 8;
    plain.patterns = 2;
    plain.orders = {0, 1};
    plain.events = events;

    Loaded l = load_bytes(stored.build());
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    Loaded want = load_bytes(plain.build());
    ASSERT_NE(want.module, nullptr);
    const Module& m = *l.module;
    EXPECT_EQ(m.pattern_count, 2);
    EXPECT_EQ(m.track_count, 16);
    // The stored order bytes halved: 0, 2, 2, 0 become 0, 1, 1, 0.
    const std::uint8_t positions[] = {0, 1, 1, 0};
    EXPECT_EQ(std::memcmp(m.positions, positions, 4), 0);
    EXPECT_EQ(all_tracks(m), all_tracks(*want.module));
    // One whole pattern is 64 * 8 * 4 = 2048 bytes, as much as two stored halves.
    EXPECT_EQ(std::ftell(l.file.get()), 1084 + 2 * 2048);

    // Odd stored bytes lose their low bit, and every one of the 128 counts.
    stored.orders = {0, 1, 2, 3};
    // The list is filled up to its full 128 entries so that the last one can be set. 5 halves to
    // 2, the highest pattern named, which makes three patterns and needs six stored halves,
    // although the song is just four positions long.
    stored.orders.resize(128, 0);
    stored.orders[127] = 5;
    stored.patterns = 6;
    Loaded odd = load_bytes(stored.build());
    ASSERT_NE(odd.module, nullptr) << error_text(odd.error);
    const std::uint8_t halved[] = {0, 0, 1, 1};
    EXPECT_EQ(std::memcmp(odd.module->positions, halved, 4), 0);
    EXPECT_EQ(odd.module->positions[127], 2);
    EXPECT_EQ(odd.module->pattern_count, 3);

    // A pattern is read whole: a file cut inside the second half of the last one fails.
    stored.orders = {0, 2};
    stored.patterns = 4;
    Bytes cut = stored.build();
    // Leaves the first pattern, the first half of the second one and 1000 of the 1024 bytes of its
    // second half.
    cut.resize(1084 + 2048 + 1024 + 1000);
    EXPECT_EQ(load_bytes(cut).error, ERR_PATTERN);
}

TEST_F(ModRead, DigitalTrackerPatternsBeginFourBytesLater) {
    ModFixture fixture;
    fixture.tag = "FA06";
    fixture.channels = 6;
    fixture.events = {{0, 0, 0, 1, 428, 0, 0}, {0, 63, 5, 2, 214, 0xA, 1}};
    fixture.samples = {{"a", 2}};
    fixture.sample_data = {1, 2, 3, 4};
    const Bytes bytes = with_gap(fixture.build());
    // The reference has the same six channels, events and samples but no gap. A reader that forgot
    // the four bytes would take each cell from the one before it and give other tracks.
    ModFixture plain = fixture;
    plain.tag = "6CHN";
    Loaded l = load_bytes(bytes);
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    Loaded want = load_bytes(plain.build());
    ASSERT_NE(want.module, nullptr);
    EXPECT_EQ(all_tracks(*l.module), all_tracks(*want.module));
    // The patterns start at 1088, and one of them is 64 * 6 * 4 = 1536 bytes.
    EXPECT_EQ(std::ftell(l.file.get()), 1088 + 1536);
    // Both modules are released here, because the loop below expects live_blocks to be 0.
    l.module.reset();
    want.module.reset();

    // The cuts fall before the four extra bytes, right behind them, and one byte before the end of
    // the pattern. A file that lacks the extra bytes reports a pattern error too.
    for (std::size_t keep : {std::size_t{1084}, std::size_t{1088}, std::size_t{1088 + 1535}}) {
        SCOPED_TRACE(keep);
        Loaded cut = load_bytes(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(keep)));
        EXPECT_EQ(cut.module, nullptr);
        EXPECT_EQ(cut.error, ERR_PATTERN);
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST_F(ModRead, ModsGraveFileOfExactSizeHasEightChannels) {
    Bytes bytes = grave_fixture().build();
    // The signature needs 0 here, so the byte is set explicitly and does not depend on what the
    // builder writes.
    bytes[MOD_RESTART_BYTE] = 0;
    Loaded l = load_bytes(bytes);
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    EXPECT_EQ(l.module->channel_count, 8);
    EXPECT_STREQ(l.module->mod_type, "Mod's Grave");
    EXPECT_EQ(l.module->track_count, 16);
    // Track 15 is channel 7 of pattern 1, where the fixture puts its event.
    Bytes last = track_bytes(l.module->tracks[15]);
    EXPECT_EQ(Bytes(last.end() - 6, last.end()), (Bytes{0x05, OP_INSTRUMENT, 2, OP_NOTE, 48, 0x00}));
    // Measuring the file leaves the stream where the patterns end.
    EXPECT_EQ(std::ftell(l.file.get()), 1084 + 2 * 2048);
}

// Each case spoils one condition and leaves the others met. The file then falls back to the plain
// meaning of "M.K.", four channels, and still loads because two 4-channel patterns take up just
// half of the pattern data.
TEST_F(ModRead, ModsGraveNeedsEveryPartOfItsSignature) {
    struct Case {
        const char* what;
        std::size_t at;  // the byte changed, or 0 to add one byte at the end
        std::uint8_t value;
    };
    // Within a 30-byte sample record, which begin at byte 20, the finetune is byte 24 and the
    // volume byte 25. 20 + 25 is therefore the volume of the first sample and 20 + 60 + 24 the
    // finetune of the third; both have data, so their values count.
    const Case cases[] = {
        {"restart 127", MOD_RESTART_BYTE, 127},
        {"volume 63", 20 + 25, 63},
        {"finetune 1", 20 + 60 + 24, 1},
        {"one byte more", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = grave_fixture().build();
        bytes[MOD_RESTART_BYTE] = 0;
        // Position 0 can mean "append a byte" because it belongs to the title, which no case needs
        // to change.
        if (c.at == 0) {
            bytes.push_back(0);
        } else {
            bytes[c.at] = c.value;
        }
        Loaded l = load_bytes(bytes);
        ASSERT_NE(l.module, nullptr) << error_text(l.error);
        EXPECT_EQ(l.module->channel_count, 4);
        EXPECT_STREQ(l.module->mod_type, "Protracker");
    }
}

TEST_F(ModRead, NoTagNoModule) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    ModFixture lower;
    lower.tag = "m.k.";
    ModFixture blanks;
    blanks.tag = "    ";
    Bytes short_file = ModFixture{}.build();
    // One byte less than a full header, so the last letter of the tag is missing.
    short_file.resize(1083);
    std::vector<Case> cases = {{"letter case differs", lower.build()}, {"four blanks", blanks.build()},
                               {"1083 bytes", short_file}};
    // Tags of trackers whose instruments are synthesised, and channel counts outside each family's range.
    for (const char* tag : {"FEST", "M&K!", "0CHN", "09CH", "33CH", "99CH", "09CN", "33CN", "TDZ0", "FA03", "FA09",
                            "CD62", "EXO5", "FLT9"}) {
        // The number in a tag has to fit its family: 9CHN is a valid tag, but 09CH is not, since
        // the two-digit form starts at 10 and ends at 32.
        ModFixture other;
        other.tag = tag;
        other.patterns = 16;  // room enough for any channel count the tag might claim
        cases.push_back({tag, other.build()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(c.bytes);
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, ERR_UNKNOWN);
        // A file that no reader accepts must leave nothing allocated.
        EXPECT_EQ(live_blocks(), 0u);
    }
}

// A period that falls between two notes takes the next smaller period, the higher pitch. 430
// becomes note 48, whose period is 428, while 427 is already past it and becomes 49. Periods above
// the largest, such as 4095, take the lowest note, 24. Below 56, the smallest, there is no note,
// and the record is just its header, 0x01.
TEST_F(ModRead, PeriodsBecomeNotesOfTheNearestHigherPitch) {
    struct Case {
        unsigned period;
        Bytes record;
    };
    const Case cases[] = {
        {428, {0x03, OP_NOTE, 48}},  {1712, {0x03, OP_NOTE, 24}}, {56, {0x03, OP_NOTE, 83}},
        {4095, {0x03, OP_NOTE, 24}}, {430, {0x03, OP_NOTE, 48}},  {427, {0x03, OP_NOTE, 49}},
        {55, {0x01}},                {0, {0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        EXPECT_EQ(row_record(0, c.period, 0, 0), c.record);
    }
}

// Sample n is stored as instrument n - 1, and sample 0 writes no item. Effect 0 with parameter 0
// is the empty effect and disappears, but effect C with 0 has to stay because it silences the
// channel. The header counts itself and two bytes an item: three items give 1 + 3 * 2 = 7.
TEST_F(ModRead, SampleNumbersAndEffectsPassThrough) {
    struct Case {
        const char* what;
        unsigned sample, period, effect, parameter;
        Bytes record;
    };
    const Case cases[] = {
        {"sample 0 gives no instrument", 0, 0, 0xC, 0x20, {0x03, OP_EFFECT_C, 0x20}},
        {"sample 31", 31, 0, 0, 0, {0x03, OP_INSTRUMENT, 30}},
        {"sample 16 uses bit 4 of byte 0", 16, 0, 0, 0, {0x03, OP_INSTRUMENT, 15}},
        {"effect 0 parameter 0 is nothing", 0, 0, 0, 0, {0x01}},
        {"arpeggio", 0, 0, 0, 0x37, {0x03, OP_EFFECT_0, 0x37}},
        {"effect C with 0", 0, 0, 0xC, 0, {0x03, 15, 0}},
        {"effect F", 0, 0, 0xF, 0xFF, {0x03, OP_EFFECT_F, 0xFF}},
        {"instrument, note, effect in that order", 2, 856, 0xA, 0x0F,
         {0x07, OP_INSTRUMENT, 1, OP_NOTE, 36, OP_EFFECT_A, 0x0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(row_record(c.sample, c.period, c.effect, c.parameter), c.record);
    }
}

TEST_F(ModRead, SampleRecordsAreBigEndianWordsWithLimitedLoops) {
    ModFixture fixture;
    // The fields are name, length, finetune, volume, loop start and loop length, with lengths and
    // loops in words of two bytes. "kick" has 100 words, so 200 bytes, and loops from 20 to 20 +
    // 40 = 60. The second sample's loop would end at 180 + 40 = 220 and is cut to 200.
    fixture.samples = {
        {"kick", 100, 0x0F, 64, 10, 20},   // loop inside the sample
        {"", 100, 0xF7, 80, 90, 20},       // loop past the end: cut to the length
        {"one word", 100, 0, 64, 10, 1},   // a loop of one word is no loop
        {"long", 65535, 0, 64, 0, 0},
    };
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    const SampleInfo* s = l.module->samples;
    EXPECT_STREQ(s[0].name, "kick");
    EXPECT_EQ(s[0].base_rate, 8280);
    EXPECT_EQ(s[0].length, 200u);
    EXPECT_EQ(s[0].loop_start, 20u);
    EXPECT_EQ(s[0].loop_end, 60u);
    EXPECT_EQ(s[0].flags, SAMPLE_SIGNED | SAMPLE_LOOP);
    EXPECT_EQ(s[1].name, nullptr);
    // The low four bits of 0xF7 are 7, which raises the rate above the 8363 of finetune 0; the
    // 0x0F of the first sample stands for -1 and lowers it.
    EXPECT_EQ(s[1].base_rate, 8757);  // only the low four bits of the finetune byte
    EXPECT_EQ(s[1].volume, 80);       // copied without a limit
    EXPECT_EQ(s[1].loop_start, 180u);
    EXPECT_EQ(s[1].loop_end, 200u);
    EXPECT_EQ(s[2].flags, SAMPLE_SIGNED);
    // The end is still worked out as 20 + 2 = 22; the missing flag is what tells that there is no
    // loop.
    EXPECT_EQ(s[2].loop_end, 22u);
    // 65535 words doubled do not fit in 16 bits, so the length must be widened before it is
    // multiplied.
    EXPECT_EQ(s[3].length, 131070u);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(s[i].seek_pos, 0u);
    // The fixture names four samples; the last of the 31 records shows what an unused one yields.
    EXPECT_EQ(s[30].base_rate, 8363);
    EXPECT_EQ(s[30].handle, -1);
}

// The pattern count is the highest of the 128 order bytes plus one, whether or not the song
// reaches that byte. 40 stands at position 3 of a song of length 2 and still gives 41 patterns and
// 41 * 4 = 164 tracks. Counting just the played positions would leave the stream too early for the
// sample data.
TEST_F(ModRead, EveryOrderByteCountsTowardsThePatterns) {
    ModFixture fixture;
    fixture.song_length = 2;
    fixture.orders = {0, 1, 0, 40};  // 40 stands beyond the song
    fixture.patterns = 41;
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    const Module& m = *l.module;
    EXPECT_EQ(m.pattern_count, 41);
    EXPECT_EQ(m.song_length, 2);
    EXPECT_EQ(m.track_count, 164);
    EXPECT_EQ(m.positions[3], 40);
    EXPECT_EQ(m.pattern_tracks[163], 163);
    // This field holds the number of the last row, so 63 means 64 rows.
    EXPECT_EQ(m.pattern_rows[40], 63);
    EXPECT_STREQ(m.title, "tiny song");
    // The sides go left, right, right, left and then repeat; entry 31 is the fourth of its group
    // and is left again.
    const std::uint8_t default_pan[] = {0, 255, 255, 0, 0, 255, 255, 0};
    EXPECT_EQ(std::memcmp(m.panning, default_pan, 8), 0);
    EXPECT_EQ(m.panning[31], 0);

    l.module.reset();
    // The order list still names pattern 40, so the load asks for one pattern more than the file
    // holds.
    fixture.patterns = 40;  // the file ends before pattern 40
    Loaded cut = load_bytes(fixture.build());
    EXPECT_EQ(cut.module, nullptr);
    EXPECT_EQ(cut.error, ERR_PATTERN);
}

// A title of nothing but blanks counts as no title. The song length byte is passed on even when it
// is larger than the 128 entries of the order list.
TEST_F(ModRead, BlankTitleIsNullAndSongLengthIsNotLimited) {
    ModFixture fixture;
    fixture.title = "    ";
    fixture.song_length = 200;
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    EXPECT_EQ(l.module->title, nullptr);
    EXPECT_EQ(l.module->song_length, 200);
}

TEST_F(ModRead, LoadLeavesTheStreamAtTheSampleData) {
    ModFixture fixture;
    fixture.samples = {{"a", 2}, {"b", 0}, {"c", 1}};
    fixture.sample_data = {1, 2, 3, 4, 5, 6};
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    // One 4-channel pattern is 64 * 4 * 4 = 1024 bytes. The six sample bytes behind it must still
    // be unread.
    EXPECT_EQ(std::ftell(l.file.get()), 1084 + 1024);
}

TEST_F(ModRead, HeaderCutShortIsAHeaderError) {
    Bytes bytes = ModFixture{}.build();
    // One byte is missing from the 1084 of a full header.
    bytes.resize(1083);
    // The probe answers no for so short a file; only a forced read sees the header.
    Loaded l = load_bytes_as(READER_MOD, bytes);
    EXPECT_EQ(l.error, ERR_HEADER);
}

// Without a tag the file has 15 sample records, but the module still gets 31 samples, the rest of
// them empty. The event names sample 16, which has no record in the file, and its number must pass
// through as instrument 15.
TEST_F(UntaggedFlag, FifteenSampleModuleLoads) {
    ModFixture fixture;
    fixture.untagged = true;
    fixture.samples = {{"old", 4, 0, 40, 0, 0}};
    fixture.song_length = 3;
    fixture.orders = {0, 1, 0};
    fixture.patterns = 2;
    fixture.events.push_back({1, 0, 3, 16, 428, 0xF, 3});
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    const Module& m = *l.module;
    EXPECT_STREQ(m.mod_type, "15-instrument");
    EXPECT_EQ(m.channel_count, 4);
    EXPECT_EQ(m.song_length, 3);
    EXPECT_EQ(m.pattern_count, 2);
    EXPECT_EQ(m.sample_count, 31);
    EXPECT_STREQ(m.samples[0].name, "old");
    // Four words are eight bytes, as in tagged files.
    EXPECT_EQ(m.samples[0].length, 8u);
    EXPECT_EQ(m.samples[0].volume, 40);
    for (int i = 15; i < 31; ++i) {
        EXPECT_EQ(m.samples[i].name, nullptr);
        EXPECT_EQ(m.samples[i].length, 0u);
        EXPECT_EQ(m.samples[i].base_rate, 8363);
        EXPECT_EQ(m.samples[i].flags, SAMPLE_SIGNED);
    }
    Bytes track = track_bytes(m.tracks[7]);  // pattern 1, channel 3
    EXPECT_EQ(Bytes(track.begin(), track.begin() + 7), (Bytes{0x07, OP_INSTRUMENT, 15, OP_NOTE, 48, OP_EFFECT_F, 3}));
}

// With no tag to go by, the header itself has to look plausible. Each case makes one byte
// impossible: the first sample's finetune, the volume of the fifteenth and last sample, and the
// byte behind the song length, which is at 20 + 15 * 30 = 470.
TEST_F(UntaggedFlag, ImplausibleFifteenSampleHeaderIsUnknown) {
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const Case cases[] = {{"finetune set", 20 + 24, 1}, {"volume above 64", 20 + 30 * 14 + 25, 65}, {"byte 471 above 127", 471, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModFixture fixture;
        fixture.untagged = true;
        fixture.patterns = 1;
        Bytes bytes = fixture.build();
        bytes[c.at] = c.value;
        Loaded l = load_bytes(bytes);
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, ERR_UNKNOWN);
        EXPECT_EQ(live_blocks(), 0u);
    }
}

// The file is a sound module without a tag, of the kind UntaggedFlag loads, so the flag alone
// decides the outcome.
TEST_F(ModRead, UntaggedModuleIsUnknownWhileTheFlagIsOff) {
    ModFixture fixture;
    fixture.untagged = true;
    fixture.patterns = 2;
    Loaded l = load_bytes(fixture.build());
    EXPECT_EQ(l.module, nullptr);
    EXPECT_EQ(l.error, ERR_UNKNOWN);
}

TEST_F(ModRead, AllocationFailuresLeaveNothingBehind) {
    ModFixture fixture;
    fixture.samples = {{"a", 2}};
    // The event gives one track a row with items, so the refused allocations also meet a module
    // that is not entirely empty.
    fixture.events.push_back({0, 5, 1, 1, 428, 0, 0});
    check_refused_allocations(fixture.build());
}

TEST_F(ModCorpus, TaggedFilesLoadWithTheirChannelsOthersAreUnknown) {
    SKIP_WITHOUT_CORPUS();
    const std::pair<const char*, unsigned> tags[] = {{"M.K.", 4}, {"M!K!", 4}, {"FLT4", 4}, {"4CHN", 4},
                                                     {"6CHN", 6}, {"8CHN", 8}, {"CD81", 8}, {"OKTA", 8},
                                                     {"16CN", 16}, {"32CN", 32}};
    // The files of the other trackers, and the one "M.K." file that Mod's Grave wrote.
    const std::map<std::string, std::pair<unsigned, std::string>> others = {
        {"TDZ3.MOD", {3, "TakeTracker"}},
        {"f-load_mod_shift_base_finetune.mod", {2, "Fasttracker"}},
        {"m-Gidion_Graveland.mod", {8, "Startracker"}},
        {"m-crystals.mod", {8, "Mod's Grave"}},
        {"m-essai_18.mod", {8, "Digital Tracker"}},
        {"pattern_jump_octalyser_break.mod", {6, "Oktalyzer"}},
        {"pattern_loop_dt.mod", {6, "Digital Tracker"}},
        {"pattern_loop_dt_breakjump.mod", {4, "Digital Tracker"}},
        {"pattern_loop_octalyser.mod", {6, "Oktalyzer"}},
        {"pattern_loop_octalyser_breakjump.mod", {6, "Oktalyzer"}},
    };
    for (const auto& path : corpus_files({".mod"})) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        Bytes bytes = read_file(path);
        Loaded l = load_bytes(bytes);
        // Stays 0 if the file is too short for a tag or has one that is not in the list.
        unsigned channels = 0;
        if (bytes.size() >= 1084) {
            for (const auto& [tag, n] : tags) {
                if (std::memcmp(bytes.data() + 1080, tag, 4) == 0) channels = n;
            }
        }
        // The named files come first because their tag alone can mislead: the one Mod's Grave
        // wrote bears "M.K.", which the list above takes for four channels.
        if (auto other = others.find(name); other != others.end()) {
            ASSERT_NE(l.module, nullptr) << error_text(l.error);
            EXPECT_EQ(l.module->channel_count, other->second.first);
            // The right side is a std::string, so the text is compared and not the pointers.
            EXPECT_EQ(l.module->mod_type, other->second.second);
        } else if (channels == 0) {
            EXPECT_EQ(l.error, ERR_UNKNOWN);
        } else if (l.module == nullptr) {
            // For a tag in the list, patterns that are cut short are the one accepted reason for a
            // failed load.
            EXPECT_EQ(l.error, ERR_PATTERN);
        } else {
            EXPECT_EQ(l.module->channel_count, channels);
        }
        // The module must go before the count, or its own blocks would be reported.
        l.module.reset();
        EXPECT_EQ(live_blocks(), 0u);
    }
}
