/*
 * Checks how Scream Tracker 3 files are claimed, read into a Module and converted. Most tests
 * build an image with S3mFixture, poke single fields at offsets taken from its layout, load it and
 * compare module fields, error codes or the exact bytes of the packed tracks. The expected tracks
 * are put together by the helpers below, which rely on equal neighbouring rows being merged into
 * records of up to eight rows. Source channels of the file and channels of the module are
 * different numberings: the fixture's settings decide which sources are kept and in what order.
 * The corpus test at the end runs real files and lists the ones that must fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "readers/readers.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "track/track.h"

namespace {
// 0xE1 is a record of size 1 (low 5 bits), so without events, for 7 + 1 = 8 rows (upper 3 bits).
// Eight of them make the 64 rows of a pattern, and 0x00 ends the track.
const Bytes empty_track = {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00};

// A track whose row 0 is the given record and whose other 63 rows are empty.
Bytes track_with_first_row(const Bytes& record) {
    // An empty row 0 merges with the 63 empty rows behind it, so the result is eight full records
    // and not 0x01 followed by the rest.
    if (record == Bytes{0x01}) return empty_track;
    Bytes track = record;
    // Seven records of 8 rows and one of 7 (0xC1) give the 63 rows.
    track.insert(track.end(), {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xC1, 0x00});
    return track;
}

// A file whose only pattern holds the given groups in row 0.
Bytes with_first_row(const Bytes& groups, S3mFixture fixture = {}) {
    // The fixture is taken by value, so replacing its patterns leaves the caller's copy as it was.
    fixture.patterns = {s3m_rows({groups})};
    return fixture.build();
}

using S3mRead = LeakCheckedTest;
using S3mCells = S3mRead;
using S3mChannels = S3mRead;
using S3mOrders = S3mRead;
using S3mConvert = S3mRead;
}  // namespace

TEST_F(S3mRead, ProbeWantsScrmAtByte44AndNothingElse) {
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorCode want;
    };
    // 48 bytes is the shortest file that holds all four magic bytes at offset 44. It is enough for
    // the probe but not for the 96-byte header, which separates a claim that fails later from no
    // claim at all.
    Bytes scrm_alone(48, 0);
    poke_text(scrm_alone, 44, "SCRM");
    Bytes short_magic(47, 0);
    poke_text(short_magic, 44, "SCR");
    Bytes lower_case = S3mFixture{}.build();
    poke_text(lower_case, 44, "scrm");
    const Case cases[] = {
        {"SCRM in a 48-byte file is claimed, then its header is short", scrm_alone, ERR_HEADER},
        {"a 47-byte file is not claimed", short_magic, ERR_UNKNOWN},
        {"any other magic is not claimed", lower_case, ERR_UNKNOWN},
        {"the fixture loads", S3mFixture{}.build(), ERR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load_bytes(c.bytes).error, c.want);
    }
}

TEST_F(S3mRead, HeaderFillsTheModule) {
    Loaded l = load_bytes(S3mFixture{}.build());
    ASSERT_TRUE(l.module) << error_text(l.error);
    const Module& m = *l.module;
    EXPECT_STREQ(m.title, "Fixture song title, 28 bytes");
    EXPECT_STREQ(m.mod_type, "Screamtracker 3");
    EXPECT_EQ(m.channel_count, 1);
    EXPECT_EQ(m.song_length, 1);
    EXPECT_EQ(m.pattern_count, 1);
    EXPECT_EQ(m.track_count, 1);
    EXPECT_EQ(m.sample_count, 1);
    EXPECT_EQ(m.initial_speed, 4);
    EXPECT_EQ(m.initial_tempo, 140);
    EXPECT_EQ(m.positions[0], 0);
    EXPECT_EQ(m.panning[0], 0);  // the frame's default stays: settings do not pan
    EXPECT_EQ(m.panning[1], 255);
    // The number of the last row is stored, so 63 means 64 rows.
    EXPECT_EQ(m.pattern_rows[0], 63);
    EXPECT_EQ(m.pattern_tracks[0], 0);
    EXPECT_EQ(track_bytes(m.tracks[0]), empty_track);
    EXPECT_EQ(l.console, "");
}

TEST_F(S3mRead, InstrumentHeaderFillsTheSample) {
    Bytes bytes = S3mFixture{}.build();
    // The layout comes from a second default fixture, which matches the bytes above as long as
    // both are built with the same settings.
    const std::size_t at = S3mFixture{}.layout().instruments[0];
    poke16le(bytes, 42, 1);                  // signed sample data
    bytes[at + 13] = 1;                      // bits 23..16 of the data's paragraph
    poke16le(bytes, at + 14, 0x10);
    // This length and the paragraph set above lead far past the end of the small test file. The
    // load succeeds all the same, so sample ranges are not compared with the file size at this
    // stage.
    poke32le(bytes, at + 16, 0x00123456);
    poke32le(bytes, at + 20, 0x00010000);
    poke32le(bytes, at + 24, 7);             // below loop start: copied unchanged
    bytes[at + 28] = 70;                     // above 64: copied unchanged
    // Bits 0 and 2 give the loop and 16-bit flags; the signed flag comes from the format word
    // poked at byte 42.
    bytes[at + 31] = 0x05;
    poke32le(bytes, at + 32, 65536 + 8363);  // only the low 16 bits count
    Loaded l = load_bytes(bytes);
    ASSERT_TRUE(l.module) << error_text(l.error);
    const SampleInfo& s = l.module->samples[0];
    EXPECT_EQ(s.seek_pos, (65536u + 16u) * 16u);
    EXPECT_EQ(s.length, 0x00123456u);
    EXPECT_EQ(s.loop_start, 0x00010000u);
    EXPECT_EQ(s.loop_end, 7u);
    EXPECT_EQ(s.volume, 70);
    EXPECT_EQ(s.flags, SAMPLE_LOOP | SAMPLE_16BIT | SAMPLE_SIGNED);
    EXPECT_EQ(s.base_rate, 8363);
    EXPECT_STREQ(s.name, "Instrument name of 28 bytes!");
    EXPECT_EQ(s.handle, -1);
}

TEST_F(S3mRead, SampleFlagsComeFromBits0And2AndTheFileFormat) {
    struct Case {
        std::uint8_t flags;
        unsigned format;
        std::uint16_t want;
    };
    // 0xFA has neither bit 0 nor bit 2 set, so its other bits must leave no trace. Format 0x0101
    // has 1 as its low byte but is not signed: the whole word has to equal 1.
    constexpr Case cases[] = {
        {0x05, 2, SAMPLE_LOOP | SAMPLE_16BIT}, {0x02, 2, 0}, {0xFA, 2, 0}, {0x01, 1, SAMPLE_LOOP | SAMPLE_SIGNED},
        {0x04, 1, SAMPLE_16BIT | SAMPLE_SIGNED}, {0x00, 0x0101, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << int{c.flags} << ", format " << c.format);
        Bytes bytes = S3mFixture{}.build();
        bytes[S3mFixture{}.layout().instruments[0] + 31] = c.flags;
        poke16le(bytes, 42, c.format);
        Loaded l = load_bytes(bytes);
        ASSERT_TRUE(l.module);
        EXPECT_EQ(l.module->samples[0].flags, c.want);
    }
}

TEST_F(S3mRead, SeekPosIsTheTwentyFourBitParagraphTimes16) {
    struct Case {
        std::uint8_t high;
        unsigned low;
        std::uint32_t want;
    };
    // The high byte sits apart from and before the low word: 0x12 and 0x3456 form paragraph
    // 0x123456, and times 16 that is 0x1234560. The largest paragraph, 0xFFFFFF, gives 0x0FFFFFF0
    // and still fits in 32 bits.
    constexpr Case cases[] = {{1, 0x10, (65536u + 16u) * 16u}, {0, 0, 0}, {0xFF, 0xFFFF, 0x0FFFFFF0u}, {0x12, 0x3456, 0x1234560u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        Bytes bytes = S3mFixture{}.build();
        const std::size_t at = S3mFixture{}.layout().instruments[0];
        bytes[at + 13] = c.high;
        poke16le(bytes, at + 14, c.low);
        Loaded l = load_bytes(bytes);
        ASSERT_TRUE(l.module);
        EXPECT_EQ(l.module->samples[0].seek_pos, c.want);
    }
}

TEST_F(S3mRead, InstrumentWithoutScrsHasNoLengthButKeepsItsOtherFields) {
    Bytes bytes = S3mFixture{}.build();
    const std::size_t at = S3mFixture{}.layout().instruments[0];
    // The tag fills the last 4 bytes of the 80-byte instrument header. Without "SCRS" the length
    // becomes 0, which also keeps the converter from copying data for this sample.
    poke_text(bytes, at + 76, "SCRI");
    bytes[at + 31] = 0x01;
    Loaded l = load_bytes(bytes);
    ASSERT_TRUE(l.module);
    const SampleInfo& s = l.module->samples[0];
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.loop_start, 2u);
    EXPECT_EQ(s.loop_end, 12u);
    EXPECT_EQ(s.volume, 48);
    EXPECT_EQ(s.base_rate, 8363);
    EXPECT_EQ(s.flags, SAMPLE_LOOP);
    EXPECT_NE(s.seek_pos, 0u);
    EXPECT_STREQ(s.name, "Instrument name of 28 bytes!");
}

TEST_F(S3mCells, EventsBecomeRowRecords) {
    struct Case {
        const char* what;
        Bytes groups;  // of source channel 0 in row 0
        Bytes record;  // row 0 of its track
    };
    // The flag byte names the source in its low 5 bits; 0x20 announces note and instrument, 0x40 a
    // volume, 0x80 a command with its parameter. A note is octave * 12 + semitone: 0x5B gives 5 *
    // 12 + 11 = 71, and 0x1F gives 12 + 15 = 27. Note 255 is no note, while 254 turns into volume
    // 0. Instruments are stored less one. The order within a record is fixed: instrument, note,
    // volume, command. Events without a counterpart, such as volume 65, leave the row empty.
    const Case cases[] = {
        {"instrument 3, note 0x40, volume 32, A 6", {0xE0, 0x40, 3, 32, 1, 6},
         {0x09, 0x02, 0x02, 0x01, 0x30, 0x0F, 0x20, 0x12, 0x06}},
        {"note 0x5B", {0x20, 0x5B, 0}, {0x03, 0x01, 71}},
        {"semitone field above 11", {0x20, 0x1F, 0}, {0x03, 0x01, 27}},
        {"note off with volume 40", {0x60, 254, 0, 40}, {0x05, 0x0F, 0x00, 0x0F, 40}},
        {"volume 64", {0x40, 64}, {0x03, 0x0F, 64}},
        {"volume 65", {0x40, 65}, {0x01}},
        {"instrument 0", {0x20, 255, 0}, {0x01}},
        {"instrument 1", {0x20, 255, 1}, {0x03, 0x02, 0x00}},
        {"note with instrument field 255", {0x20, 0x30, 255}, {0x03, 0x01, 36}},
        {"flag byte alone", {0x1F}, {0x01}},
        {"command 0", {0x80, 0, 0x34}, {0x01}},
        {"A", {0x80, 1, 0x34}, {0x03, OP_EFFECT_F, 0x34}},
        {"B", {0x80, 2, 0x34}, {0x03, OP_EFFECT_B, 0x34}},
        {"C", {0x80, 3, 0x34}, {0x03, OP_S3M_C, 0x34}},
        {"D", {0x80, 4, 0x34}, {0x03, OP_S3M_D, 0x34}},
        {"E", {0x80, 5, 0x34}, {0x03, OP_S3M_E, 0x34}},
        {"F", {0x80, 6, 0x34}, {0x03, OP_S3M_F, 0x34}},
        {"G", {0x80, 7, 0x34}, {0x03, OP_EFFECT_3, 0x34}},
        {"H", {0x80, 8, 0x34}, {0x03, OP_EFFECT_4, 0x34}},
        {"I", {0x80, 9, 0x34}, {0x01}},
        {"J", {0x80, 10, 0x34}, {0x03, OP_EFFECT_0, 0x34}},
        {"K", {0x80, 11, 0x34}, {0x03, OP_EFFECT_4, 0x00}},
        {"L", {0x80, 12, 0x34}, {0x03, OP_EFFECT_5, 0x34}},
        {"M", {0x80, 13, 0x34}, {0x01}},
        {"N", {0x80, 14, 0x34}, {0x01}},
        {"O", {0x80, 15, 0x34}, {0x03, OP_EFFECT_9, 0x34}},
        {"P", {0x80, 16, 0x34}, {0x01}},
        {"Q", {0x80, 17, 0x34}, {0x01}},
        {"R", {0x80, 18, 0x34}, {0x03, OP_EFFECT_6, 0x34}},
        {"S", {0x80, 19, 0x34}, {0x01}},
        {"T 0x34", {0x80, 20, 0x34}, {0x03, OP_EFFECT_F, 0x34}},
        {"T 32", {0x80, 20, 32}, {0x01}},
        {"T 33", {0x80, 20, 33}, {0x03, OP_EFFECT_F, 33}},
        {"command 21", {0x80, 21, 0x34}, {0x01}},
        {"command 255", {0x80, 255, 0x34}, {0x01}},
        {"all four at once, in order", {0xE0, 254, 2, 0, 4, 0x0F},
         {0x09, 0x02, 0x01, 0x0F, 0x00, 0x0F, 0x00, OP_S3M_D, 0x0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(with_first_row(c.groups));
        ASSERT_TRUE(l.module) << error_text(l.error);
        EXPECT_EQ(track_bytes(l.module->tracks[0]), track_with_first_row(c.record));
    }
}

TEST_F(S3mChannels, KeptChannelsAreNumberedByAscendingSetting) {
    S3mFixture fixture;
    // Sorted by setting, the sources are 1 (setting 0), 3 (setting 1), 0 (setting 8) and 2
    // (setting 9). Gaps between the settings do not leave empty channels.
    fixture.settings = s3m_settings({8, 0, 9, 1});
    // Source channel i names instrument i + 1 in row 0, so each track shows its source.
    ByteWriter groups;
    // Note 255 leaves the row without a note, and instrument i + 1 is stored as i, so the byte
    // behind OP_INSTRUMENT is the source number itself.
    for (unsigned i = 0; i < 4; ++i) groups.u8(0x20 | i).u8(255).u8(i + 1);
    Loaded l = load_bytes(with_first_row(groups.bytes, fixture));
    ASSERT_TRUE(l.module) << error_text(l.error);
    ASSERT_EQ(l.module->channel_count, 4);
    ASSERT_EQ(l.module->track_count, 4);
    const std::uint8_t source_of_channel[4] = {1, 3, 0, 2};
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(track_bytes(l.module->tracks[c]), track_with_first_row({0x03, OP_INSTRUMENT, source_of_channel[c]}));
    }
}

TEST_F(S3mChannels, EqualSettingsFeedOneChannelAndTheLaterGroupWins) {
    S3mFixture fixture;
    // Sources 0 and 5 share setting 3, so both write into the module's one channel.
    fixture.settings = s3m_settings({3, 255, 255, 255, 255, 3});
    fixture.patterns = {s3m_rows({
        {0xE0, 0x40, 1, 10, 1, 6, /* source 5, volume only: */ 0x45, 20},
        {0x25, 0x41, 2},
    })};
    Loaded l = load_bytes(fixture.build());
    ASSERT_TRUE(l.module) << error_text(l.error);
    ASSERT_EQ(l.module->channel_count, 1);
    // The later group replaces just the fields it carries: in row 0 source 5 changes the volume
    // from 10 to 20, while instrument, note and command stay those of source 0. Row 1 comes from
    // source 5 alone, with note 0x41 = 4 * 12 + 1 = 49. The empty records add up to 7 * 8 + 6 = 62
    // rows.
    const Bytes want = {0x09, 0x02, 0x00, 0x01, 48, 0x0F, 20, OP_EFFECT_F, 6,  //
                        0x05, 0x02, 0x01, 0x01, 49,                            //
                        0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xA1, 0x00};
    EXPECT_EQ(track_bytes(l.module->tracks[0]), want);
}

