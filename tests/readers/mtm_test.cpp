/*
 * Builds small MTM files in memory, patches single bytes where a case needs it, and checks what
 * the loader and the converter make of them. Most tests run one path: a fixture gives the bytes,
 * load_bytes turns them into a module or an error code, and the fields are compared with values
 * worked out by hand. The convert tests go on to the written output, whose tail must equal the
 * sample data. Expected tracks are built by track_with_first_row, so the track tests rest on its
 * row encoding. The corpus tests repeat the checks on real files and are skipped when there is no
 * corpus.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "loader/bytes.h"
#include "readers/readers.h"
#include "tests/support/mtm_fixture.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "track/track.h"

namespace {
// The bytes of a converted track whose row 0 holds `events` and whose other 63 rows
// are empty; without events, the track of 64 empty rows.
Bytes track_with_first_row(const Bytes& events) {
    // Eight 0xE1 bytes cover 64 empty rows, so each stands for eight of them; the 0x00 ends the
    // track.
    if (events.empty()) return {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00};
    // The leading byte counts itself as well as the events: two event bytes give 3, six give 7.
    Bytes b{static_cast<std::uint8_t>(events.size() + 1)};
    b.insert(b.end(), events.begin(), events.end());
    // Row 0 is already written, so 63 empty rows remain: seven times eight from the 0xE1 bytes,
    // and seven more from 0xC1.
    b.insert(b.end(), {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xC1, 0x00});
    return b;
}

const Bytes empty_track = track_with_first_row({});

using MtmRead = LeakCheckedTest;
using MtmProbe = LeakCheckedTest;
using MtmConvert = LeakCheckedTest;
using MtmCorpus = LeakCheckedTest;
}  // namespace

TEST_F(MtmProbe, ClaimsEveryFileThatBeginsWithMtm) {
    Bytes other_byte_3 = MtmFixture{}.build();
    other_byte_3[3] = 0xFF;
    Bytes lower_case = MtmFixture{}.build();
    lower_case[2] = 'm';
    Bytes short_header = MtmFixture{}.build();
    // The header is 66 bytes long, so 65 is the longest file that still lacks part of it.
    short_header.resize(65);
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorCode want;
    };
    // The two error codes tell two stages apart. ERR_UNKNOWN means that no reader claimed the
    // file, while ERR_HEADER means that the three letters were enough to claim it and the header
    // behind them then fell short.
    const Case cases[] = {
        {"any byte 3", other_byte_3, ERR_NONE},
        {"the three letters alone", {'M', 'T', 'M'}, ERR_HEADER},
        {"header one byte short", short_header, ERR_HEADER},
        {"two letters", {'M', 'T'}, ERR_UNKNOWN},
        {"third letter differs", lower_case, ERR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(c.bytes);
        EXPECT_EQ(l.error, c.want);
        // A module and an error exclude each other: the pointer is set exactly when the code is
        // ERR_NONE.
        EXPECT_EQ(l.module != nullptr, c.want == ERR_NONE);
        if (l.module) {
            EXPECT_STREQ(l.module->mod_type, "MTM");
        }
    }
}

TEST_F(MtmRead, HeaderFillsTheModule) {
    MtmFixture f;
    f.channels = 3;
    f.tracks = {Bytes{}, Bytes{}};
    f.patterns = {{}, {}};
    Bytes bytes = f.build();
    // The byte holds an index, not a count, so the length is one more, and 256 no longer fits in
    // eight bits.
    bytes[27] = 255;  // highest order index: a song of 256 positions
    const std::uint8_t pans[] = {0, 8, 15, 16};
    std::memcpy(&bytes[34], pans, sizeof pans);
    bytes[34 + 31] = 0x1F;  // a channel the module does not use still gets its pan

    Loaded l = load_bytes(bytes);
    ASSERT_TRUE(l.module) << error_text(l.error);
    const Module& m = *l.module;
    EXPECT_EQ(m.channel_count, 3);
    EXPECT_EQ(m.song_length, 256);
    EXPECT_EQ(m.pattern_count, 2);
    // Two stored tracks and the empty track 0 that the reader adds.
    EXPECT_EQ(m.track_count, 3);
    EXPECT_EQ(m.sample_count, 1);
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    // The title fills its 20 bytes, up to the track count at byte 24, so the file has no
    // terminator for it and the reader has to supply one.
    EXPECT_STREQ(m.title, "MTM title 0123456789");
    EXPECT_STREQ(m.mod_type, "MTM");
    // The file stores 128 orders, however long the song claims to be, so positions 128 to 255 must
    // read as 0.
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(m.positions[i], i < 128 ? i : 0) << "position " << i;
    // A pan is the low four bits of its byte times 16: 8 gives 128, 15 gives 240, and 16 has no
    // low bits left and gives 0.
    const std::uint8_t want_pans[4] = {0, 128, 240, 0};
    for (unsigned i = 0; i < 32; ++i) {
        // Channel 31 was set to 0x1F, whose low bits are 15, hence 240. The channels in between
        // keep the fixture's pans, so channel 20 is expected at 4 * 16 = 64.
        unsigned want = i < 4 ? want_pans[i] : i == 31 ? 240 : (i & 15) * 16;
        EXPECT_EQ(m.panning[i], want) << "channel " << i;
    }
    // The module stores the highest row index, so a pattern of 64 rows has 63 here.
    for (unsigned p = 0; p < m.pattern_count; ++p) EXPECT_EQ(m.pattern_rows[p], 63) << "pattern " << p;
}

TEST_F(MtmRead, SampleRecordsGiveTheirSampleInfo) {
    struct Case {
        const char* what;
        std::uint32_t length, loop_start, loop_end;
        std::uint8_t finetune, volume, attributes;
        std::uint32_t want_length, want_start, want_end;
        std::uint16_t want_flags, want_rate;
    };
    // A loop counts when its end minus its start, taken in unsigned 32-bit bytes, is above 2. An
    // end of 50 with a start of 100 wraps to a huge value and so passes. For 16-bit data the test
    // comes before the halving: 103 - 100 = 3 sets the flag, although the halved bounds 50 and 51
    // are only 1 apart.
    constexpr Case cases[] = {
        {"plain 8-bit", 1000, 0, 0, 0, 64, 0, 1000, 0, 0, 0, 8363},
        {"loop of 2 bytes is none", 1000, 100, 102, 0, 64, 0, 1000, 100, 102, 0, 8363},
        {"loop of 3 bytes", 1000, 100, 103, 0, 64, 0, 1000, 100, 103, SAMPLE_LOOP, 8363},
        {"loop end below start wraps", 1000, 100, 50, 0, 64, 0, 1000, 100, 50, SAMPLE_LOOP, 8363},
        {"16-bit halves after the loop test", 101, 100, 103, 0, 64, 1, 50, 50, 51, SAMPLE_16BIT | SAMPLE_LOOP, 8363},
        {"16-bit loop of 2 bytes", 200, 100, 102, 0, 64, 1, 100, 50, 51, SAMPLE_16BIT, 8363},
        {"other attribute bits unused", 1000, 0, 0, 0, 64, 0xFE, 1000, 0, 0, 0, 8363},
        {"volume as stored", 10, 0, 0, 0, 200, 0, 10, 0, 0, 0, 8363},
        {"finetune 7", 10, 0, 0, 7, 64, 0, 10, 0, 0, 0, 8757},
        {"finetune 8 is -8", 10, 0, 0, 8, 64, 0, 10, 0, 0, 0, 7895},
        {"finetune 15 is -1", 10, 0, 0, 15, 64, 0, 10, 0, 0, 0, 8280},
        {"finetune 16 keeps its low bits", 10, 0, 0, 16, 64, 0, 10, 0, 0, 0, 8363},
        {"finetune 0x1D keeps its low bits", 10, 0, 0, 0x1D, 64, 0, 10, 0, 0, 0, 8169},
        {"finetune 255 keeps its low bits", 10, 0, 0, 255, 64, 0, 10, 0, 0, 0, 8280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MtmFixture f;
        // Both samples have no data, so the lengths poked in below point at bytes the file does
        // not hold. The load still succeeds, because it reads the records and leaves the data for
        // the copy.
        f.sample_data = {Bytes{}, Bytes{}};
        Bytes bytes = f.build();
        // The case goes into the second record, so a reader that used the first for
        // both would show.
        const std::size_t at = f.layout().sample(1);
        poke32le(bytes, at + 22, c.length);
        poke32le(bytes, at + 26, c.loop_start);
        poke32le(bytes, at + 30, c.loop_end);
        // The low four bits are a signed number from -8 to 7: 0x1D leaves 13, which is -3 and
        // gives the rate 8169, and 255 leaves 15, which is -1 and gives 8280.
        bytes[at + 34] = c.finetune;
        bytes[at + 35] = c.volume;
        // Bit 0 alone marks 16-bit data, which is why 0xFE must leave the flags at 0.
        bytes[at + 36] = c.attributes;

        Loaded l = load_bytes(bytes);
        ASSERT_TRUE(l.module) << error_text(l.error);
        const SampleInfo& s = l.module->samples[1];
        EXPECT_EQ(s.length, c.want_length);
        EXPECT_EQ(s.loop_start, c.want_start);
        EXPECT_EQ(s.loop_end, c.want_end);
        EXPECT_EQ(s.flags, c.want_flags);
        EXPECT_EQ(s.base_rate, c.want_rate);
        EXPECT_EQ(s.volume, c.volume);
        EXPECT_EQ(s.seek_pos, 0u);
        // The name takes all 22 bytes before the length field, so here too the terminator has to
        // come from the reader.
        EXPECT_STREQ(s.name, "sample name 012345678B");
        EXPECT_STREQ(l.module->samples[0].name, "sample name 012345678A");
        EXPECT_EQ(l.module->samples[0].flags, 0);
    }
}

TEST_F(MtmRead, StoredEventsBecomeInstrumentNoteAndEffect) {
    struct Case {
        const char* what;
        std::array<std::uint8_t, 3> event;
        Bytes want_events;
    };
    // A stored note n becomes n + 23 and a stored instrument n becomes n - 1, while 0 means none
    // for both. Instrument 16 has its one set bit in the first byte of the event, so it would be
    // lost if just the second byte were read. Effect 0 needs a nonzero parameter to count, whereas
    // effect F is kept with parameter 0.
    const Case cases[] = {
        {"note 1 with instrument 1", mtm_event(1, 1, 0, 0), {OP_INSTRUMENT, 0, OP_NOTE, 24}},
        {"note 63", mtm_event(63, 0, 0, 0), {OP_NOTE, 86}},
        {"instrument 63 spans both bytes", mtm_event(0, 63, 0, 0), {OP_INSTRUMENT, 62}},
        {"instrument 16 from the first byte", mtm_event(0, 16, 0, 0), {OP_INSTRUMENT, 15}},
        {"effect 0 with a parameter", mtm_event(0, 0, 0, 0x37), {OP_EFFECT_0, 0x37}},
        {"effect 0 with parameter 0 is none", mtm_event(0, 0, 0, 0), {}},
        {"effect F with parameter 0", mtm_event(0, 0, 0xF, 0), {OP_EFFECT_F, 0}},
        {"parameter unchanged", mtm_event(0, 0, 0xA, 0xFF), {OP_EFFECT_A, 0xFF}},
        {"all three in order", mtm_event(12, 2, 0xC, 0x40), {OP_INSTRUMENT, 1, OP_NOTE, 35, OP_EFFECT_C, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MtmFixture f;
        f.tracks = {mtm_track_with(0, c.event)};
        Loaded l = load_bytes(f.build());
        ASSERT_TRUE(l.module) << error_text(l.error);
        // Stored tracks are numbered from 1, so the fixture's first track is entry 1 of the
        // module.
        EXPECT_EQ(track_bytes(l.module->tracks[1]), track_with_first_row(c.want_events));
    }
}

TEST_F(MtmRead, TrackZeroIsEmptyAndStoredTracksKeepTheirNumbers) {
    MtmFixture f;
    f.tracks = {mtm_track_with(0, mtm_event(1, 0, 0, 0)), mtm_track_with(63, mtm_event(2, 0, 0, 0))};
    Loaded l = load_bytes(f.build());
    ASSERT_TRUE(l.module) << error_text(l.error);
    ASSERT_EQ(l.module->track_count, 3);
    EXPECT_EQ(track_bytes(l.module->tracks[0]), empty_track);
    EXPECT_EQ(track_bytes(l.module->tracks[1]), track_with_first_row({OP_NOTE, 24}));
    // The event sits in row 63, so the 63 empty rows come first, as 7 * 8 + 7, and then a row of
    // three bytes: its count, the opcode and the note 2 + 23 = 25.
    const Bytes last_row = {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xC1, 0x03, OP_NOTE, 25, 0x00};
    EXPECT_EQ(track_bytes(l.module->tracks[2]), last_row);

    // Without stored tracks the module holds the empty track alone.
    Loaded bare = load_bytes(MtmFixture{}.build());
    ASSERT_TRUE(bare.module) << error_text(bare.error);
    EXPECT_EQ(bare.module->track_count, 1);
    EXPECT_EQ(track_bytes(bare.module->tracks[0]), empty_track);
    EXPECT_EQ(bare.module->pattern_tracks[0], 0);
}

TEST_F(MtmRead, PatternRecordsAreCopiedAsTheyStand) {
    MtmFixture f;
    f.channels = 3;
    f.tracks = {Bytes{}, Bytes{}};
    // 0x1234 names no track and is kept; the fourth number lies past the channels.
    f.patterns = {{1, 0, 0x1234, 9}, {2, 2, 1}};
    Loaded l = load_bytes(f.build());
    ASSERT_TRUE(l.module) << error_text(l.error);
    // The entries are packed by the channel count and not by the 32 numbers of a stored record.
    // With three channels, pattern 1 starts at entry 3, and its channel 2 is entry 1 * 3 + 2 = 5.
    // The 9 has no entry.
    const std::uint16_t want[] = {1, 0, 0x1234, 2, 2, 1};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(l.module->pattern_tracks[i], want[i]) << "entry " << i;
}

TEST_F(MtmRead, RecordCutShortFailsWithItsOwnCode) {
    MtmFixture f;
    f.sample_data = {Bytes{1, 2}, Bytes{3}};
    f.tracks = {Bytes{}, Bytes{}};
    f.patterns = {{1}, {2}};
    f.comment = {'n', 'o', 't', 'e'};
    const Bytes whole = f.build();
    const MtmLayout at = f.layout();
    // Most cuts fall one byte before the end of a record: 66 for the header, 37 for a sample, 128
    // for the orders, 192 for a track and 64 for a pattern. A short order list shares ERR_HEADER
    // with the header. Tracks are counted from 1 in the layout, samples and patterns from 0.
    const CutCase cases[] = {
        {"header", 65, ERR_HEADER},
        {"first sample record missing", at.sample(0), ERR_SAMPLEINFO},
        {"first sample record", at.sample(0) + 36, ERR_SAMPLEINFO},
        {"second sample record", at.sample(1) + 36, ERR_SAMPLEINFO},
        {"order list", at.orders + 127, ERR_HEADER},
        {"first track", at.track(1) + 191, ERR_TRACK},
        {"second track", at.track(2) + 191, ERR_TRACK},
        {"first pattern record", at.pattern(0) + 63, ERR_PATTERN},
        {"second pattern record", at.pattern(1) + 63, ERR_PATTERN},
        // The seek past the comment is not checked; missing data show when copied.
        {"comment", at.comment + 2, ERR_NONE},
        {"sample data", at.data + 1, ERR_NONE},
    };
    expect_cuts_fail_as_listed(whole, cases);
}

TEST_F(MtmRead, ChannelCountAbove32IsRefusedAsSoonAsTheHeaderIsRead) {
    struct Case {
        unsigned channels;
        ErrorCode want;
    };
    // 32 is the last count accepted, and 255 is the largest the byte can hold.
    constexpr Case cases[] = {{32, ERR_NONE}, {33, ERR_HEADER}, {255, ERR_HEADER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        MtmFixture f;
        f.channels = static_cast<std::uint8_t>(c.channels);
        Loaded l = load_bytes(f.build());
        EXPECT_EQ(l.error, c.want);
        if (l.module) {
            EXPECT_EQ(l.module->channel_count, c.channels);
        }
    }
    // Refused before the sample table: without sample records the table maker would
    // fail first, and a header alone would fail at the first record.
    Bytes no_samples = MtmFixture{}.build();
    no_samples[30] = 0;
    EXPECT_EQ(load_bytes(no_samples).error, ERR_ALLOC);
    // The sample count is still 0, so both defects are present now. The change from ERR_ALLOC to
    // ERR_HEADER shows that the channel check runs first.
    no_samples[33] = 33;
    EXPECT_EQ(load_bytes(no_samples).error, ERR_HEADER);
    Bytes header_alone = MtmFixture{}.build();
    header_alone.resize(66);
    header_alone[33] = 33;
    EXPECT_EQ(load_bytes(header_alone).error, ERR_HEADER);
}

TEST_F(MtmRead, StoredTrackCount65535IsRefused) {
    // One more than 65535 is 0 in 16 bits: no table entry would be left for track 0.
    Bytes bytes = MtmFixture{}.build();
    // Just the count is changed and no track data are added. ERR_ALLOC instead of ERR_TRACK
    // therefore shows that the load stops at the track table, before it reads a track.
    poke16le(bytes, 24, 0xFFFF);
    Loaded l = load_bytes(bytes);
    EXPECT_EQ(l.error, ERR_ALLOC);
    EXPECT_FALSE(l.module);
}

TEST_F(MtmRead, EveryFailedAllocationFailsCleanly) {
    MtmFixture f;
    f.sample_data = {Bytes{1}, Bytes{2}};
    f.tracks = {mtm_track_with(5, mtm_event(3, 1, 1, 1))};
    // Only a name or the type string may fail without failing the load.
    check_refused_allocations(f.build());
}

TEST_F(MtmConvert, OutputEndsWithTheBytesAfterTheComment) {
    MtmFixture f;
    f.sample_data = {Bytes{0x10, 0x11, 0x12, 0x13, 0x14}, Bytes{0x20, 0x21, 0x22, 0x23, 0x24, 0x25}};
    f.tracks = {mtm_track_with(0, mtm_event(20, 1, 0, 0))};
    f.patterns = {{1}};
    // 0xCC occurs nowhere in the sample data, so a copy that started inside the comment would be
    // noticed.
    f.comment = Bytes(37, 0xCC);
    Bytes bytes = f.build();
    // Its six bytes make three whole frames, so the copy leaves nothing out and all 11 data bytes
    // must appear.
    bytes[f.layout().sample(1) + 36] = 1;  // the second sample has 16-bit data

    Converted c = convert_bytes(bytes);
    ASSERT_EQ(c.status, 0) << c.console;
    const Bytes data(bytes.begin() + static_cast<std::ptrdiff_t>(f.layout().data), bytes.end());
    ASSERT_EQ(data.size(), 11u);
    // The tail is taken by stepping back from the end of the output, which is valid only if the
    // output is at least that long.
    ASSERT_GT(c.output.size(), data.size());
    EXPECT_EQ(Bytes(c.output.end() - static_cast<std::ptrdiff_t>(data.size()), c.output.end()), data);
}

TEST_F(MtmConvert, SamplesBehindAnOddSixteenBitSampleKeepTheirOwnBytes) {
    // Five bytes of 16-bit data are two frames: the copy takes four and leaves one.
    // The next sample's data still begin after all five.
    MtmFixture f;
    f.sample_data = {Bytes{0x10, 0x11, 0x12, 0x13, 0x14}, Bytes{0x20, 0x21, 0x22}, Bytes{0x30, 0x31}};
    f.tracks = {mtm_track_with(0, mtm_event(20, 1, 0, 0))};
    f.patterns = {{1}};
    Bytes bytes = f.build();
    bytes[f.layout().sample(0) + 36] = 1;

    Loaded l = load_bytes(bytes);
    ASSERT_NE(l.module, nullptr);
    const std::size_t data = f.layout().data;
    // A seek_pos of 0 is no file offset, since this sample's data begin at `data`: it means that
    // they follow where reading has got to. The samples behind the odd one carry real offsets, 5
    // and then 5 + 3 = 8 bytes into the data.
    EXPECT_EQ(l.module->samples[0].seek_pos, 0u);
    EXPECT_EQ(l.module->samples[1].seek_pos, data + 5);
    EXPECT_EQ(l.module->samples[2].seek_pos, data + 8);
    // The module is released first, so that none of its memory is still held while the converter
    // runs.
    l.module.reset();

    Converted c = convert_bytes(bytes);
    ASSERT_EQ(c.status, 0) << c.console;
    // 4 + 3 + 2 bytes: the fifth byte of the first sample, 0x14, is left out, and the next sample
    // follows directly.
    const Bytes want = {0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x30, 0x31};
    ASSERT_GT(c.output.size(), want.size());
    EXPECT_EQ(Bytes(c.output.end() - static_cast<std::ptrdiff_t>(want.size()), c.output.end()), want);
}

TEST_F(MtmCorpus, EveryFileConvertsOrFailsForItsDefect) {
    SKIP_WITHOUT_CORPUS();
    // Names a corpus file that must fail, with its error and a test of its bytes. The test ties
    // the failure to the defect, so a different file under the same name does not pass unnoticed.
    struct Failure {
        const char* file;
        ErrorCode want;
        bool (*has_defect)(const Bytes&);
    };
    const Failure failures[] = {
        {"f-load_mtm_channels_bound.mtm", ERR_HEADER, [](const Bytes& b) { return b.size() >= 66 && b[33] > 32; }},
    };
    const auto files = corpus_files({".mtm"});
    EXPECT_GE(files.size(), 5u);
    for (const auto& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes bytes = read_file(path);
        const Failure* failure = nullptr;
        for (const Failure& x : failures) {
            if (name == x.file) failure = &x;
        }
        Converted c = convert_bytes(bytes);
        // Checked before load_bytes below creates a module, whose blocks would be counted too.
        EXPECT_EQ(live_blocks(), 0u);
        if (failure != nullptr) {
            EXPECT_TRUE(failure->has_defect(bytes));
            EXPECT_EQ(c.status, 1);
            EXPECT_NE(c.console.find(std::string("Korvid Error: ") + error_text(failure->want) + "\n"), std::string::npos)
                << c.console;
            // A failed conversion must leave no output file behind.
            EXPECT_FALSE(c.target_exists);
            continue;
        }
        // An ASSERT leaves the whole test, so the first file that fails here ends the loop,
        // whereas an EXPECT lets the remaining files run.
        ASSERT_EQ(c.status, 0) << c.console;
        // The sample data follow the comment; the output must end with exactly them.
        Loaded l = load_bytes(bytes);
        ASSERT_TRUE(l.module) << error_text(l.error);
        const Module& m = *l.module;
        const std::size_t comment_bytes = le16_at(&bytes[28]);
        // The offset adds up the parts in file order. The module counts the added empty track,
        // which takes no space in the file, hence the minus 1. Two samples, a track count of 3,
        // one pattern and a 4-byte comment give 66 + 74 + 128 + 384 + 64 + 4 = 720.
        std::size_t data_at = 66 + 37 * std::size_t{m.sample_count} + 128 + 192 * (std::size_t{m.track_count} - 1) +
                              64 * std::size_t{m.pattern_count} + comment_bytes;
        std::size_t data_bytes = 0;
        for (std::size_t i = 0; i < m.sample_count; ++i) {
            // The module holds lengths in frames, so 16-bit samples count double to get back to
            // bytes.
            data_bytes += m.samples[i].length * ((m.samples[i].flags & SAMPLE_16BIT) != 0 ? 2 : 1);
        }
        // This and the next check keep both ranges of the comparison inside their buffers.
        ASSERT_LE(data_at + data_bytes, bytes.size());
        ASSERT_GE(c.output.size(), data_bytes);
        EXPECT_TRUE(std::equal(c.output.end() - static_cast<std::ptrdiff_t>(data_bytes), c.output.end(),
                               bytes.begin() + static_cast<std::ptrdiff_t>(data_at)));
    }
}

TEST_F(MtmCorpus, ChannelsBoundFileFailsOnItsChannelCountFirst) {
    SKIP_WITHOUT_CORPUS();
    Bytes bytes = read_file(corpus_dir() / "f-load_mtm_channels_bound.mtm");
    ASSERT_GE(bytes.size(), 66u);
    EXPECT_EQ(bytes[33], 33);
    EXPECT_STREQ(error_text(load_bytes(bytes).error), error_text(ERR_HEADER));
    // The file declares no sample records either, and ends inside its pattern
    // records; with a channel count the module can hold, the empty sample table is
    // what fails next.
    EXPECT_EQ(bytes[30], 0);
    // 32 is the highest count that passes, so this one byte removes the first defect and leaves
    // the others to be met.
    bytes[33] = 32;
    EXPECT_STREQ(error_text(load_bytes(bytes).error), error_text(ERR_ALLOC));
}
