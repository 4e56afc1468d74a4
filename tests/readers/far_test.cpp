/*
 * Builds Farandole modules in memory with FarFixture, loads or converts them, and holds the
 * resulting Module, the packed track bytes, the error code or the converted output against values
 * worked out by hand. Tests that need offsets ask the fixture for its layout as well as its bytes,
 * so the expected seek positions follow from the same description as the file. The suites are
 * aliases of one leak-checking fixture, and the refusal tests also count live blocks once the
 * loaded result is gone. The last test runs over corpus files, where a short table names the files
 * expected to fail and checks that the bytes really hold the defect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "loader/bytes.h"
#include "readers/readers.h"
#include "tests/support/far_fixture.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "track/track.h"

namespace {
using FarTest = LeakCheckedTest;
using FarProbe = FarTest;
using FarHeader = FarTest;
using FarPatterns = FarTest;
using FarEvents = FarTest;
using FarSamples = FarTest;
using FarErrors = FarTest;
using FarConvert = FarTest;
using FarCorpus = FarTest;

// The events of the record that holds `row`, its header left out; nothing when the
// track ends before that row.
std::optional<Bytes> row_events(const std::uint8_t* track, unsigned row) {
    const std::uint8_t* record = row_find(track, row);
    // A missing record gives nullopt while an empty row gives an empty Bytes, so a test can tell a
    // silent row from a track that has ended.
    if (record == nullptr) return std::nullopt;
    // The record size counts the header byte, so the events of a 5-byte record are its last 4
    // bytes.
    return Bytes(record + 1, record + record_size(*record));
}

// A track of two silent rows packs into one record: 0x21 is a size of 1, the header alone, with
// 0x20 for one repeat, and 0x00 ends the track. Break location 0 gives these two rows.
Bytes two_empty_rows() { return {0x21, 0x00}; }

// The data are seeded with slot + 1, so samples in different slots get different seeds and a
// mix-up can show when bytes are compared.
FarSample sample_in(std::size_t slot, const std::string& name, std::size_t size) {
    FarSample s;
    s.slot = slot;
    s.name = name;
    s.data = far_sample_data(size, static_cast<std::uint8_t>(slot + 1));
    return s;
}
}  // namespace

// The four magic bytes decide who answers for a file: once they match, a short file is a header
// error, and without them it is of unknown type, even when it is only too short to hold them.
TEST_F(FarProbe, ClaimsFilesThatBeginWithTheMagic) {
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorCode want;
    };
    const Bytes whole = FarFixture{}.build();
    // Copies the whole file and alters one byte, so a refusal can come only from that byte.
    auto changed = [&whole](std::size_t at, std::uint8_t value) {
        Bytes bytes = whole;
        bytes[at] = value;
        return bytes;
    };
    Bytes short_claimed = whole;
    // One byte less than the 98 that come before the song message.
    short_claimed.resize(97);
    const Case cases[] = {
        {"minimal file", whole, ERR_NONE},
        {"magic alone", {'F', 'A', 'R', 0xFE}, ERR_HEADER},
        {"97 bytes", short_claimed, ERR_HEADER},
        {"three bytes", {'F', 'A', 'R'}, ERR_UNKNOWN},
        {"empty", {}, ERR_UNKNOWN},
        {"wrong fourth byte", changed(3, 0xFF), ERR_UNKNOWN},
        {"lower case first byte", changed(0, 'f'), ERR_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner braces destroy the loaded result before live_blocks is read; without them
            // a good module would still be counted.
            Loaded loaded = load_bytes(c.bytes);
            EXPECT_EQ(loaded.error, c.want);
            EXPECT_EQ(loaded.module != nullptr, c.want == ERR_NONE);
        }
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST_F(FarHeader, FillsTheModuleFields) {
    FarFixture file;
    file.speed = 5;
    // The fourth value, 0x1F, has a high bit set to show that only the low four bits count: it
    // must give 240, the same as 15.
    file.pan = {0, 8, 15, 0x1F, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 14};
    file.message = {'h', 'e', 'l', 'l', 'o'};
    file.song_length = 3;
    // Multiplying by 7 modulo 256 gives 256 different values, so a shifted or swapped order shows
    // in the comparison. The table is compared in full although the song length is only 3.
    for (std::size_t i = 0; i < 256; ++i) file.orders[i] = static_cast<std::uint8_t>(i * 7);
    Loaded loaded = load_bytes(file.build());
    ASSERT_NE(loaded.module, nullptr);
    const Module& m = *loaded.module;
    EXPECT_STREQ(m.title, "A FARANDOLE TITLE THAT FILLS FORTY BYTES");
    EXPECT_STREQ(m.mod_type, "Farandole");
    EXPECT_EQ(m.channel_count, 16);
    EXPECT_EQ(m.initial_speed, 5);
    EXPECT_EQ(m.initial_tempo, 88);
    EXPECT_EQ(m.song_length, 3);
    EXPECT_EQ(0, std::memcmp(m.positions, file.orders.data(), 256));
    // The first 16 channels hold the low four bits of the file's value times 16, so 8 gives 128.
    // The file has no values for the other 16, which keep the 0, 255, 255, 0 pattern.
    const std::uint8_t want_pan[32] = {0, 128, 240, 240, 16, 32,  48,  64, 80, 96,  112, 144, 160, 176, 192, 224,
                                       0, 255, 255, 0,   0,  255, 255, 0,  0,  255, 255, 0,   0,   255, 255, 0};
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(m.panning[i], want_pan[i]) << "channel " << i;
    // The orders name patterns up to 255, yet the count stays 1: it comes from the patterns
    // stored, not from the orders.
    EXPECT_EQ(m.pattern_count, 1);
    EXPECT_EQ(m.track_count, 16);
    // This holds the number of the last row, not a count: two rows give 1.
    EXPECT_EQ(m.pattern_rows[0], 1);
    for (std::uint16_t c = 0; c < 16; ++c) EXPECT_EQ(m.pattern_tracks[c], c);
}

// The header length H says where the first pattern block starts. After a message of M bytes the
// order block ends at 98 + M + 771 = M + 869, and the reader has to move from there to H, which
// may lie further on.
TEST_F(FarHeader, PatternBlocksStartAtTheHeaderLength) {
    struct Case {
        const char* what;
        std::size_t message_bytes;
        std::optional<std::uint16_t> header_length;
        std::size_t want_block;
    };
    // The second case leaves a gap of 17 bytes after the order block, 869 + 3 + 17 = 889. With H =
    // 0 the move is counted modulo 65536: from 869 it is 64667 and from 879 it is 64657, and both
    // end at 65536.
    const Case cases[] = {
        {"H = M + 869", 5, std::nullopt, 874},
        {"H past the order block", 3, 869 + 3 + 17, 889},
        {"H = 0 with M = 0 wraps to 65536", 0, 0, 65536},
        {"H = 0 with M = 10 wraps to 65536", 10, 0, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FarFixture file;
        file.message.assign(c.message_bytes, 'm');
        file.header_length = c.header_length;
        far_put_event(file.patterns[0], 1, 0, {1, 0, 0, 0});
        // The layout is taken after the last change to the fixture, since message, header length
        // and events all shift the offsets.
        const FarLayout at = file.layout();
        ASSERT_EQ(at.pattern_blocks[0], c.want_block);
        Loaded loaded = load_bytes(file.build());
        ASSERT_NE(loaded.module, nullptr) << error_text(loaded.error);
        // Row 0 is the empty record 0x01. Row 1 is a record of 5 bytes with instrument 0 and note
        // 1 + 35 = 36 (0x24), and 0x00 ends the track. A block read from the wrong place would not
        // give these bytes.
        EXPECT_EQ(track_bytes(loaded.module->tracks[0]), (Bytes{0x01, 0x05, 0x02, 0x00, 0x01, 0x24, 0x00}));
        // The sample position shows that the reader also left the pattern block at its right end.
        EXPECT_EQ(loaded.module->samples[0].seek_pos, at.sample_data[0]);
    }
}

TEST_F(FarPatterns, OnlyStoredPatternsTakeBytesAndEachKeepsItsRowCount) {
    FarFixture file;
    file.patterns.clear();
    FarPattern third;
    third.number = 3;
    third.break_row = 62;  // 64 rows, of which the block holds 10
    for (std::size_t r = 0; r < 10; ++r) {
        for (std::size_t c = 0; c < 16; ++c) {
            // Notes run from 1 to 160, a different one for each cell, so an event put in the wrong
            // row or channel cannot pass.
            far_put_event(third, r, c, {static_cast<std::uint8_t>(1 + 16 * r + c), static_cast<std::uint8_t>(c), 0, 0});
        }
    }
    FarPattern tenth;
    tenth.number = 10;
    tenth.break_row = 0;  // two rows, though the block holds four
    for (std::size_t r = 0; r < 4; ++r) far_put_event(tenth, r, 2, {static_cast<std::uint8_t>(r + 1), 9, 0, 0});
    file.patterns = {third, tenth};
    const FarLayout at = file.layout();

    Loaded loaded = load_bytes(file.build());
    ASSERT_NE(loaded.module, nullptr) << error_text(loaded.error);
    const Module& m = *loaded.module;
    // The count is the highest stored pattern number plus one, 10 + 1, and the patterns between
    // get tracks too: 11 * 16 = 176.
    EXPECT_EQ(m.pattern_count, 11);
    EXPECT_EQ(m.track_count, 176);
    for (std::size_t p = 0; p < 11; ++p) {
        SCOPED_TRACE(p);
        // Pattern 3 ends at row 62 + 1 = 63. Pattern 10 ends at row 1 by its break location, and
        // the patterns not stored get two rows as well.
        EXPECT_EQ(m.pattern_rows[p], p == 3 ? 63 : 1);
        if (p == 3 || p == 10) continue;
        for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(track_bytes(m.tracks[16 * p + c]), two_empty_rows());
    }
    for (unsigned c = 0; c < 16; ++c) {
        SCOPED_TRACE(c);
        const std::uint8_t* track = m.tracks[16 * 3 + c];
        for (unsigned r = 0; r < 10; ++r) {
            EXPECT_EQ(row_events(track, r), (Bytes{OP_INSTRUMENT, static_cast<std::uint8_t>(c), OP_NOTE,
                                                   static_cast<std::uint8_t>(1 + 16 * r + c + 35)}));
        }
        // Rows the block does not reach must exist and be empty. Bytes{} would not equal the
        // nullopt of a track that ended after row 9.
        for (unsigned r = 10; r < 64; ++r) EXPECT_EQ(row_events(track, r), Bytes{}) << "row " << r;
        EXPECT_EQ(row_find(track, 64), nullptr);
    }
    // Of the four rows stored, only notes 1 and 2 (36 and 37 in the track) are kept. The other two
    // lie past the break and must not reach the track.
    EXPECT_EQ(track_bytes(m.tracks[16 * 10 + 2]),
              (Bytes{0x05, OP_INSTRUMENT, 9, OP_NOTE, 36, 0x05, OP_INSTRUMENT, 9, OP_NOTE, 37, 0x00}));
    EXPECT_EQ(m.samples[0].seek_pos, at.sample_data[0]);  // the map was found after the longer block
}

TEST_F(FarPatterns, LongestPatternFitsTheTrackBuilder) {
    FarFixture file;
    FarPattern& p = file.patterns[0];
    // Break location 254 gives 256 rows, the longest pattern the reader takes; 255 is refused in
    // RefusedModulesFailWithTheirCode.
    p.break_row = 254;
    p.events.clear();
    for (std::size_t r = 0; r < 256; ++r) {
        for (std::size_t c = 0; c < 16; ++c) {
            // Each cell has a note, an instrument, a volume and a tempo, so its record has the
            // full four events. The low bits of the tempo change from row to row, so no row can be
            // packed as a repeat of the one before.
            far_put_event(p, r, c,
                          {static_cast<std::uint8_t>(1 + r % 250), static_cast<std::uint8_t>(c),
                           static_cast<std::uint8_t>(1 + r % 15), static_cast<std::uint8_t>(0xF0 | (r % 16))});
        }
    }
    // 256 rows of 16 channels at 4 bytes are 16384, and the 2 bytes at the head of the block make
    // 16386.
    ASSERT_EQ(p.events.size() + 2, 16386u);
    Loaded loaded = load_bytes(file.build());
    ASSERT_NE(loaded.module, nullptr) << error_text(loaded.error);
    // An empty console also shows that the track builder had nothing to report, such as an
    // overflow.
    EXPECT_EQ(loaded.console, "");
    EXPECT_EQ(loaded.module->pattern_rows[0], 255);
    for (std::size_t c = 0; c < 16; ++c) {
        const std::uint8_t* track = loaded.module->tracks[c];
        // A record is a header and four events of 2 bytes, 9 in all: 256 * 9 = 2304, plus the byte
        // that ends the track.
        EXPECT_EQ(track_length(track), 2305u);
        // Row 255 has note 1 + 255 % 250 = 6, volume 1 + 255 % 15 = 1, which is scaled by 4, and
        // tempo 255 % 16 = 15.
        EXPECT_EQ(row_events(track, 255), (Bytes{OP_INSTRUMENT, static_cast<std::uint8_t>(c), OP_NOTE, 6 + 35,
                                                 OP_EFFECT_C, 4 * 1, OP_EFFECT_F, 15}));
    }
}

TEST_F(FarEvents, RowRecordsFollowTheConversionTable) {
    struct Case {
        const char* what;
        FarEvent event;
        Bytes want;
    };
    // An event is note, instrument, volume and command. Note n becomes n + 35 in a byte, so 221
    // wraps to 0, and the instrument is written only beside a note. The low four bits of the
    // volume are scaled by 4, 15 giving 60, and 0 writes nothing. Of the commands tried, only
    // those with F in the high bits are kept, and there a 0 is written too.
    const Case cases[] = {
        {"note, instrument, volume, tempo",
         {1, 0, 0x0F, 0xF3},
         {0x09, 0x02, 0x00, 0x01, 0x24, 0x0F, 0x3C, 0x12, 0x03, 0x01, 0x00}},
        {"instrument without a note", {0, 5, 0x00, 0x00}, two_empty_rows()},
        {"volume high bits only", {0, 0, 0xF0, 0x00}, two_empty_rows()},
        {"volume 1", {0, 0, 0x01, 0x00}, {0x03, OP_EFFECT_C, 4, 0x01, 0x00}},
        {"other command dropped", {0, 0, 0x00, 0x3A}, two_empty_rows()},
        {"tempo 0", {0, 0, 0x00, 0xF0}, {0x03, OP_EFFECT_F, 0, 0x01, 0x00}},
        {"note 221 wraps to 0", {221, 1, 0x00, 0x00}, {0x05, OP_INSTRUMENT, 1, OP_NOTE, 0, 0x01, 0x00}},
        {"instrument past the sample table", {1, 40, 0x00, 0x00}, {0x05, OP_INSTRUMENT, 40, OP_NOTE, 36, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FarFixture file;
        // Three samples make instrument 40 lie past the table; it must still reach the track
        // unchanged.
        file.samples = {sample_in(0, "a", 4), sample_in(1, "b", 4), sample_in(2, "c", 4)};
        far_put_event(file.patterns[0], 0, 5, c.event);
        Loaded loaded = load_bytes(file.build());
        ASSERT_NE(loaded.module, nullptr) << error_text(loaded.error);
        EXPECT_EQ(loaded.module->sample_count, 3);
        // The event sits in channel 5 alone, so the other channels show that nothing spills over.
        for (std::size_t ch = 0; ch < 16; ++ch) {
            EXPECT_EQ(track_bytes(loaded.module->tracks[ch]), ch == 5 ? c.want : two_empty_rows()) << "channel " << ch;
        }
    }
}

// The sample map has one bit for each slot, lowest bit first, and the file stores records only for
// the bits set. The module's table is indexed by slot, so it runs to the highest slot used and has
// blank entries in the gaps.
TEST_F(FarSamples, RecordsArePlacedBySlot) {
    struct Case {
        const char* what;
        std::vector<std::size_t> slots;
        std::uint8_t first_map_byte;
        std::uint16_t want_count;
    };
    // Slots 0 and 2 set bits 1 and 4, hence 0x05 and a count of 3. Slot 8 is the lowest bit of the
    // second map byte, so the first byte is 0 and the count 9.
    const Case cases[] = {
        {"map 0x07", {0, 1, 2}, 0x07, 3},
        {"map 0x05", {0, 2}, 0x05, 3},
        {"slot 8 alone", {8}, 0x00, 9},
        {"slots 0 and 63", {0, 63}, 0x01, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FarFixture file;
        file.samples.clear();
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            // Lengths of 10, 13 and 16 bytes tell the samples apart, and a wrong length for one
            // would put the next at a wrong offset.
            file.samples.push_back(sample_in(c.slots[i], "SAMPLE " + std::to_string(i), 10 + 3 * i));
        }
        const FarLayout at = file.layout();
        const Bytes bytes = file.build();
        ASSERT_EQ(bytes[at.sample_map], c.first_map_byte);
        Loaded loaded = load_bytes(bytes);
        ASSERT_NE(loaded.module, nullptr) << error_text(loaded.error);
        const Module& m = *loaded.module;
        ASSERT_EQ(m.sample_count, c.want_count);
        // Counts the stored samples while k counts slots; it moves on only when k reaches the next
        // slot in use, so the slots in each case must be in ascending order.
        std::size_t next = 0;
        for (std::size_t k = 0; k < m.sample_count; ++k) {
            SCOPED_TRACE(k);
            const SampleInfo& s = m.samples[k];
            if (next < c.slots.size() && c.slots[next] == k) {
                EXPECT_STREQ(s.name, ("SAMPLE " + std::to_string(next)).c_str());
                EXPECT_EQ(s.length, 10 + 3 * next);
                EXPECT_EQ(s.seek_pos, at.sample_data[next]);
                ++next;
                continue;
            }
            EXPECT_EQ(s.name, nullptr);
            EXPECT_EQ(s.handle, -1);
            // The fields are ORed together, so the result is 0 only when every one of them is 0.
            EXPECT_EQ(s.length | s.loop_start | s.loop_end | s.seek_pos | s.flags | s.base_rate | s.volume, 0u);
        }
        // The first record follows the 8 bytes of the map and its header is 48 bytes, whatever its
        // slot number.
        EXPECT_EQ(m.samples[c.slots[0]].seek_pos, at.sample_map + 8 + 48);
    }
}

TEST_F(FarSamples, FieldsComeFromTheHeader) {
    struct Case {
        const char* what;
        std::uint8_t type, loop_mode;
        std::uint32_t stored, loop_start, loop_end;
        std::uint16_t want_flags;
        std::uint32_t want_length, want_loop_start, want_loop_end;
    };
    // Bit 0 of the type selects 16-bit data, so type 2 is still 8-bit and type 3 is not. Any of
    // the loop modes 1, 4 and 8 sets the loop flag. For 16-bit data, length and loop points go
    // from bytes to frames, rounded down: 1001, 101 and 901 become 500, 50 and 450.
    const Case cases[] = {
        {"loop mode 1", 0, 1, 100, 10, 90, SAMPLE_SIGNED | SAMPLE_LOOP, 100, 10, 90},
        {"loop mode 8", 0, 8, 100, 10, 90, SAMPLE_SIGNED | SAMPLE_LOOP, 100, 10, 90},
        {"type 2 is 8-bit", 2, 0, 100, 0, 0, SAMPLE_SIGNED, 100, 0, 0},
        {"16-bit, even bytes", 1, 0, 1000, 100, 900, SAMPLE_SIGNED | SAMPLE_16BIT, 500, 50, 450},
        {"16-bit, odd bytes", 3, 4, 1001, 101, 901, SAMPLE_SIGNED | SAMPLE_16BIT | SAMPLE_LOOP, 500, 50, 450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FarFixture file;
        FarSample& first = file.samples[0];
        first.data = far_sample_data(c.stored, 3);
        first.type = c.type;
        first.loop_mode = c.loop_mode;
        first.loop_start = c.loop_start;
        first.loop_end = c.loop_end;
        // Finetune and volume get values of their own to show that they do not reach the module:
        // rate and volume stay 8363 and 64 below.
        first.finetune = 7;
        first.volume = 3;
        file.samples.push_back(sample_in(1, "NEXT", 20));  // found only when the move was right
        const FarLayout at = file.layout();
        Loaded loaded = load_bytes(file.build());
        ASSERT_NE(loaded.module, nullptr) << error_text(loaded.error);
        const SampleInfo& s = loaded.module->samples[0];
        EXPECT_STREQ(s.name, "SAMPLE NAME FILLING ALL 32 BYTES");
        EXPECT_EQ(s.flags, c.want_flags);
        EXPECT_EQ(s.length, c.want_length);
        EXPECT_EQ(s.loop_start, c.want_loop_start);
        EXPECT_EQ(s.loop_end, c.want_loop_end);
        EXPECT_EQ(s.base_rate, 8363);
        EXPECT_EQ(s.volume, 64);
        EXPECT_EQ(s.seek_pos, at.sample_data[0]);
        const SampleInfo& next = loaded.module->samples[1];
        EXPECT_STREQ(next.name, "NEXT");
        EXPECT_EQ(next.length, 20u);
        // After the sample of 1001 bytes the reader must move by the stored length; twice its 500
        // frames would land one byte short.
        EXPECT_EQ(next.seek_pos, at.sample_data[1]);
    }
}

TEST_F(FarErrors, RefusedModulesFailWithTheirCode) {
    struct Case {
        const char* what;
        std::function<void(FarFixture&)> change;
        ErrorCode want;
    };
    // With no pattern or no sample the table to allocate would have no entries, which is reported
    // as a failed allocation. A stored length counts the 2 bytes at the head of the block, so 1
    // cannot hold them and 2 leaves no events; both are pattern errors.
    const Case cases[] = {
        {"no stored pattern", [](FarFixture& f) { f.patterns.clear(); }, ERR_ALLOC},
        {"no sample slot", [](FarFixture& f) { f.samples.clear(); }, ERR_ALLOC},
        {"stored length 1", [](FarFixture& f) { f.patterns[0].stored_length = 1; }, ERR_PATTERN},
        {"stored length 2",
         [](FarFixture& f) {
             f.patterns[0].events.clear();
             f.patterns[0].stored_length = 2;
         },
         ERR_PATTERN},
        {"one event byte more than 256 rows",
         [](FarFixture& f) {
             // The break location is the largest one accepted, so the refusal comes from the
             // events alone: 16385 bytes against the 16384 of 256 rows.
             f.patterns[0].break_row = 254;
             f.patterns[0].events.assign(16385, 0);
         },
         ERR_PATTERN},
        {"largest stored length", [](FarFixture& f) { f.patterns[0].stored_length = 0xFFFF; }, ERR_PATTERN},
        {"break location 255", [](FarFixture& f) { f.patterns[0].break_row = 255; }, ERR_PATTERN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FarFixture file;
        c.change(file);
        {
            Loaded loaded = load_bytes(file.build());
            EXPECT_EQ(loaded.module, nullptr);
            EXPECT_EQ(loaded.error, c.want);
        }
        // A refused load must give back whatever it had allocated before it failed.
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST_F(FarErrors, RecordCutShortFailsWithItsOwnCode) {
    FarFixture file;
    // The message has to be longer than the 10 bytes kept by the song message cut.
    file.message.assign(30, 'm');
    file.samples.push_back(sample_in(1, "SECOND", 12));
    const FarLayout at = file.layout();
    // Most cuts leave a record one byte short: 97 of 98, 770 of 771, 7 of 8, 47 of 48. The first
    // sample's data can be cut with an error only because a second sample follows; data missing
    // from the last sample is found at conversion, as LastSampleCutShortFailsWhenCopied shows.
    const CutCase cases[] = {
        {"header", 97, ERR_HEADER},
        {"song message", 98 + 10, ERR_HEADER},
        {"order block", at.order_block + 770, ERR_HEADER},
        {"no pattern block", at.pattern_blocks[0], ERR_PATTERN},
        {"pattern header", at.pattern_blocks[0] + 1, ERR_PATTERN},
        {"pattern events", at.sample_map - 1, ERR_PATTERN},
        {"sample map", at.sample_map + 7, ERR_HEADER},
        {"first sample header", at.sample_headers[0] + 47, ERR_SAMPLEINFO},
        {"first sample data", at.sample_headers[1] - 1, ERR_SAMPLEINFO},
        {"second sample header", at.sample_headers[1] + 47, ERR_SAMPLEINFO},
    };
    expect_cuts_fail_as_listed(file.build(), cases);
}

TEST_F(FarErrors, EveryRefusedAllocationIsReportedOrHarmless) {
    FarFixture file;
    file.samples.push_back(sample_in(2, "THIRD", 8));
    // Only the strings may go missing without failing the load.
    check_refused_allocations(file.build(), [](const Module& m) {
        // Slot 1 is left out because it is an empty slot, whose name is null in a complete load
        // too.
        EXPECT_TRUE(m.mod_type == nullptr || m.title == nullptr || m.samples[0].name == nullptr ||
                    m.samples[2].name == nullptr);
    });
}

TEST_F(FarConvert, SampleDataComeFromEachSeekPos) {
    FarFixture file;
    far_put_event(file.patterns[0], 0, 3, {13, 2, 0x08, 0xF6});
    FarSample wide = sample_in(2, "WIDE", 7);  // an odd byte count: the last byte is no frame
    wide.type = 1;
    file.samples = {sample_in(0, "FIRST", 16), wide, sample_in(3, "LAST", 25)};
    // The expected tail has 16 + 6 + 25 = 47 bytes: the wide sample gives 3 whole frames of its 7
    // bytes, and the empty slot 1 gives nothing.
    Bytes want_tail = file.samples[0].data;
    want_tail.insert(want_tail.end(), wide.data.begin(), wide.data.begin() + 6);
    want_tail.insert(want_tail.end(), file.samples[2].data.begin(), file.samples[2].data.end());

    Converted converted = convert_bytes(file.build());
    ASSERT_EQ(converted.status, 0) << converted.console;
    EXPECT_NE(converted.console.find("ModType   : Farandole\nChannels  : 16\nPatterns  : 1\n"), std::string::npos);
    // Checked first because the iterator below would point before the start of a shorter output.
    ASSERT_GT(converted.output.size(), want_tail.size());
    EXPECT_EQ(Bytes(converted.output.end() - static_cast<long>(want_tail.size()), converted.output.end()), want_tail);
}

TEST_F(FarConvert, LastSampleCutShortFailsWhenCopied) {
    Bytes bytes = FarFixture{}.build();
    // The last byte of the file belongs to the last sample's data. Loading does not read it, so
    // the error comes from the copy, and no target may be left behind.
    bytes.pop_back();
    Converted converted = convert_bytes(bytes);
    EXPECT_EQ(converted.status, 1);
    EXPECT_NE(converted.console.find("Korvid Error: Error loading sample\n"), std::string::npos);
    EXPECT_FALSE(converted.target_exists);
}

TEST_F(FarCorpus, EveryFileConvertsOrFailsForItsDefect) {
    SKIP_WITHOUT_CORPUS();
    struct Defect {
        const char* file;
        const char* message;
        std::function<bool(const Bytes&)> present;  // checks the defect in the raw bytes
    };
    const Defect defects[] = {
        // The file ends inside its first pattern block.
        {"f-load_far_truncated.far", "Error loading pattern",
         [](const Bytes& b) {
             // The header length is at byte 47 and the message length at 96. The stored length of
             // pattern 0 comes 259 bytes into the order block, after 256 orders and 3 more bytes.
             // Header length plus that length is where the first block should end.
             return b.size() < std::size_t{le16_at(&b[47])} + le16_at(&b[98 + le16_at(&b[96]) + 259]);
         }},
        // One pattern, then a sample map with no bit set: the module has no samples.
        {"f-play_far_old_tempo_mode_underflow.far", "Failed allocating structure",
         [](const Bytes& b) {
             const std::size_t end = std::size_t{le16_at(&b[47])} + le16_at(&b[98 + le16_at(&b[96]) + 259]);
             // The file must end exactly with the 8 map bytes, all zero; with a further pattern or
             // a sample record it would be longer.
             return b.size() == end + 8 && std::all_of(b.end() - 8, b.end(), [](std::uint8_t x) { return x == 0; });
         }},
    };
    for (const auto& path : corpus_files({".far"})) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes bytes = read_file(path);
        // Stays null for a file not in the table, which must then convert. Otherwise it points
        // into defects, which outlives the loop.
        const Defect* defect = nullptr;
        for (const Defect& d : defects) {
            if (name == d.file) defect = &d;
        }
        Converted converted = convert_bytes(bytes);
        // Holds for the files that fail as well: no corpus track may outgrow the track builder.
        EXPECT_EQ(converted.console.find("Track overflow"), std::string::npos);
        if (defect != nullptr) {
            EXPECT_TRUE(defect->present(bytes));
            EXPECT_EQ(converted.status, 1);
            EXPECT_NE(converted.console.find(std::string("Korvid Error: ") + defect->message + "\n"), std::string::npos)
                << converted.console;
            EXPECT_FALSE(converted.target_exists);
        } else {
            ASSERT_EQ(converted.status, 0) << converted.console;
            // The output ends with every sample's data, taken from its own offset.
            Loaded loaded = load_bytes(bytes);
            ASSERT_NE(loaded.module, nullptr);
            Bytes want_tail;
            for (std::size_t k = 0; k < loaded.module->sample_count; ++k) {
                const SampleInfo& s = loaded.module->samples[k];
                // The length is in frames, so 16-bit samples take two bytes for each; an odd last
                // byte in the file is not counted.
                const std::size_t n = (s.flags & SAMPLE_16BIT) != 0 ? 2 * std::size_t{s.length} : s.length;
                // Checked before the iterators are formed, since a range past the end of the file
                // could not be read.
                ASSERT_LE(s.seek_pos + n, bytes.size());
                want_tail.insert(want_tail.end(), bytes.begin() + s.seek_pos,
                                 bytes.begin() + static_cast<long>(s.seek_pos + n));
            }
            ASSERT_GE(converted.output.size(), want_tail.size());
            EXPECT_TRUE(std::equal(want_tail.begin(), want_tail.end(),
                                   converted.output.end() - static_cast<long>(want_tail.size())));
        }
        // The module loaded for comparison belongs to the else branch, so it is already freed
        // here.
        EXPECT_EQ(live_blocks(), 0u);
    }
}
