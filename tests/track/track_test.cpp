#include "track/track.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"

namespace {
// The builder the tests share, its messages on the console they capture.
TrackBuilder& tb() {
    static TrackBuilder builder(console_messages());
    return builder;
}

class TrackBuilding : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        ASSERT_EQ(tb().init(1024), 1);
    }
    void TearDown() override {
        tb().done();
        LeakCheckedTest::TearDown();
    }
    // Builds one track from per-row event makers and returns its bytes.
    Bytes build(const std::vector<std::function<void()>>& rows) {
        tb().reset();
        for (const auto& row : rows) {
            row();
            tb().end_row();
        }
        std::uint8_t* track = tb().finish();
        Bytes bytes = track_bytes(track);
        guarded_free(track);
        return bytes;
    }
};

std::vector<std::function<void()>> repeat(std::size_t n, const std::function<void()>& row) {
    return std::vector<std::function<void()>>(n, row);
}

const std::function<void()> empty_row = [] {};
const std::function<void()> note_row = [] {
    tb().instrument(0);
    tb().note(48);
};
using TrackBuild = LeakCheckedTest;
using TrackOverflow = LeakCheckedTest;
using TrackInit = LeakCheckedTest;
}  // namespace

TEST_F(TrackBuilding, RowSequencesGiveTheirBytes) {
    struct Case {
        const char* what;
        std::vector<std::function<void()>> rows;
        Bytes want;
    };
    auto with_gap = repeat(1, note_row);
    with_gap.push_back(empty_row);
    with_gap.push_back(note_row);
    const Case cases[] = {
        {"64 empty rows", repeat(64, empty_row), {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00}},
        {"one note row", repeat(1, note_row), {0x05, 0x02, 0x00, 0x01, 0x30, 0x00}},
        {"8 equal rows", repeat(8, note_row), {0xE5, 0x02, 0x00, 0x01, 0x30, 0x00}},
        {"9 equal rows", repeat(9, note_row), {0xE5, 0x02, 0x00, 0x01, 0x30, 0x05, 0x02, 0x00, 0x01, 0x30, 0x00}},
        {"equal rows apart", with_gap, {0x05, 0x02, 0x00, 0x01, 0x30, 0x01, 0x05, 0x02, 0x00, 0x01, 0x30, 0x00}},
        {"effect and s3m opcode",
         {[] {
             tb().effect(15, 6);
             tb().put(OP_S3M_D);
             tb().put(0x0F);
         }},
         {0x05, 0x12, 0x06, 0x14, 0x0F, 0x00}},
        {"no rows", {}, {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build(c.rows), c.want);
    }
}

TEST_F(TrackBuilding, DifferentSizesAndEqualSizesWithOtherBytesDoNotMerge) {
    Bytes b = build({[] { tb().note(1); }, [] { tb().note(2); }, [] { tb().instrument(2); }});
    EXPECT_EQ(b, (Bytes{0x03, 0x01, 0x01, 0x03, 0x01, 0x02, 0x03, 0x02, 0x02, 0x00}));
}

TEST_F(TrackBuilding, TrackLengthCountsSizesNotRepeats) {
    tb().reset();
    for (int i = 0; i < 64; ++i) tb().end_row();
    std::uint8_t* track = tb().finish();
    EXPECT_EQ(track_length(track), 9u);
    guarded_free(track);
}

// A track that does not fit its buffer ends at its last complete row, and every lost
// byte prints "Track overflow"; a new track then starts clean.
TEST_F(TrackOverflow, EndsTheTrackAtItsLastCompleteRowAndReportsEveryLostByte) {
    struct Case {
        const char* what;
        std::size_t capacity;
        std::function<void()> rows;
        std::string printed;
        Bytes want;
    };
    const Case cases[] = {
        {"two rows lost, two bytes each", 8,
         [] {
             tb().note(1);  // row 0: 3 bytes at 0..2
             tb().end_row();
             tb().note(2);  // row 1: header 3, bytes 4..5; byte 6 stays free for the terminator
             tb().end_row();
             tb().note(3);  // does not fit: both bytes lost
             tb().end_row();
             tb().note(4);  // the track has ended: lost as well
             tb().end_row();
         },
         "Track overflow\nTrack overflow\nTrack overflow\nTrack overflow\n", {0x03, 0x01, 0x01, 0x03, 0x01, 0x02, 0x00}},
        // Row 0 fills bytes 0..2, row 1 bytes 3..6; an empty row then has its header at
        // 7 but leaves no slot for what follows it.
        {"an empty row after a full buffer", 8,
         [] {
             tb().note(1);
             tb().end_row();
             tb().note(2);
             tb().put(9);
             tb().end_row();
             tb().end_row();
             tb().end_row();
         },
         "Track overflow\n", {0x03, 0x01, 0x01, 0x04, 0x01, 0x02, 0x09, 0x00}},
        {"a track that exactly fills the buffer", 7,
         [] {
             tb().note(1);
             tb().end_row();
             tb().note(2);
             tb().end_row();
         },
         "", {0x03, 0x01, 0x01, 0x03, 0x01, 0x02, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tb().init(c.capacity), 1);
        tb().reset();
        std::uint8_t* track = nullptr;
        const std::string printed = capture_console([&] {
            c.rows();
            track = tb().finish();
        });
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(track_bytes(track), c.want);
        guarded_free(track);
        tb().reset();
        tb().note(9);
        tb().end_row();
        track = tb().finish();
        EXPECT_EQ(track_bytes(track), (Bytes{0x03, 0x01, 0x09, 0x00}));
        guarded_free(track);
        tb().done();
    }
}

namespace {
struct Event {
    std::uint8_t opcode, operand;
};
using EventRow = std::vector<Event>;

// Rows of up to `most` events: first nine equal rows of the most events (one record
// more than a repeat holds), seventeen empty ones (two full records and one more),
// then rows of every length with few distinct values, so that equal neighbours, and
// equal sizes with other bytes, are frequent, and last forty equal rows of the most
// events (a long repeated event, which the buffer may run out of midway).
std::vector<EventRow> rows_of_shape(unsigned most) {
    std::vector<EventRow> rows;
    EventRow longest;
    for (unsigned e = 0; e < most; ++e) longest.push_back({static_cast<std::uint8_t>(OP_EFFECT_0 + e), 0xA0});
    rows.assign(9, longest);
    rows.insert(rows.end(), 17, EventRow{});
    std::uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 24; };
    for (unsigned r = 0; r < 120; ++r) {
        EventRow row;
        const unsigned n = r % 3 == 0 ? most : next() % (most + 1);
        for (unsigned e = 0; e < n; ++e) {
            row.push_back({static_cast<std::uint8_t>(1 + next() % 2), static_cast<std::uint8_t>(next() % 2)});
        }
        rows.push_back(row);
    }
    rows.insert(rows.end(), 40, longest);
    return rows;
}

// The events as row words, absent events between them; a row of more than four
// events joins its first ones to the last three, as a 669 row 0 does.
TrackRow words_of(const EventRow& events) {
    TrackRow parts[2];
    const std::size_t split = events.size() > 4 ? events.size() - 3 : events.size();
    for (std::size_t e = 0; e < events.size(); ++e) {
        TrackRow& part = parts[e < split ? 0 : 1];
        track_row_add(part, 0x55, 0xAA, false);
        track_row_add(part, events[e].opcode, events[e].operand, true);
    }
    return events.size() > 4 ? track_row_join(parts[0], parts[1]) : parts[0];
}

struct Built {
    Bytes bytes;
    std::string printed;
    ErrorCode error;
};

template <class Build>
Built run_build(Build build) {
    last_error = ERR_NONE;
    std::uint8_t* track = nullptr;
    Built out;
    out.printed = capture_console([&] { track = build(); });
    out.error = last_error;
    if (track != nullptr) out.bytes = track_bytes(track);
    guarded_free(track);
    return out;
}

Built build_byte_wise(const std::vector<EventRow>& rows) {
    return run_build([&] {
        tb().reset();
        for (const EventRow& row : rows) {
            for (const Event& e : row) {
                tb().put(e.opcode);
                tb().put(e.operand);
            }
            tb().end_row();
        }
        return tb().finish();
    });
}

Built build_from_words(const std::vector<EventRow>& rows) {
    return run_build([&] { return track_build(tb(), rows.size(), [&](std::size_t r) { return words_of(rows[r]); }); });
}

// Equal neighbours as one run each, as a format that stores a repeated event once
// gives them (the nine equal rows and the seventeen empty ones make runs of more
// rows than a record holds), or in runs of at most `longest` rows, so that equal runs
// follow one another. The rows asked for end inside the last run, which is kept whole.
Built build_from_runs(const std::vector<EventRow>& rows, std::size_t longest = SIZE_MAX) {
    std::vector<TrackRowRun> runs;
    for (const EventRow& row : rows) {
        const TrackRow events = words_of(row);
        if (!runs.empty() && runs.back().row.low == events.low && runs.back().row.high == events.high &&
            runs.back().row.count == events.count && runs.back().rows < longest) {
            ++runs.back().rows;
        } else {
            runs.push_back({events, 1});
        }
    }
    return run_build([&] {
        TrackAssembler builder(tb());
        std::size_t next = 0;
        const bool whole = builder.add_runs<TRACK_ROW_MOST>(rows.size() - runs.back().rows + 1, [&] { return runs[next++]; });
        EXPECT_TRUE(whole);
        EXPECT_EQ(next, runs.size());
        return builder.finish();
    });
}
}  // namespace

// The row builder, row by row and in runs, against the byte-wise one, for the longest
// rows of the readers: three events (MOD, MTM), four (FAR, S3M, ULT) and five (a 669
// row 0). Every buffer size from none up to more than the track needs moves the
// overflow across every byte of the track; the largest holds every row at its most
// bytes, where rows skip the room checks.
TEST_F(TrackBuild, GivesTheBytesMessagesAndErrorsOfTheByteWiseBuilder) {
    for (unsigned most : {3u, 4u, 5u}) {
        const std::vector<EventRow> rows = rows_of_shape(most);
        ASSERT_EQ(tb().init(4096), 1);
        const std::size_t whole = build_byte_wise(rows).bytes.size();
        std::vector<std::size_t> capacities(whole + 25);
        for (std::size_t c = 0; c < capacities.size(); ++c) capacities[c] = c;
        capacities.push_back(rows.size() * (1 + TRACK_ROW_MOST) + 18);
        for (const std::size_t capacity : capacities) {
            SCOPED_TRACE(testing::Message() << most << " events, capacity " << capacity);
            if (capacity == 0) {
                tb().done();
            } else {
                ASSERT_EQ(tb().init(capacity), 1);
            }
            const Built want = build_byte_wise(rows);
            const std::vector<Built> built = {build_from_words(rows), build_from_runs(rows), build_from_runs(rows, 3)};
            for (const Built& got : built) {
                EXPECT_EQ(got.bytes, want.bytes);
                EXPECT_EQ(got.printed, want.printed);
                EXPECT_EQ(got.error, want.error);
            }
        }
        tb().done();
    }
}

TEST_F(TrackInit, RefusedBufferSetsAllocError) {
    last_error = ERR_NONE;
    EXPECT_EQ(tb().init(0), 0);
    EXPECT_EQ(last_error, ERR_ALLOC);
    tb().done();
}

TEST(BytesEqual, ComparesTheGivenCount) {
    const std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_EQ(bytes_equal(a, b, 0), 1);
    EXPECT_EQ(bytes_equal(a, b, 2), 1);
    EXPECT_EQ(bytes_equal(a, b, 3), 0);
}

TEST(RowAccess, FindsRowsAcrossRepeatsAndStopsAtTheEnd) {
    const std::uint8_t empty64[] = {0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0xE1, 0x00};
    EXPECT_EQ(row_find(empty64, 0), empty64);
    EXPECT_EQ(row_find(empty64, 7), empty64);
    EXPECT_EQ(row_find(empty64, 8), empty64 + 1);
    EXPECT_EQ(row_find(empty64, 63), empty64 + 7);
    EXPECT_EQ(row_find(empty64, 64), nullptr);

    // Row 0: instrument 0 and note 48 twice over; row 2: effect C 0x20.
    const std::uint8_t track[] = {0x25, 0x02, 0x00, 0x01, 0x30, 0x03, 0x0F, 0x20, 0x00};
    EXPECT_EQ(row_find(track, 1), track);
    const std::uint8_t* record = row_find(track, 2);
    ASSERT_EQ(record, track + 5);
    EXPECT_EQ(row_begin(record), 3);
    std::uint8_t op = row_next_byte();
    EXPECT_EQ(op, OP_EFFECT_C);
    EXPECT_EQ(row_next_byte(), 0x20);
    EXPECT_EQ(row_next_byte(), 0);  // end of the row

    EXPECT_EQ(row_begin(track), 5);
    EXPECT_EQ(row_next_byte(), OP_INSTRUMENT);
    row_skip_operands(OP_INSTRUMENT);
    EXPECT_EQ(row_next_byte(), OP_NOTE);
    EXPECT_EQ(row_next_byte(), 48);
    EXPECT_EQ(row_next_byte(), 0);
    EXPECT_EQ(row_find(track, 3), nullptr);
}
