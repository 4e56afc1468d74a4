/*
 * Builds small 669 modules in memory, loads or converts them and compares the result with values
 * written out by hand. A test starts from M669Fixture, patches single bytes at the M669_FIX
 * offsets or at positions taken from the layout, and passes the bytes to load_bytes or
 * convert_bytes. Converted patterns are checked as packed track bytes, either whole or one row at
 * a time through row_items. The tests run on LeakCheckedTest, and some also count live_blocks
 * themselves. The last two read corpus files and are skipped where there is no corpus.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readers/readers.h"
#include "tests/support/m669_fixture.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "track/track.h"

namespace {
// The items of one row of a finished track, without the row header.
Bytes row_items(const std::uint8_t* track, unsigned row) {
    // A null result means the track's records ran out before this row, so it must be caught before
    // row_begin reads the record.
    const std::uint8_t* record = row_find(track, row);
    if (record == nullptr) {
        ADD_FAILURE() << "track ends before row " << row;
        return {};
    }
    // The size counts the header byte, so the loop starts at 1: a record of size 5 yields four
    // item bytes. row_next_byte takes no argument and goes on from where row_begin left off, so no
    // other row may be begun before the loop is done.
    const int size = row_begin(record);
    Bytes items;
    for (int i = 1; i < size; ++i) items.push_back(row_next_byte());
    return items;
}

// What each channel's row 0 holds before any event: tempo 78, then speed 3. Both use effect F,
// where values from 32 up set the tempo and lower ones the speed. The items of an event in row 0
// come behind these four bytes.
const Bytes row0_speed = {OP_EFFECT_F, 78, OP_EFFECT_F, 3};

// The first list is taken by value, so the caller's copy, such as row0_speed, stays as it was.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using M669 = LeakCheckedTest;
}  // namespace

// The marker is patched over the first two bytes of a file that is otherwise the same in each
// case, so the marker alone decides the outcome. The refused words are the accepted ones with
// their letters swapped, which shows that the byte order matters.
TEST_F(M669, MarkerWordSelectsTheReaderAndTheType) {
    struct Case {
        const char* marker;
        const char* want_type;  // null: no reader accepts the file
    };
    constexpr Case cases[] = {{"if", "669"}, {"JN", "Extended 669"}, {"fi", nullptr}, {"NJ", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        Bytes file = M669Fixture{}.build();
        poke_text(file, 0, c.marker);
        Loaded got = load_bytes(file);
        if (c.want_type == nullptr) {
            EXPECT_EQ(got.module, nullptr);
            EXPECT_EQ(got.error, ERR_UNKNOWN);
            continue;
        }
        // ASSERT ends the test here, since the next line reads through the pointer.
        ASSERT_NE(got.module, nullptr);
        EXPECT_STREQ(got.module->mod_type, c.want_type);
    }
}

// The one byte is the first half of a valid marker, so a probe that compared just what it could
// read would wrongly accept it.
TEST_F(M669, ProbeNeedsBothMarkerBytes) {
    Loaded got = load_bytes(Bytes{'i'});
    EXPECT_EQ(got.module, nullptr);
    EXPECT_EQ(got.error, ERR_UNKNOWN);
}

TEST_F(M669, HeaderFillsTheFixedFieldsAndNoTitle) {
    // Two patterns of eight channels give the 16 tracks expected below. The sample count of 3
    // differs from the pattern count, so mixing up the two header bytes would show.
    Bytes file = M669Fixture{.samples = {{"a", 1, 0, 0}, {"b", 1, 0, 0}, {"c", 1, 0, 0}}, .patterns = 2}.build();
    Loaded got = load_bytes(file);
    ASSERT_NE(got.module, nullptr);
    const Module& m = *got.module;
    EXPECT_EQ(m.initial_speed, 6);
    EXPECT_EQ(m.initial_tempo, 125);
    EXPECT_EQ(m.channel_count, 8);
    EXPECT_EQ(m.sample_count, 3);
    EXPECT_EQ(m.pattern_count, 2);
    EXPECT_EQ(m.track_count, 16);
    EXPECT_EQ(m.title, nullptr);  // the song message is not a title
    EXPECT_EQ(m.panning[0], 0);
    EXPECT_EQ(m.panning[1], 255);
    // Entry 31 lies beyond the eight channels and stays 0; the alternation of 0 and 255 carried
    // that far would put 255 there.
    EXPECT_EQ(m.panning[31], 0);
    // Pattern p's channel c uses track p * 8 + c, so the table simply counts upwards: pattern 1,
    // channel 0 is entry 8.
    for (std::uint16_t i = 0; i < 16; ++i) EXPECT_EQ(m.pattern_tracks[i], i);
}

// The song length is the index of the first 0xFF, or 128 if there is none. In the first case 0xFF
// stands at index 2, so the length is 2, yet the 7 and the second 0xFF behind it must still arrive
// in positions.
TEST_F(M669, OrderListIsCopiedWholeAndEndsAtTheFirstFF) {
    struct Case {
        const char* what;
        Bytes orders;  // the first bytes of the list; the rest stays as the builder made it
        unsigned want_length;
    };
    const Case cases[] = {
        {"end after two", {1, 0, 0xFF, 7, 0xFF}, 2},
        {"end first", {0xFF, 3}, 0},
        {"no end", Bytes(128, 0), 128},
        {"end last", cat(Bytes(127, 0), {0xFF}), 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = M669Fixture{.samples = {{"a", 1, 0, 0}}, .patterns = 2}.build();
        // The longest case has 128 bytes, which is the whole list; more would overwrite what
        // follows it in the header.
        std::memcpy(file.data() + M669_FIX_ORDERS, c.orders.data(), c.orders.size());
        Loaded got = load_bytes(file);
        ASSERT_NE(got.module, nullptr);
        EXPECT_EQ(got.module->song_length, c.want_length);
        // The comparison takes in the end mark and whatever lies behind it, so a reader that
        // stopped copying at 0xFF would fail here.
        EXPECT_EQ(Bytes(got.module->positions, got.module->positions + 128),
                  Bytes(file.begin() + M669_FIX_ORDERS, file.begin() + M669_FIX_ORDERS + 128));
        // The module has room for 256 positions and the file fills 128, so the upper half must
        // read as zeros.
        EXPECT_EQ(Bytes(got.module->positions + 128, got.module->positions + 256), Bytes(128, 0));
    }
}

// A loop end beyond the length is cut to the length, and the loop flag is set when the end lies
// after the start. The flag follows the end as stored: with length 0x80000000, start 0 and end 16,
// the end becomes 0x80000000, which is negative, but 16 > 0 still makes it a loop.
TEST_F(M669, SampleRecordsAndTheirLoops) {
    struct Case {
        const char* what;
        std::uint32_t length, loop_start, loop_end;
        std::uint32_t want_end;
        std::uint16_t want_flags;
    };
    constexpr Case cases[] = {
        {"loop inside", 100, 10, 50, 50, SAMPLE_LOOP},
        {"start 0, end beyond the length", 100, 0, 200, 100, SAMPLE_LOOP},
        {"end at the length", 100, 0, 100, 100, SAMPLE_LOOP},
        {"end equal to start", 100, 10, 10, 10, 0},
        {"end before start", 100, 60, 20, 20, 0},
        {"no loop", 100, 0, 0, 0, 0},
        // Signed comparisons: a negative end lies before the length and before start 0.
        {"end negative", 100, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {"start negative", 100, 0x80000000, 50, 50, SAMPLE_LOOP},
        {"length negative", 0x80000000, 0, 16, 0x80000000, SAMPLE_LOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record under test is the second, so a wrong record stride shows. Its name fills the
        // 13 bytes before the length field with no room for a terminating zero; the reader has to
        // end the string itself.
        const M669Fixture fixture{.samples = {{"first", 1, 0, 0}, {"ABCDEFGHIJKLM", 0, 0, 0}}};
        Bytes file = fixture.build();
        const std::size_t at = fixture.layout().record(1);
        // The three values are 32-bit little-endian words at bytes 13, 17 and 21 of the record.
        // They are patched after the build, so the file holds no sample data to match them; the
        // load succeeds because it does not read that far.
        poke32le(file, at + 13, c.length);
        poke32le(file, at + 17, c.loop_start);
        poke32le(file, at + 21, c.loop_end);
        Loaded got = load_bytes(file);
        ASSERT_NE(got.module, nullptr);
        const SampleInfo& s = got.module->samples[1];
        EXPECT_STREQ(s.name, "ABCDEFGHIJKLM");
        EXPECT_EQ(s.length, c.length);
        EXPECT_EQ(s.loop_start, c.loop_start);
        EXPECT_EQ(s.loop_end, c.want_end);
        EXPECT_EQ(s.flags, c.want_flags);
        // Rate and volume are the same in every case, whatever length and loop the record gives.
        EXPECT_EQ(s.base_rate, 8363);
        EXPECT_EQ(s.volume, 64);
        EXPECT_EQ(s.seek_pos, 0u);
        EXPECT_EQ(s.handle, -1);
        // The neighbouring record must be untouched by the patches to record 1.
        EXPECT_STREQ(got.module->samples[0].name, "first");
    }
}

TEST_F(M669, EveryTrackOfAnEmptyPatternSetsTempoAndSpeedInRowZero) {
    Loaded got = load_bytes(M669Fixture{.samples = {{"a", 1, 0, 0}}, .patterns = 2}.build());
    ASSERT_NE(got.module, nullptr);
    // The low five bits of a record's header are its size with the header included, the upper
    // three how many further rows repeat it. 0x05 is one row of five bytes, 0xE1 an empty row
    // repeated seven times, and 0xC1 one repeated six times: 1 + 7 * 8 + 7 = 64 rows. The zero
    // byte ends the track.
    Bytes want = {0x05, OP_EFFECT_F, 78, OP_EFFECT_F, 3};
    want.insert(want.end(), 7, 0xE1);  // rows 1 to 56, eight to a record
    want.push_back(0xC1);              // rows 57 to 63
    want.push_back(0x00);
    for (std::size_t t = 0; t < 16; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(track_bytes(got.module->tracks[t]), want);
    }
}

// The note is b0 >> 2, the instrument (b0 & 3) << 4 | b1 >> 4, the volume b1 & 15. From 0x07 0x20
// come note 1, stored as 1 + 24 = 25, instrument 3 * 16 + 2 = 50 and volume 0; volumes are
// multiplied by 4, so 15 gives 60. Note value 62 (0xF8 to 0xFB) keeps the volume alone, and 63
// (0xFC to 0xFF) gives nothing, even with volume bits set.
TEST_F(M669, EventsConvertToInstrumentNoteAndVolume) {
    struct Case {
        std::uint8_t b0, b1;
        Bytes want;
    };
    const Case cases[] = {
        {0x00, 0x1F, {OP_INSTRUMENT, 1, OP_NOTE, 24, OP_EFFECT_C, 60}},
        {0x07, 0x20, {OP_INSTRUMENT, 50, OP_NOTE, 25, OP_EFFECT_C, 0}},
        {0xF7, 0xFE, {OP_INSTRUMENT, 63, OP_NOTE, 85, OP_EFFECT_C, 56}},
        {0xF9, 0x05, {OP_EFFECT_C, 20}},
        {0xFB, 0xF0, {OP_EFFECT_C, 0}},
        {0xFC, 0x0F, {}},
        {0xFE, 0x3F, {}},
        {0xFF, 0x3F, {}},
    };
    // None of the three is 0, so a mistake in the stride of patterns, rows or channels puts the
    // event in another place. The track is 1 * 8 + 5 = 13.
    constexpr std::size_t pattern = 1, row = 37, channel = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << unsigned{c.b0} << "/" << unsigned{c.b1});
        // Row 0 shows where the event goes relative to the speed items; the effect
        // byte must not reach the track.
        const M669Fixture fixture{.samples = {{"a", 1, 0, 0}},
                                  .patterns = 2,
                                  .events = {{pattern, 0, channel, c.b0, c.b1, 0x1F},
                                             {pattern, row, channel, c.b0, c.b1, 0xA3}}};
        Loaded got = load_bytes(fixture.build());
        ASSERT_NE(got.module, nullptr);
        const std::uint8_t* track = got.module->tracks[pattern * 8 + channel];
        EXPECT_EQ(row_items(track, 0), cat(row0_speed, c.want));
        EXPECT_EQ(row_items(track, row), c.want);
        // The rows above and below, the channels on both sides and the same channel of pattern 0
        // must stay empty, which catches an event that is written twice or one cell off.
        EXPECT_EQ(row_items(track, row - 1), Bytes{});
        EXPECT_EQ(row_items(track, row + 1), Bytes{});
        EXPECT_EQ(row_items(got.module->tracks[pattern * 8 + channel - 1], row), Bytes{});
        EXPECT_EQ(row_items(got.module->tracks[pattern * 8 + channel + 1], row), Bytes{});
        EXPECT_EQ(row_items(got.module->tracks[channel], row), Bytes{});
    }
}

TEST_F(M669, LastRowBytesBecomePatternRowsUnlimited) {
    Bytes file = M669Fixture{.samples = {{"a", 1, 0, 0}}, .patterns = 3}.build();
    file[M669_FIX_LAST_ROWS + 1] = 31;
    // 197 is past the 64 rows that a pattern stores; the byte is passed on as it stands.
    file[M669_FIX_LAST_ROWS + 2] = 197;
    Loaded got = load_bytes(file);
    ASSERT_NE(got.module, nullptr);
    EXPECT_EQ(got.module->pattern_rows[0], 63);
    EXPECT_EQ(got.module->pattern_rows[1], 31);
    EXPECT_EQ(got.module->pattern_rows[2], 197);
    // Track 8 is channel 0 of pattern 1, whose last row was set to 31.
    const std::uint8_t* track = got.module->tracks[8];
    EXPECT_NE(row_find(track, 63), nullptr);  // the track still holds all 64 rows
    EXPECT_EQ(row_find(track, 64), nullptr);
}

TEST_F(M669, PatternCountUpTo128UsesTheWholeLastRowList) {
    Bytes file = M669Fixture{.samples = {{"a", 1, 0, 0}}, .patterns = 128}.build();
    file[M669_FIX_HEADER - 1] = 42;  // last-row byte of pattern 127, the header's last byte
    Loaded got = load_bytes(file);
    ASSERT_NE(got.module, nullptr);
    EXPECT_EQ(got.module->pattern_count, 128);
    // 128 patterns of 8 tracks; the track count no longer fits in a byte.
    EXPECT_EQ(got.module->track_count, 1024);
    EXPECT_EQ(got.module->pattern_rows[127], 42);
    EXPECT_EQ(got.module->song_length, 128);
}

TEST_F(M669, HeaderRefusedBeforeAnythingElse) {
    struct Case {
        const char* what;
        unsigned samples, patterns;
        std::size_t keep;  // bytes of the file kept; 0 keeps all
        ErrorCode want;
    };
    constexpr Case cases[] = {
        // A pattern count above 128 has no last-row entry; it fails at once, before
        // the sample table (which would refuse 0 samples) or the records are read.
        {"129 patterns", 1, 129, 0, ERR_HEADER},
        {"255 patterns, no samples", 0, 255, 0, ERR_HEADER},
        {"129 patterns, no records", 1, 129, M669_FIX_HEADER, ERR_HEADER},
        {"no samples", 0, 1, 0, ERR_ALLOC},
        {"no patterns", 1, 0, 0, ERR_ALLOC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = M669Fixture{.samples = {{"a", 1, 0, 0}}}.build();
        // The counts are patched into a finished file whose body was built for one sample, so
        // records and patterns do not match them. That is no hindrance, because the load must give
        // up on the counts first.
        file[M669_FIX_SAMPLE_COUNT] = static_cast<std::uint8_t>(c.samples);
        file[M669_FIX_PATTERN_COUNT] = static_cast<std::uint8_t>(c.patterns);
        if (c.keep != 0) file.resize(c.keep);
        Loaded got = load_bytes(file);
        EXPECT_EQ(got.module, nullptr);
        EXPECT_EQ(got.error, c.want);
        // Nothing may stay allocated after a refused header, whichever stage refused it.
        EXPECT_EQ(live_blocks(), 0u);
    }
}

// Most cuts fall one byte before the end of a part or just inside it, so the error must name the
// part being read. With two bytes the marker is complete and the probe accepts the file, hence a
// header error and not ERR_UNKNOWN. record(2) is the end of the second record and pattern(2) the
// end of the last pattern.
TEST_F(M669, FileCutShortFailsWithTheCodeOfThePartCut) {
    const CutCase cases[] = {
        {"empty file", 0, ERR_UNKNOWN},
        {"only the marker", 2, ERR_HEADER},
        {"header", M669_FIX_HEADER - 1, ERR_HEADER},
        {"first record", M669Layout{2}.record(1) - 1, ERR_SAMPLEINFO},
        {"second record", M669Layout{2}.record(2) - 1, ERR_SAMPLEINFO},
        {"first pattern", M669Layout{2}.pattern(0) + 1, ERR_PATTERN},
        {"second pattern", M669Layout{2}.pattern(2) - 1, ERR_PATTERN},
    };
    expect_cuts_fail_as_listed(M669Fixture{.samples = {{"a", 4, 0, 0}, {"b", 4, 0, 0}}, .patterns = 2}.build(), cases);
    // The load reads no sample data, so a file that ends with its last pattern loads.
    Bytes file = M669Fixture{.samples = {{"a", 4, 0, 0}, {"b", 4, 0, 0}}, .patterns = 2}.build();
    file.resize(M669Layout{2}.pattern(2));
    EXPECT_NE(load_bytes(file).module, nullptr);
}

TEST_F(M669, EveryFailedAllocationIsReportedOrLeavesItsStringNull) {
    // Only a string copy may fail without failing the load.
    const M669Fixture fixture{.samples = {{"a", 4, 0, 0}, {"b", 4, 0, 0}}, .patterns = 2};
    // The module has three strings here, the type and two sample names; the title is null in any
    // case and proves nothing. One that loads despite a refused allocation must therefore lack one
    // of the three.
    check_refused_allocations(fixture.build(), [](const Module& m) {
        EXPECT_TRUE(m.mod_type == nullptr || m.samples[0].name == nullptr || m.samples[1].name == nullptr);
    });
}

TEST_F(M669, ConversionAppendsTheSampleDataUnchanged) {
    // The empty sample in the middle must add no bytes and must not shift the data of the one
    // behind it.
    const std::vector<M669Sample> samples = {{"lead", 21, 0, 21}, {"empty", 0, 0, 0}, {"bass", 7, 2, 5}};
    const Bytes file = M669Fixture{.samples = samples, .patterns = 2}.build();
    Converted got = convert_bytes(file);
    ASSERT_EQ(got.status, 0) << got.console;
    const Bytes data = cat(m669_sample_data(0, 21), m669_sample_data(2, 7));
    // Guards the iterator arithmetic below, which would run off the front of a shorter output.
    ASSERT_GE(got.output.size(), data.size() + 303);
    EXPECT_EQ(Bytes(got.output.end() - static_cast<long>(data.size()), got.output.end()), data);
    // Behind the 303-byte header: no title, then the type.
    EXPECT_EQ(Bytes(got.output.begin() + 303, got.output.begin() + 310), (Bytes{0, 0, 3, 0, '6', '6', '9'}));
    // The file's sample data are its last 28 bytes; nothing else of it was copied.
    EXPECT_EQ(Bytes(file.end() - 28, file.end()), data);
}

TEST_F(M669, CorpusFilesConvertOrFailForTheirDefect) {
    SKIP_WITHOUT_CORPUS();
    struct Expected {
        const char* file;
        const char* error;  // null: converts
        const char* defect;
    };
    constexpr Expected expected[] = {
        {"f-load_669_truncated.669", "Error loading sampleinfo", "ends 6 bytes into the 21st of 21 sample records"},
        {"f-play_669_low_freq.669", nullptr, "well formed"},
        {"m-sonic_boom.669", nullptr, "well formed"},
    };
    for (const auto& path : corpus_files({".669"})) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        // A corpus file without an entry in the table is expected to convert, so new well-formed
        // files need no entry.
        const Expected* e = nullptr;
        for (const Expected& x : expected) {
            if (name == x.file) e = &x;
        }
        const Bytes bytes = read_file(path);
        Converted got = convert_bytes(bytes);
        EXPECT_EQ(live_blocks(), 0u);
        if (e == nullptr || e->error == nullptr) {
            EXPECT_EQ(got.status, 0) << got.console;
            continue;
        }
        EXPECT_EQ(got.status, 1);
        EXPECT_NE(got.console.find(std::string("Korvid Error: ") + e->error + "\n"), std::string::npos)
            << e->defect << "\n"
            << got.console;
        // A failed conversion must not leave a partly written target behind.
        EXPECT_FALSE(got.target_exists);
    }
}

TEST_F(M669, CorpusSongsKeepTheirSampleDataAndLoops) {
    SKIP_WITHOUT_CORPUS();
    // Both files end with their sample data; the conversion must end with the same bytes.
    for (const char* name : {"f-play_669_low_freq.669", "m-sonic_boom.669"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = read_file(corpus_dir() / name);
        ASSERT_GT(bytes.size(), M669_FIX_HEADER);
        Loaded loaded = load_bytes(bytes);
        ASSERT_NE(loaded.module, nullptr);
        // The sum of the sample lengths tells how many bytes at the end of the file are sample
        // data.
        std::size_t data = 0;
        for (std::size_t i = 0; i < loaded.module->sample_count; ++i) {
            const SampleInfo& s = loaded.module->samples[i];
            data += s.length;
            EXPECT_LE(s.loop_end, s.length);
        }
        const M669Layout at{loaded.module->sample_count};
        // The file must be exactly header, records, patterns and sample data. Without this check,
        // bytes behind the samples would make the comparison of the two ends look at the wrong
        // part.
        ASSERT_EQ(bytes.size(), at.pattern(loaded.module->pattern_count) + data);
        // Lets go of the first module and its stream before the conversion loads the file again.
        loaded = {};
        Converted got = convert_bytes(bytes);
        ASSERT_EQ(got.status, 0) << got.console;
        ASSERT_GE(got.output.size(), data);
        EXPECT_TRUE(std::equal(bytes.end() - static_cast<long>(data), bytes.end(), got.output.end() - static_cast<long>(data)));
    }
}
