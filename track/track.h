// The track builder the readers feed, and the walk over a finished track's records.
// The stream's format, its opcodes and the row access are public (<ruzizi/ruzizi.h>).
#pragma once

#include <ruzizi/ruzizi.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "loader/messages.h"

namespace ruzizi {

// --- Walking a finished track -------------------------------------------------------

// A record's size, header included, and the rows it stands for.
constexpr unsigned record_size(std::uint8_t header) { return header & 0x1Fu; }
constexpr unsigned record_rows(std::uint8_t header) { return (header >> 5) + 1u; }

enum class RecordStep : std::uint8_t {
    NEXT,     // `at` moved to the next record
    END,      // `at` stands at the terminator
    DAMAGED,  // a record of size 0 with repeat bits (it could never advance), or one
              // reaching to the limit or past it, with no room left for the terminator
};

// Moves `at` from the record there to the next one, in a track of which the first
// `limit` bytes may be read; `at` stays where it is unless the step is NEXT.
inline RecordStep next_record(const std::uint8_t* track, std::size_t& at, std::size_t limit = SIZE_MAX) {
    if (at >= limit) return RecordStep::DAMAGED;
    const std::uint8_t header = track[at];
    if (header == 0) return RecordStep::END;
    const std::size_t size = record_size(header);
    if (size == 0 || size >= limit - at) return RecordStep::DAMAGED;
    at += size;
    return RecordStep::NEXT;
}

// --- Builder (one a load, used by the readers) -------------------------------------
//
// The appends run for every byte of every event, so they live here, where the readers
// inline them; only the overflow path and the buffer's life are out of line.

struct TrackState {
    std::uint8_t* work = nullptr;
    std::size_t capacity = 0;
    std::size_t write_index = 0;
    // Bytes go below this index. capacity - 1 keeps one byte past every row free, so the
    // next header slot, and with it the terminator, always fits; 0 while there is no
    // buffer or the track has overflowed, so one comparison covers all three cases.
    std::size_t put_limit = 0;
    std::size_t current_row = 0;   // header slot of the row being written
    std::size_t previous_row = 0;  // header of the last closed record
    bool overflowed = false;       // the track was ended at its last complete row
    bool open = false;             // a buffer and no overflow: rows can be closed
};

class TrackBuilder {
public:
    explicit TrackBuilder(MessageSink messages = {}) : messages_(messages) {}
    ~TrackBuilder() { done(); }
    TrackBuilder(const TrackBuilder&) = delete;
    TrackBuilder& operator=(const TrackBuilder&) = delete;

    // Allocate the work buffer of capacity bytes; 1, or 0 with ERR_ALLOC.
    [[nodiscard]] int init(std::size_t capacity);
    void reset();  // begin a new track
    // A byte that does not fit: the incomplete row is dropped, the track ends at its
    // last complete row, and every lost byte prints "Track overflow".
    void overflow();

    // Append one byte to the current row.
    void put(std::uint8_t byte) {
        TrackState& t = state;
        if (t.write_index >= t.put_limit) {
            overflow();
            return;
        }
        t.work[t.write_index++] = byte;
    }

    // Append an opcode and its operand.
    void put_event(std::uint8_t opcode, std::uint8_t operand) {
        TrackState& t = state;
        if (t.write_index + 2 > t.put_limit) {
            // One of them or both are lost; byte by byte, each one is reported.
            put(opcode);
            put(operand);
            return;
        }
        t.work[t.write_index] = opcode;
        t.work[t.write_index + 1] = operand;
        t.write_index += 2;
    }

    void instrument(std::uint8_t sample) { put_event(OP_INSTRUMENT, sample); }
    void note(std::uint8_t note) { put_event(OP_NOTE, note); }
    // effect 0..15
    void effect(std::uint8_t effect, std::uint8_t parameter) {
        put_event(static_cast<std::uint8_t>(OP_EFFECT_0 + effect), parameter);
    }

    // Close the current row; it joins the previous record when that record has the
    // same events and stands for fewer than 8 rows.
    void end_row() {
        TrackState& t = state;
        if (!t.open) return;
        std::uint8_t* work = t.work;
        const std::size_t size = t.write_index - t.current_row;
        const std::uint8_t previous = work[t.previous_row];
        if ((previous >> 5) < 7 && (previous & 0x1F) == size) {
            // Equal sizes leave at most 30 event bytes to compare, mostly a handful.
            const std::uint8_t* a = work + t.previous_row + 1;
            const std::uint8_t* b = work + t.current_row + 1;
            std::size_t i = 0;
            while (i + 1 < size && a[i] == b[i]) ++i;
            if (i + 1 == size) {
                work[t.previous_row] = static_cast<std::uint8_t>(previous + 0x20);
                t.write_index = t.current_row + 1;
                return;
            }
        }
        // A row without events needs no room of its own beyond its header, but the
        // record after it needs a header slot: a track whose buffer is full ends here.
        if (t.write_index >= t.capacity) {
            overflow();
            return;
        }
        work[t.current_row] = static_cast<std::uint8_t>(size);
        t.previous_row = t.current_row;
        t.current_row = t.write_index;
        ++t.write_index;
    }

