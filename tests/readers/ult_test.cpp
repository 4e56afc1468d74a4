/*
 * Checks how Ultra Tracker files are claimed, read and converted, for the four supported versions
 * and for ones that are refused. UltFixture builds the image from its fields; a test sets the
 * fields it cares about, loads the result and compares the module. Stored tracks are made of plain
 * events and repeats, and the helpers below pair such input with the packed rows expected from it.
 * Many tests put a recognisable note in a later track: it arrives intact only if everything before
 * it was read with the right size. Cut and damaged images check the error codes, and the corpus
 * test runs real files.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "readers/readers.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "tests/support/template_loan.h"
#include "tests/support/ult_fixture.h"
#include "track/track.h"

namespace {
// The stored rows of a track that ends with n empty rows after rows with events.
Bytes blank_rows(std::size_t n) {
    // A full record covers 8 empty rows, and the rest goes into one shorter record. For 63 rows
    // that is seven times 0xE1 and then (7 - 1) << 5 | 1 = 0xC1.
    Bytes b(n / 8, 0xE1);
    if (n % 8 != 0) b.push_back(static_cast<std::uint8_t>((n % 8 - 1) << 5 | 1));
    return b;
}

// One event followed by 63 empty rows, as stored and as converted.
Bytes one_event_track(const Bytes& plain) { return ult_join({plain, ult_repeat(63, ult_plain(0))}); }
// The row has to hold an event: an empty one would be merged with the rows behind it and the
// expected bytes would differ. The final 0x00 ends the track.
Bytes one_row_then_blank(const Bytes& row) { return ult_join({row, blank_rows(63), {0x00}}); }

// Asks the ULT probe alone, without the other readers and without a load. The loan supplies the
// context the probe reads its file from and must outlive the call.
int probe(const Bytes& bytes) {
    FilePtr f = file_of(bytes);
    TemplateLoan loan(f.get());
    return ult_reader.probe(loan.context());
}

// Returns the events of one unpacked row without the record's leading byte, or nothing when the
// track has no such row. row_begin selects the record that row_next_byte then reads from, so the
// calls must stay in this order with no other row begun in between.
Bytes row_bytes(const std::uint8_t* track, unsigned row) {
    const std::uint8_t* record = row_find(track, row);
    if (record == nullptr) return {};
    int size = row_begin(record);
    Bytes b;
    // The size counts the leading byte as well, hence the start at 1.
    for (int i = 1; i < size; ++i) b.push_back(row_next_byte());
    return b;
}

using UltRead = LeakCheckedTest;
using UltProbe = LeakCheckedTest;
using UltConvert = LeakCheckedTest;
using UltCorpus = LeakCheckedTest;
}  // namespace

TEST_F(UltProbe, ClaimsTheSignatureWithAnyVersionCharacter) {
    struct Case {
        const char* what;
        Bytes bytes;
        int want;
    };
    UltFixture v4;
    v4.version = '4';
    Bytes signature(14);
    std::memcpy(signature.data(), "MAS_UTrack_V00", 14);
    // The 14 signature bytes must be followed by at least one more, the version character, whose
    // value does not matter to the probe: even 0x00 is claimed. Refusing a version is left to the
    // load.
    const Case cases[] = {
        {"whole file", UltFixture{}.build(), 1},
        {"version 4", v4.build(), 1},
        {"signature and one byte", ult_join({signature, {0x00}}), 1},
        {"signature alone", signature, 0},
        {"other last digit", ult_join({Bytes(signature.begin(), signature.end() - 1), {'1', '1'}}), 0},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared as truth values, since a probe may answer with any nonzero number.
        EXPECT_EQ(probe(c.bytes) != 0, c.want != 0);
    }
    // Too short for every probe, so no reader claims it.
    EXPECT_EQ(load_bytes(signature).error, ERR_UNKNOWN);
}

TEST_F(UltRead, VersionsOneToFourNameTheirTracker) {
    const std::pair<char, const char*> cases[] = {{'1', "Ultra Tracker V1.3"},
                                                  {'2', "Ultra Tracker V1.4"},
                                                  {'3', "Ultra Tracker V1.5"},
                                                  {'4', "Ultra Tracker V1.6"}};
    for (const auto& [version, name] : cases) {
        SCOPED_TRACE(version);
        UltFixture f;
        f.version = version;
        // Used by versions 3 and 4, which store pan bytes in front of the tracks.
        f.pans = {0};
        Loaded l = load_bytes(f.build());
        ASSERT_NE(l.module, nullptr) << error_text(l.error);
        EXPECT_STREQ(l.module->mod_type, name);
        // The title fills its 32-byte field completely, so the string has to be terminated beyond
        // what the file holds.
        EXPECT_STREQ(l.module->title, "ULT fixture title, all 32 bytes.");
        EXPECT_EQ(l.module->initial_speed, 6);
        EXPECT_EQ(l.module->initial_tempo, 125);
        EXPECT_EQ(l.module->pattern_rows[0], 63);
        EXPECT_EQ(l.console, "");
    }
}

TEST_F(UltRead, OtherVersionsAreClaimedAndRefused) {
    // '0' and '5' are the neighbours of the supported range '1' to '4'; 'A' lies well outside it.
    for (char version : {'5', '0', 'A'}) {
        SCOPED_TRACE(version);
        UltFixture f;
        f.version = version;
        Loaded l = load_bytes(f.build());
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, ERR_UNKNOWN);
        // The reader prints this line itself; the error code alone would read like a file that no
        // reader had claimed.
        EXPECT_EQ(l.console, "This version is not yet supported\n");
        EXPECT_EQ(live_blocks(), 0u);
    }
    UltFixture f;
    f.version = '5';
    Converted c = convert_bytes(f.build());
    EXPECT_EQ(c.status, 1);
    EXPECT_FALSE(c.target_exists);
    // The reader's own line has to come directly before the converter's error line.
    EXPECT_NE(c.console.find("This version is not yet supported\nKorvid Error: Unknown type of module\n"),
              std::string::npos)
        << c.console;
}

TEST_F(UltRead, SongLengthEndsAtTheFirstEndMarker) {
    struct Case {
        const char* what;
        Bytes orders;
        unsigned want;
    };
    Bytes full(256);
    // Values stop at 199, so no entry is 0xFF by accident and the list has no end marker.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i % 200);
    const Case cases[] = {
        {"marker at 5", {0, 0, 0, 0, 0, 0xFF, 7, 0xFF, 9}, 5},
        {"no marker", full, 256},
        {"marker first", {0xFF, 3, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UltFixture f;
        f.orders = c.orders;
        Loaded l = load_bytes(f.build());
        ASSERT_NE(l.module, nullptr) << error_text(l.error);
        EXPECT_EQ(l.module->song_length, c.want);
        // The whole list is kept as stored, the marker and what follows it included.
        Bytes want = c.orders;
        // The fixture fills a short list up to 256 entries with 0xFF, so the expected list is
        // extended in the same way.
        want.resize(256, 0xFF);
        EXPECT_EQ(Bytes(l.module->positions, l.module->positions + 256), want);
    }
}

TEST_F(UltRead, TracksAreStoredChannelByChannel) {
    UltFixture f;
    // Both counts are stored less one: 3 means four channels and 1 means two patterns.
    f.channel_byte = 3;
    f.pattern_byte = 1;
    for (std::uint8_t t = 0; t < 8; ++t)
        f.tracks.push_back(one_event_track(ult_plain(static_cast<std::uint8_t>(t + 1))));
    Loaded l = load_bytes(f.build());
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    const Module& m = *l.module;
    EXPECT_EQ(m.channel_count, 4);
    EXPECT_EQ(m.pattern_count, 2);
    ASSERT_EQ(m.track_count, 8);
    // The file holds all patterns of channel 0, then all of channel 1 and so on, so a track's
    // number is channel * 2 + pattern. The list runs pattern by pattern: pattern 0 uses 0, 2, 4, 6
    // and pattern 1 uses 1, 3, 5, 7.
    EXPECT_EQ(std::vector<std::uint16_t>(m.pattern_tracks, m.pattern_tracks + 8),
              (std::vector<std::uint16_t>{0, 2, 4, 6, 1, 3, 5, 7}));
    for (std::uint8_t t = 0; t < 8; ++t) {
        SCOPED_TRACE(int{t});
        // Stored notes are raised by 23, so the event t + 1 arrives as t + 24.
        EXPECT_EQ(track_bytes(m.tracks[t]), one_row_then_blank({0x03, OP_NOTE, static_cast<std::uint8_t>(t + 24)}));
    }

    // 32 channels is the upper limit; the test of damaged values covers 33.
    UltFixture widest;
    widest.channel_byte = 31;
    Loaded w = load_bytes(widest.build());
    ASSERT_NE(w.module, nullptr) << error_text(w.error);
    EXPECT_EQ(w.module->channel_count, 32);
    EXPECT_EQ(w.module->track_count, 32);
}

TEST_F(UltRead, VersionsThreeAndFourReadOnePanBytePerChannel) {
    UltFixture f;
    f.channel_byte = 3;
    f.tracks = {one_event_track(ult_plain(9))};
    Loaded plain = load_bytes(f.build());  // version 2: no pan bytes
    ASSERT_NE(plain.module, nullptr) << error_text(plain.error);
    EXPECT_EQ(track_bytes(plain.module->tracks[0]), one_row_then_blank({0x03, OP_NOTE, 32}));

    for (char version : {'3', '4'}) {
        SCOPED_TRACE(version);
        f.version = version;
        f.pans = {0, 5, 15, 17};
        Loaded l = load_bytes(f.build());
        ASSERT_NE(l.module, nullptr) << error_text(l.error);
        // The note is right only if exactly four pan bytes were consumed before the tracks.
        EXPECT_EQ(track_bytes(l.module->tracks[0]), one_row_then_blank({0x03, OP_NOTE, 32}));
        const std::uint8_t want[4] = {0, 80, 240, 16};  // 17 * 16 kept to 8 bits
        for (std::size_t c = 0; c < 32; ++c) {
            SCOPED_TRACE(c);
            // Pan values are multiplied by 16, so 5 becomes 80. Channels the file does not have
            // keep the defaults, taken here from the version 2 module.
            EXPECT_EQ(l.module->panning[c], c < 4 ? want[c] : plain.module->panning[c]);
        }
    }
}

TEST_F(UltRead, VersionFourSampleRecordsCarryTheC2Frequency) {
    UltFixture f;
    f.version = '4';
    f.pans = {7};
    f.samples = {UltSample{}, UltSample{}, UltSample{}};
    f.samples[0].c2_frequency = 22050;
    f.samples[1].c2_frequency = 0;  // never set: the common rate
    f.samples[2].c2_frequency = 65535;
    f.samples[2].volume = 128;
    f.samples[2].data_end = 40;
    // Instrument 3 and note 9 should arrive as 2 and 9 + 23 = 32.
    f.tracks = {one_event_track(ult_plain(9, 3))};
    const Bytes whole = f.build();
    Loaded l = load_bytes(whole);
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    const SampleInfo* s = l.module->samples;
    EXPECT_EQ(s[0].base_rate, 22050);
    EXPECT_EQ(s[1].base_rate, 8363);
    EXPECT_EQ(s[2].base_rate, 65535);
    // The last record's fields and the track behind the records prove the 66-byte stride.
    EXPECT_EQ(s[2].volume, 32);
    EXPECT_EQ(s[2].length, 40u);
    EXPECT_STREQ(s[2].name, "ULT sample name fills 32 bytes..");
    EXPECT_EQ(l.module->panning[0], 112);
    EXPECT_EQ(track_bytes(l.module->tracks[0]), one_row_then_blank({0x05, OP_INSTRUMENT, 2, OP_NOTE, 32}));

    // 64 bytes would make a whole record of an older version.
    Loaded cut = load_bytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(f.layout().samples + 2 * 66 + 65)));
    EXPECT_EQ(cut.module, nullptr);
    EXPECT_EQ(cut.error, ERR_SAMPLEINFO);
}

TEST_F(UltRead, EventsBecomeRowsWithBothEffects) {
    struct Case {
        const char* what;
        Bytes plain;
        Bytes row;
    };
    // The high half of the effect byte is the first effect and takes the last parameter; the low
    // half is the second and takes the one before. So 0x1D, 0x02, 0x01 gives effect 1 with 0x01,
    // then D with 0x02. Volumes are divided by 4: 0x80 becomes 0x20. The note sum is kept to 8
    // bits: 232 + 23 = 255, but 233 + 23 gives 0. Effect 0 with parameter 0 is no effect and is
    // left out, whereas volume 0 is kept.
    const Case cases[] = {
        {"instrument and lowest note", ult_plain(1, 1), {0x05, OP_INSTRUMENT, 0, OP_NOTE, 24}},
        {"highest note", ult_plain(232), {0x03, OP_NOTE, 255}},
        {"note wraps in 8 bits", ult_plain(233), {0x03, OP_NOTE, 0}},
        {"full row in order",
         ult_plain(48, 3, 0x1D, 0x02, 0x01),
         {0x09, OP_INSTRUMENT, 2, OP_NOTE, 71, OP_EFFECT_1, 0x01, OP_EFFECT_D, 0x02}},
        {"volume quartered, first before second",
         ult_plain(0, 0, 0xC5, 0x40, 0x80),
         {0x05, OP_EFFECT_C, 0x20, OP_EFFECT_5, 0x40}},
        {"volume 0 kept", ult_plain(0, 0, 0xC0, 0, 0), {0x03, OP_EFFECT_C, 0}},
        {"B as first effect dropped", ult_plain(0, 0, 0xB3, 0x22, 0x11), {0x03, OP_EFFECT_3, 0x22}},
        {"B as second effect dropped", ult_plain(0, 0, 0x3B, 0x22, 0x11), {0x03, OP_EFFECT_3, 0x11}},
        {"effect 0 with a parameter", ult_plain(0, 0, 0x00, 0x00, 0x37), {0x03, OP_EFFECT_0, 0x37}},
        {"speed and volume slide", ult_plain(0, 0, 0xFA, 0x0F, 0x06), {0x05, OP_EFFECT_F, 0x06, OP_EFFECT_A, 0x0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UltFixture f;
        f.tracks = {one_event_track(c.plain)};
        Loaded l = load_bytes(f.build());
        ASSERT_NE(l.module, nullptr) << error_text(l.error);
        EXPECT_EQ(track_bytes(l.module->tracks[0]), one_row_then_blank(c.row));
    }
}

TEST_F(UltRead, RepeatStandsForEqualRows) {
    UltFixture f;
    f.tracks = {ult_join({ult_repeat(3, ult_plain(1, 1)), ult_repeat(61, ult_plain(0))})};
    Loaded l = load_bytes(f.build());
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    // 0x45 is a record of 5 bytes for 2 + 1 = 3 rows.
    EXPECT_EQ(track_bytes(l.module->tracks[0]), ult_join({{0x45, OP_INSTRUMENT, 0, OP_NOTE, 24}, blank_rows(61), {0}}));
}

TEST_F(UltRead, RepeatPastTheLastRowIsKeptWhole) {
    UltFixture f;
    f.pattern_byte = 1;
    // The second repeat begins at row 62 and covers rows 62 to 65, two more than the pattern has.
    f.tracks = {ult_join({ult_repeat(62, ult_plain(0)), ult_repeat(4, ult_plain(2))}), one_event_track(ult_plain(3))};
    Loaded l = load_bytes(f.build());
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    const std::uint8_t* first = l.module->tracks[0];
    // 0x63 is a record of 3 bytes for 3 + 1 = 4 rows, so the surplus rows are kept in the track
    // and not cut at row 64.
    EXPECT_EQ(track_bytes(first), ult_join({blank_rows(62), {0x63, OP_NOTE, 25, 0}}));
    EXPECT_NE(row_find(first, 65), nullptr);
    EXPECT_EQ(row_find(first, 66), nullptr);
    // The next track begins right after the repeat.
    EXPECT_EQ(track_bytes(l.module->tracks[1]), one_row_then_blank({0x03, OP_NOTE, 26}));
}

TEST_F(UltRead, LongestRepeatOfDenseRowsStaysWellFormed) {
    // 63 different rows of 9 bytes, then 255 equal ones: 318 rows, the most a track can hold.
    UltFixture f;
    f.pattern_byte = 1;
    Bytes stored;
    // The note changes with r, so no two neighbouring rows are equal and each takes a record of
    // its own.
    for (std::uint8_t r = 0; r < 63; ++r)
        stored = ult_join({stored, ult_plain(static_cast<std::uint8_t>(r + 1), 1, 0x12, r, r)});
    stored = ult_join({stored, ult_repeat(255, ult_plain(100, 2, 0x34, 7, 9))});
    f.tracks = {stored, one_event_track(ult_plain(3))};
    Loaded l = load_bytes(f.build());
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    EXPECT_EQ(l.console, "");  // no overflow
    const std::uint8_t* track = l.module->tracks[0];
    // The 255 equal rows need 32 records, 31 of 8 rows and one of 7. With the 63 single ones and
    // the end byte that is 567 + 288 + 1 = 856 bytes.
    EXPECT_EQ(track_length(track), 63u * 9 + 32u * 9 + 1);
    EXPECT_EQ(row_bytes(track, 62), (Bytes{OP_INSTRUMENT, 0, OP_NOTE, 86, OP_EFFECT_1, 62, OP_EFFECT_2, 62}));
    const Bytes dense = {OP_INSTRUMENT, 1, OP_NOTE, 123, OP_EFFECT_3, 9, OP_EFFECT_4, 7};
    EXPECT_EQ(row_bytes(track, 63), dense);
    // Row 317 is the last of the 63 + 255 rows.
    EXPECT_EQ(row_bytes(track, 317), dense);
    EXPECT_EQ(row_find(track, 318), nullptr);
    EXPECT_EQ(track_bytes(l.module->tracks[1]), one_row_then_blank({0x03, OP_NOTE, 26}));
}

TEST_F(UltRead, SampleRecordsGiveSampleInfo) {
    struct Want {
        std::uint32_t length, loop_start, loop_end;
        std::uint8_t volume;
        std::uint16_t flags;
    };
    UltFixture f;
    // The numbers are loop start, loop end, data start, data end, volume and flags. 0x0C | 0xF3
    // sets all eight bits, to show that the ones without a meaning here add nothing.
    f.samples = {
        {"sixteen-bit", 200, 600, 0, 1000, 64, 0x04},
        {"loud looped", 0, 0, 100, 164, 255, 0x08},
        {"odd loop, both flags", 201, 601, 50, 60, 3, 0x0C | 0xF3},
        {"end below start", 5, 9, 10, 4, 128, 0x00},
    };
    // The length is data end less data start, kept in 32 bits: 4 - 10 gives 0xFFFFFFFA. Bit 0x04
    // means 16-bit and halves the loop points, rounding down, so 201 and 601 become 100 and 300
    // while the length stays as it is. Volumes are quartered: 255 gives 63 and 3 gives 0. The
    // signed flag is set for all four.
    const Want want[] = {
        {1000, 100, 300, 16, SAMPLE_SIGNED | SAMPLE_16BIT},
        {64, 0, 0, 63, SAMPLE_SIGNED | SAMPLE_LOOP},
        {10, 100, 300, 0, SAMPLE_SIGNED | SAMPLE_LOOP | SAMPLE_16BIT},
        {0xFFFFFFFA, 5, 9, 32, SAMPLE_SIGNED},
    };
    Loaded l = load_bytes(f.build());
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    ASSERT_EQ(l.module->sample_count, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(f.samples[i].name);
        const SampleInfo& s = l.module->samples[i];
        EXPECT_STREQ(s.name, f.samples[i].name.c_str());
        EXPECT_EQ(s.base_rate, 8363);
        EXPECT_EQ(s.seek_pos, 0u);
        EXPECT_EQ(s.handle, -1);
        EXPECT_EQ(s.length, want[i].length);
        EXPECT_EQ(s.loop_start, want[i].loop_start);
        EXPECT_EQ(s.loop_end, want[i].loop_end);
        EXPECT_EQ(s.volume, want[i].volume);
        EXPECT_EQ(s.flags, want[i].flags);
    }

    UltFixture named;
    Loaded n = load_bytes(named.build());
    ASSERT_NE(n.module, nullptr);
    // A name that fills all 32 bytes has no terminator in the file and must still end correctly in
    // memory.
    EXPECT_STREQ(n.module->samples[0].name, "ULT sample name fills 32 bytes..");
}

TEST_F(UltRead, FileCutShortFailsWithTheCodeOfWhatIsMissing) {
    UltFixture f;
    f.version = '3';
    f.channel_byte = 1;
    f.pans = {1, 2};
    // A plain event followed by a repeat, so that the cuts can end inside both forms.
    f.tracks = {one_event_track(ult_plain(1))};
    const Bytes whole = f.build();
    const UltLayout at = f.layout();
    const std::size_t tracks = at.tracks;
    // Sample records have a code of their own, while the counts, the order list and the pan bytes
    // are reported as header. Offsets 3, 6 and 11 from the tracks end the file inside the plain
    // event, before the repeat count and inside the repeated event. The last cut removes the final
    // byte of the last track.
    const CutCase cases[] = {
        {"header", 47, ERR_HEADER},
        {"sample count", at.sample_count, ERR_HEADER},
        {"sample record", at.samples + 63, ERR_SAMPLEINFO},
        {"order list", at.orders + 255, ERR_HEADER},
        {"channel byte", at.counts, ERR_HEADER},
        {"pattern byte", at.counts + 1, ERR_HEADER},
        {"pan bytes", at.pans + 1, ERR_HEADER},
        {"no tracks", tracks, ERR_TRACK},
        {"plain event", tracks + 3, ERR_TRACK},
        {"repeat count", tracks + 6, ERR_TRACK},
        {"repeated event", tracks + 11, ERR_TRACK},
        {"last track", whole.size() - f.sample_data.size() - 1, ERR_TRACK},
    };
    expect_cuts_fail_as_listed(whole, cases);
    // Without its sample data the file still loads: the data are copied later.
    Loaded l = load_bytes(Bytes(whole.begin(), whole.end() - static_cast<long>(f.sample_data.size())));
    EXPECT_NE(l.module, nullptr) << error_text(l.error);
}

TEST_F(UltRead, DamagedValuesFailWithTheirCode) {
    // Builds a default image after one change, so that each damaged file has a single defect.
    auto changed = [](const std::function<void(UltFixture&)>& change) {
        UltFixture f;
        change(f);
        return f.build();
    };
    UltFixture long_skip;
    long_skip.skipped_pieces = 255;
    Bytes skip_past_end = long_skip.build();
    // Seeking past the end of a file can succeed, so the failure shows up at the read that
    // follows, that of the sample count.
    skip_past_end.resize(long_skip.layout().sample_count - 100);  // the seek lands beyond the end
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorCode want;
        const char* line;
    };
    // The repeat of 0 is followed by a complete blank track, so the file does not run out of data
    // and the count itself must be refused. Channel byte 32 means 33 channels, one above the
    // limit. A file without samples gets the allocation code.
    const Case cases[] = {
        {"repeat of 0", changed([](UltFixture& f) {
             f.tracks = {ult_join({ult_repeat(0, ult_plain(1)), ult_blank_track()})};
         }),
         ERR_TRACK, "Korvid Error: Error loading track\n"},
        {"33 channels", changed([](UltFixture& f) { f.channel_byte = 32; }), ERR_HEADER,
         "Korvid Error: Error loading module header\n"},
        {"channel byte 255", changed([](UltFixture& f) { f.channel_byte = 255; }), ERR_HEADER,
         "Korvid Error: Error loading module header\n"},
        {"skipped block past the end", skip_past_end, ERR_HEADER, "Korvid Error: Error loading module header\n"},
        {"no samples", changed([](UltFixture& f) { f.samples.clear(); }), ERR_ALLOC,
         "Korvid Error: Failed allocating structure\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(c.bytes);
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, c.want);
        // The failed load has to have released its blocks while l is still in scope.
        EXPECT_EQ(live_blocks(), 0u);
        Converted conv = convert_bytes(c.bytes);
        EXPECT_EQ(conv.status, 1);
        EXPECT_FALSE(conv.target_exists);
        // Only the end of the console text is compared, so the error line must be the last one.
        EXPECT_TRUE(conv.console.ends_with(c.line)) << conv.console;
    }
}

TEST_F(UltRead, FailedAllocationsLeaveNothingBehind) {
    UltFixture f;
    // Version 3 with two channels, patterns and samples brings several blocks into play, so
    // refusals can hit a partly built module.
    f.version = '3';
    f.channel_byte = 1;
    f.pattern_byte = 1;
    f.pans = {3, 4};
    f.samples = {UltSample{}, UltSample{}};
    // A name or type whose copy failed is left out; any other block is needed.
    check_refused_allocations(f.build());
}

TEST_F(UltConvert, SampleDataFollowsTheOutputUnchanged) {
    UltFixture f;
    // 16 bytes for the 8-bit sample and 2 * 8 for the 16-bit one, whose data range 48 to 56 counts
    // samples of two bytes and not bytes.
    Bytes data(16 + 2 * 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x90 + i);
    f.samples = {{"eight", 0, 0, 32, 48, 255, 0x00}, {"sixteen", 0, 0, 48, 56, 255, 0x04}};
    f.sample_data = data;
    Converted c = convert_bytes(f.build());
    ASSERT_EQ(c.status, 0) << c.console;
    EXPECT_NE(c.console.find("ModType   : Ultra Tracker V1.4\n"), std::string::npos) << c.console;
    ASSERT_GE(c.output.size(), data.size());
    // Both samples have to arrive whole and in file order; reading the 16-bit length as bytes
    // would lose the last 8.
    EXPECT_EQ(Bytes(c.output.end() - static_cast<long>(data.size()), c.output.end()), data);
}

TEST_F(UltCorpus, EveryFileConvertsOrFailsForItsDefect) {
    SKIP_WITHOUT_CORPUS();
    const std::string refused = "This version is not yet supported\nKorvid Error: Unknown type of module\n";
    // Every other file, the version "4" songs among them, converts.
    const std::map<std::string, std::string> failures = {
        {"f-load_ult_channels_bound.ult", "Korvid Error: Error loading module header\n"},  // channel byte 35
        {"f-load_ult_invalid_sample.ult", "Korvid Error: Error loading sample\n"},         // lengths beyond the file
        {"f-load_ult_invalid_tracks.ult", "Korvid Error: Error loading track\n"},          // ends inside track 39
        {"f-load_ult_truncated.ult", "Korvid Error: Error loading track\n"},  // ends before the first track
        {"f-load_ult_truncated2.ult", "Korvid Error: Error loading module header\n"},  // skipped block past the end
        {"f-load_ult_v000.ult", refused},
    };
    for (const auto& path : corpus_files({".ult"})) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes bytes = read_file(path);
        Converted c = convert_bytes(bytes);
        EXPECT_EQ(live_blocks(), 0u);
        auto expected = failures.find(name);
        if (expected == failures.end()) {
            EXPECT_EQ(c.status, 0) << c.console;
            // Byte 14 is the version character, right behind the signature.
            if (bytes.at(14) == '4') {
                EXPECT_NE(c.console.find("ModType   : Ultra Tracker V1.6\n"), std::string::npos) << c.console;
            }
            continue;
        }
        EXPECT_EQ(c.status, 1);
        EXPECT_FALSE(c.target_exists);
        EXPECT_TRUE(c.console.ends_with(expected->second)) << c.console;
    }
}