TEST_F(S3mChannels, GroupsOfDroppedChannelsAreReadAndThrownAway) {
    S3mFixture fixture;
    // Settings from 16 up are dropped whether or not they are 255, which leaves source 0 as the
    // one kept channel.
    fixture.settings = s3m_settings({0, 16, 255, 31});
    // Full groups of sources 1, 2 and 3 around one of source 0: a group read with the
    // wrong size would shift everything behind it.
    Loaded l = load_bytes(with_first_row({0xE1, 0x40, 1, 10, 1, 6, 0xE2, 0x50, 2, 11, 2, 7, 0x20, 0x30, 3,  //
                                          0xE3, 0x60, 4, 12, 3, 8},
                                         fixture));
    ASSERT_TRUE(l.module) << error_text(l.error);
    ASSERT_EQ(l.module->channel_count, 1);
    // Source 0's group gives instrument 3 - 1 = 2 and note 0x30 = 36; nothing of the six-byte
    // groups around it may show up.
    EXPECT_EQ(track_bytes(l.module->tracks[0]), track_with_first_row({0x05, 0x02, 0x02, 0x01, 36}));
}

TEST_F(S3mChannels, SixteenSettingsOnThirtyTwoChannelsGiveSixteenChannels) {
    S3mFixture fixture;
    // Each setting from 0 to 15 is given twice, to sources 16 apart. Source 31 gets 15 - 15 = 0,
    // as does source 15, and so lands in channel 0.
    for (std::size_t i = 0; i < 32; ++i) fixture.settings[i] = static_cast<std::uint8_t>(15 - i % 16);
    Loaded l = load_bytes(with_first_row({0x3F, 0x30, 1}, fixture));  // source 31, setting 0
    ASSERT_TRUE(l.module) << error_text(l.error);
    EXPECT_EQ(l.module->channel_count, 16);
    EXPECT_EQ(l.module->track_count, 16);
    EXPECT_EQ(track_bytes(l.module->tracks[0]), track_with_first_row({0x05, 0x02, 0x00, 0x01, 36}));
}