    // End the track and return an owned copy (free with guarded_free), or null with
    // ERR_ALLOC.
    [[nodiscard]] std::uint8_t* finish();
    void done();  // free the work buffer

    TrackState state;

private:
    MessageSink messages_;
};

// The events of one row, at most TRACK_ROW_MOST bytes in two words: byte 0 in the
// lowest bits of `low`, byte 8 in the lowest bits of `high`, and every bit above the
// last byte 0, so two rows with the same events have equal words.
struct TrackRow {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    unsigned count = 0;
};
// The longest row of any format has five events (a 669 row 0: two set-speed effects
// before its three events); every other row has at most four, which fill `low`. The
// top byte of `high` stays free for the builder's size tag, and a record of the most
// bytes with its header still fits the header's five size bits.
inline constexpr unsigned TRACK_ROW_MOST = 15;
static_assert(TRACK_ROW_MOST + 1 <= 0x1F);

// Append the n bytes of `bytes` (the first in the lowest bits, nothing above the
// last) when `present`, to a row that then holds at most 8 bytes; an absent part
// leaves the row as it was. Without a branch: whether a cell has an event follows no
// pattern a branch predictor could learn.
constexpr void track_row_append(TrackRow& row, std::uint64_t bytes, unsigned n, bool present) {
    row.low |= (bytes & (0 - std::uint64_t{present})) << (8 * row.count);
    row.count += n * unsigned{present};
}

// Append an opcode and its operand when `present`.
constexpr void track_row_add(TrackRow& row, std::uint8_t opcode, std::uint8_t operand, bool present) {
    track_row_append(row, std::uint64_t{opcode} | std::uint64_t{operand} << 8, 2, present);
}

// The events of `first` (at most 8 bytes) followed by those of `then` (at most 8).
constexpr TrackRow track_row_join(const TrackRow& first, const TrackRow& then) {
    const unsigned shift = 8 * first.count;
    TrackRow row;
    row.low = first.low | (shift < 64 ? then.low << (shift & 63) : 0);
    row.high = shift == 0 ? 0 : then.low >> ((64 - shift) & 63);
    row.count = first.count + then.count;
    return row;
}

// A row that stands for `rows` equal rows in a row, as a format that stores repeated
// events once gives them; 0 rows ends the track short.
struct TrackRowRun {
    TrackRow row;
    unsigned rows = 0;
};

// Builds one track from whole rows; what it gives, bytes and messages, is what
// the builder's reset, put of every byte and end_row for each row in turn, and
// finish give. While the buffer has room for any row, a row goes in as two
// words and is compared with the last record in two comparisons, with the builder's
// state in this object while the rows go in; near the end of the buffer, and
// when there is none, rows take the byte-wise path, which owns the overflow rules.
class TrackAssembler {
public:
    explicit TrackAssembler(TrackBuilder& builder) : builder_(builder) {
        builder.reset();
        const TrackState& t = builder.state;
        work_ = t.work;
        // The room check of every row is one comparison with this.
        fast_end_ = t.open && t.capacity >= FAST_ROOM ? t.capacity - (FAST_ROOM - 1) : 0;
    }
    TrackAssembler(const TrackAssembler&) = delete;
    TrackAssembler& operator=(const TrackAssembler&) = delete;

    void add(const TrackRow& row) {
        // The row's 16 bytes and the next header slot lie below capacity - 1, so no
        // byte of this row can overflow.
        if (records_.current >= fast_end_) [[unlikely]] {
            add_checked(row);
            return;
        }
        records_.add<TRACK_ROW_MOST>(work_, row);
    }

    // All `rows` rows of row_of(r), in order, each of at most MostBytes bytes. When
    // the buffer holds that many rows of the most bytes, none of them can overflow,
    // so none is checked for room, and the records stay in locals while the rows go in.
    template <unsigned MostBytes, class RowOf>
    void add_rows(std::size_t rows, RowOf row_of) {
        if (records_.current != 0 || fast_end_ == 0 || rows > (fast_end_ - 1) / (1 + MostBytes)) {
            for (std::size_t r = 0; r < rows; ++r) add(row_of(r));
            return;
        }
        Records records = records_;
#pragma GCC unroll 8
        for (std::size_t r = 0; r < rows; ++r) records.template add<MostBytes>(work_, row_of(r));
        records_ = records;
    }