TEST_F(S3mChannels, NoSettingBelow16FailsOnceTheInstrumentsAreRead) {
    S3mFixture fixture;
    fixture.settings = s3m_settings({16, 31, 128});
    Bytes bytes = fixture.build();
    Converted run = convert_bytes(bytes);
    EXPECT_EQ(run.status, 1);
    // A module with no channels is reported through the allocation error, not through one of its
    // own.
    EXPECT_NE(run.console.find("Korvid Error: Failed allocating structure\n"), std::string::npos) << run.console;
    EXPECT_FALSE(run.target_exists);
    // With its instrument header cut short the same file fails on the header first.
    bytes.resize(fixture.layout().instruments[0] + 79);
    EXPECT_EQ(load_bytes(bytes).error, ERR_HEADER);
}

TEST_F(S3mOrders, SongLengthEndsBeforeTheFirstMarker) {
    struct Case {
        Bytes orders;
        std::uint16_t song_length;
    };
    // 254 and 255 both end the song, but 253 still counts as an entry, so {0, 253, 254} has length
    // 2. A marker in first place gives length 0 and no error.
    const Case cases[] = {{{0, 1, 254, 2, 255}, 2}, {{0, 0, 0}, 3}, {{255, 0}, 0}, {{0, 253, 254}, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orders.size() << " orders, song length " << c.song_length);
        S3mFixture fixture;
        fixture.orders = c.orders;
        Loaded l = load_bytes(fixture.build());
        ASSERT_TRUE(l.module) << error_text(l.error);
        EXPECT_EQ(l.module->song_length, c.song_length);
        // The entries are copied as stored, markers and what follows them included; the rest of
        // the list stays 0.
        EXPECT_TRUE(std::equal(c.orders.begin(), c.orders.end(), l.module->positions));
        EXPECT_EQ(l.module->positions[c.orders.size()], 0);
    }
}

TEST_F(S3mOrders, OrderCountMustBeFrom1To256) {
    S3mFixture fixture;
    // These entries name pattern 1 although the fixture has a single pattern, number 0: orders are
    // not checked against the pattern count. The different last value proves that entry 255 is
    // filled too.
    fixture.orders = Bytes(256, 1);
    fixture.orders[255] = 7;
    Loaded full = load_bytes(fixture.build());
    ASSERT_TRUE(full.module) << error_text(full.error);
    EXPECT_EQ(full.module->song_length, 256);
    EXPECT_EQ(full.module->positions[255], 7);
    // The default is still there, so filling the order list to its end has not touched the
    // panning.
    EXPECT_EQ(full.module->panning[0], 0);

    // 257 entries are one too many; the empty list below is the other bound.
    fixture.orders.push_back(0x99);
    EXPECT_EQ(load_bytes(fixture.build()).error, ERR_HEADER);
    fixture.orders.clear();
    EXPECT_EQ(error_text(load_bytes(fixture.build()).error), std::string("Error loading module header"));
}

TEST_F(S3mRead, MoreThan65535TracksFailBeforeTheOrderList) {
    struct Case {
        unsigned patterns;
        ErrorCode want;
    };
    // The file ends behind the header: a count that passes meets the missing order list.
    constexpr Case cases[] = {{4096, ERR_ALLOC}, {4095, ERR_HEADER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns);
        S3mFixture fixture;
        for (std::size_t i = 0; i < 16; ++i) fixture.settings[i] = static_cast<std::uint8_t>(i);
        Bytes bytes = fixture.build();
        poke16le(bytes, 36, c.patterns);
        // 96 bytes are the header with its 32 channel settings and nothing more.
        bytes.resize(96);
        EXPECT_EQ(load_bytes(bytes).error, c.want);
    }
}