    // Runs of equal rows from next(), until at least `rows` rows are in; the run that
    // reaches the last row is kept whole. False when next() gives a run of no rows:
    // the track then stays unfinished. A run goes in unchecked while the buffer holds
    // all its records at their longest (a new record for every eight rows, and one
    // more where the first row does not join the last record).
    template <unsigned MostBytes, class Next>
    [[nodiscard]] bool add_runs(std::size_t rows, Next next) {
        Records records = records_;
        std::size_t done = 0;
        while (done < rows) {
            const TrackRowRun run = next();
            if (run.rows == 0) {
                records_ = records;
                return false;
            }
            done += run.rows;
            if (fast_end_ == 0 || records.current + (1 + MostBytes) * (run.rows / 8 + 2) >= fast_end_) [[unlikely]] {
                records_ = records;
                for (unsigned r = 0; r < run.rows; ++r) add(run.row);
                records = records_;
                continue;
            }
            for (unsigned r = 0; r < run.rows; ++r) records.template add<MostBytes>(work_, run.row);
        }
        records_ = records;
        return true;
    }

    // The finished track (free with guarded_free), or null with ERR_ALLOC.
    [[nodiscard]] std::uint8_t* finish() {
        hand_over();
        return builder_.finish();
    }

private:
    static constexpr std::size_t FAST_ROOM = 1 + 16 + 1;
    static constexpr std::uint64_t FULL_KEY = std::uint64_t{0xFF} << 56;

    static void store_word(std::uint8_t* at, std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(at, &word, 8);
        } else {
            for (unsigned i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(word >> (8 * i));
        }
    }

    // No row's low word is all ones (its first byte would be the opcode 0xFF).
    static constexpr std::uint64_t NO_WORD = ~std::uint64_t{0};

    // The records written so far: where the next one goes, the last one's place and
    // header, and its events with their size in the top byte of the high word, so two
    // comparisons find an equal row that the record can take. Before the first record
    // and after a full one, the words match no row.
    struct Records {
        std::size_t current = 0;
        std::size_t previous = 0;
        std::uint64_t header = 0;
        std::uint64_t low = NO_WORD;
        std::uint64_t key = FULL_KEY;

        // The last record takes the row while it stands for fewer than 8 rows. Most
        // rows are either runs of equal ones (empty rows above all) or all different,
        // so the branch is mostly predicted and saves the work of a masked merge. Rows
        // of at most 8 bytes have a high word of 0, which need not be stored.
        template <unsigned MostBytes>
        void add(std::uint8_t* work, const TrackRow& row) {
            constexpr bool wide = MostBytes > 8;
            const std::uint64_t size = row.count + 1;
            // A row of at most 8 bytes whose low word is the record's is the record's
            // row: every byte above its last is 0 and every event begins with a
            // nonzero opcode, so the word tells its size too.
            const std::uint64_t row_key = row.high | size << 56;
            if (row.low == low && (!wide || row_key == key)) {
                header += 0x20;
                work[previous] = static_cast<std::uint8_t>(header);
                if (header >= 7 * 0x20) {  // a record of 8 rows is full
                    key = FULL_KEY;
                    low = NO_WORD;
                }
                return;
            }
            // Bytes past the end of the row are scratch, so the events go in as whole words.
            store_word(work + current + 1, row.low);
            if constexpr (wide) store_word(work + current + 9, row.high);
            work[current] = static_cast<std::uint8_t>(size);
            previous = current;
            current += size;
            header = size;
            low = row.low;
            key = row_key;
        }
    };

    // Give the rows so far to the byte-wise builder, once; from then on every row
    // goes through it.
    void hand_over() {
        if (handed_over_) return;
        TrackState& t = builder_.state;
        if (t.open) {
            t.current_row = records_.current;
            t.previous_row = records_.previous;
            t.write_index = records_.current + 1;
        }
        handed_over_ = true;
        fast_end_ = 0;
    }

    void add_checked(const TrackRow& row) {
        hand_over();
        for (unsigned i = 0; i < row.count; ++i) {
            const std::uint64_t word = i < 8 ? row.low : row.high;
            builder_.put(static_cast<std::uint8_t>(word >> (8 * (i % 8))));
        }
        builder_.end_row();
    }

    TrackBuilder& builder_;
    std::uint8_t* work_ = nullptr;
    // Rows go in unchecked while the current record starts below this, else 0.
    std::size_t fast_end_ = 0;
    Records records_;
    bool handed_over_ = false;
};

// A whole track from its rows: row_of(r) gives the events of row r, asked in order.
// MostBytes: the most bytes a row of row_of has.
template <unsigned MostBytes = TRACK_ROW_MOST, class RowOf>
[[nodiscard]] std::uint8_t* track_build(TrackBuilder& track_builder, std::size_t rows, RowOf row_of) {
    static_assert(MostBytes <= TRACK_ROW_MOST);
    TrackAssembler builder(track_builder);
    builder.add_rows<MostBytes>(rows, row_of);
    return builder.finish();
}

// 1 when the first count bytes are equal (also for count 0), else 0.
int bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

// A hash of a track's length bytes, by which the deduplication finds equal tracks.
[[nodiscard]] std::uint64_t track_hash(const std::uint8_t* track, std::size_t length);

}  // namespace ruzizi