TEST_F(S3mRead, PatternsBecomeTracksPatternByPatternAndStartEmpty) {
    S3mFixture fixture;
    fixture.settings = s3m_settings({0, 1});
    fixture.orders = {0, 1};
    // In pattern 0, source 0 has an event in row 0 and source 1 in row 2; in pattern 1 only source
    // 1 has one, in row 0. Tracks are numbered pattern * 2 + channel, so they should land in
    // tracks 0, 1 and 3.
    fixture.patterns = {s3m_rows({{0x20, 255, 1}, {}, {0x21, 0x30, 0}}), s3m_rows({{0x21, 255, 2}})};
    Loaded l = load_bytes(fixture.build());
    ASSERT_TRUE(l.module) << error_text(l.error);
    const Module& m = *l.module;
    ASSERT_EQ(m.track_count, 4);
    EXPECT_EQ(track_bytes(m.tracks[0]), track_with_first_row({0x03, 0x02, 0x00}));
    // Two empty rows (0x21), the note in row 2, then 7 * 8 + 5 = 61 empty rows make up the 64.
    EXPECT_EQ(track_bytes(m.tracks[1]), (Bytes{0x21, 0x03, 0x01, 36, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x81, 0x00}));
    EXPECT_EQ(track_bytes(m.tracks[2]), empty_track);  // nothing carries over from pattern 0
    EXPECT_EQ(track_bytes(m.tracks[3]), track_with_first_row({0x03, 0x02, 0x01}));
    for (std::uint16_t k = 0; k < 4; ++k) EXPECT_EQ(m.pattern_tracks[k], k);
    EXPECT_EQ(m.pattern_rows[1], 63);
}

TEST_F(S3mRead, PackedDataEndWithinSixteenBitsOfLength) {
    // Groups of a dropped channel without fields are one byte each: 65471 of them and
    // the 64 row ends fill a pattern of 65535 bytes, the most its length word can say.
    for (std::size_t groups : {std::size_t{65471}, std::size_t{65472}}) {
        SCOPED_TRACE(groups);
        S3mFixture fixture;
        // 0x1F names source 31 and has none of the field bits set, so a group is this one byte.
        fixture.patterns = {s3m_rows({Bytes(groups, 0x1F)})};
        Loaded l = load_bytes(fixture.build());
        EXPECT_EQ(l.error, groups == 65471 ? ERR_NONE : ERR_PATTERN);
        EXPECT_EQ(l.module != nullptr, groups == 65471);
    }
}

TEST_F(S3mRead, RecordCutShortFailsWithItsOwnError) {
    S3mFixture fixture;
    fixture.patterns = {s3m_rows({{0xE0, 0x40, 1, 10, 1, 6}})};
    const Bytes whole = fixture.build();
    const S3mLayout at = fixture.layout();
    // Skips the pattern's length word, so the cuts below count from the first packed byte.
    const std::size_t pattern_rows_at = at.patterns[0] + 2;
    // The group fills 6 bytes and each row ends with one more, so 6 + 63 lacks just the last row
    // end. The cut at 96 leaves the header whole but no order, and pointers + 3 ends inside the
    // second of the two pointer words.
    const CutCase cases[] = {
        {"header", 95, ERR_HEADER},
        {"order list", 96, ERR_HEADER},
        {"paragraph pointers", at.pointers + 3, ERR_HEADER},
        {"instrument header", at.instruments[0] + 79, ERR_HEADER},
        {"pattern at its start", pattern_rows_at, ERR_PATTERN},
        {"pattern behind its flag byte", pattern_rows_at + 1, ERR_PATTERN},
        {"pattern inside a group", pattern_rows_at + 4, ERR_PATTERN},
        {"pattern after 63 rows", pattern_rows_at + 6 + 63, ERR_PATTERN},
    };
    expect_cuts_fail_as_listed(whole, cases);
    Bytes complete = whole;
    // One byte more than the last cut completes row 63, and the file loads although it ends right
    // there.
    complete.resize(pattern_rows_at + 6 + 64);
    EXPECT_TRUE(load_bytes(complete).module);
}

TEST_F(S3mRead, EveryFailedAllocationFailsCleanly) {
    S3mFixture fixture;
    // Two instruments and two channels make the load ask for more than one block of the same kind,
    // so a refusal can also come when some of them are already held.
    fixture.instruments = 2;
    fixture.settings = s3m_settings({0, 1});
    // A failed string copy leaves the string out and the load goes on.
    check_refused_allocations(fixture.build());
}

TEST_F(S3mConvert, SampleDataAreCopiedFromTheirSeekPos) {
    S3mFixture fixture;
    fixture.instruments = 2;
    Bytes bytes = fixture.build();
    // The changed tag gives the second sample length 0; its bytes are still in the file, which
    // makes the search below meaningful.
    poke_text(bytes, fixture.layout().instruments[1] + 76, "SCRI");  // no data copied for it
    Converted run = convert_bytes(bytes);
    ASSERT_EQ(run.status, 0) << run.console;
    const Bytes data = s3m_sample_data(0), unused = s3m_sample_data(1);
    ASSERT_GE(run.output.size(), data.size());
    // Sample data are the last thing written, so the first sample must be the tail of the output.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), run.output.end() - static_cast<long>(data.size())));
    EXPECT_EQ(std::search(run.output.begin(), run.output.end(), unused.begin(), unused.end()), run.output.end());
    EXPECT_NE(run.console.find("ModType   : Screamtracker 3\n"), std::string::npos) << run.console;
}

TEST_F(S3mConvert, CorpusFilesConvertOrFailWithTheirDefect) {
    SKIP_WITHOUT_CORPUS();
    struct Expected {
        const char* file;
        const char* error;
        const char* defect;
    };
    // Matched by file name. The error text is compared; the defect is shown in the trace when a
    // check fails.
    const Expected failures[] = {
        {"f-load_s3m_invalid_sample_size.s3m", "Error loading module header",
         "instrument paragraph pointers lead past the end of the file"},
        {"m-mm2flash.s3m", "Error loading sample", "truncated: the last sample's data run past the end"},
        {"openmpt-s3m-AdlibZeroVolumeNote.s3m", "Failed allocating structure", "AdLib channels only, none is kept"},
        {"openmpt-s3m-NOP.s3m", "Failed allocating structure", "AdLib channels only, none is kept"},
        {"openmpt-s3m-TonePortamentoWithAdlibNote.s3m", "Failed allocating structure",
         "AdLib channels only, none is kept"},
    };
    std::size_t failed = 0;
    for (const auto& path : corpus_files({".s3m"})) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        Converted run = convert_bytes(read_file(path));
        // Stays null for a file that is not listed, and such a file has to convert.
        const Expected* expected = nullptr;
        for (const Expected& e : failures) {
            if (name == e.file) expected = &e;
        }
        if (expected == nullptr) {
            EXPECT_EQ(run.status, 0) << run.console;
            EXPECT_TRUE(run.target_exists);
        } else {
            ++failed;
            SCOPED_TRACE(expected->defect);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.console.find(std::string("Korvid Error: ") + expected->error + "\n"), std::string::npos)
                << run.console;
            EXPECT_FALSE(run.target_exists);
        }
        EXPECT_EQ(live_blocks(), 0u);
    }
    // Demands that all listed files were met, so a missing or renamed corpus file is noticed too.
    EXPECT_EQ(failed, sizeof failures / sizeof failures[0]);
}
