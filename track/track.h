// The track stream: one byte string per channel and pattern, row records ended by 0.
//
// A row record is a header byte H and the row's events. H & 0x1F is the size of the
// whole record (header included, 1..31); H >> 5 is a repeat count r, the record
// standing for r + 1 equal rows. The header 0 ends the track; 0x01 is an empty row.
// An event is an opcode byte followed by its operands (one byte for every opcode).
#pragma once

#include <cstddef>
#include <cstdint>

enum Opcode : std::uint8_t {
    OP_NOTE = 1,        // note in semitones, 48 = C in octave 4 (period 428)
    OP_INSTRUMENT = 2,  // sample number from 0
    OP_EFFECT_0 = 3,    // OP_EFFECT_0 + e carries effect e of the MOD effect column
    OP_EFFECT_1, OP_EFFECT_2, OP_EFFECT_3, OP_EFFECT_4, OP_EFFECT_5, OP_EFFECT_6, OP_EFFECT_7,
    OP_EFFECT_8, OP_EFFECT_9, OP_EFFECT_A, OP_EFFECT_B, OP_EFFECT_C, OP_EFFECT_D, OP_EFFECT_E,
    OP_EFFECT_F,        // set speed; values above 32 set the tempo
    OP_S3M_C,           // S3M commands C, D, E, F with their parameter unchanged
    OP_S3M_D,
    OP_S3M_E,
    OP_S3M_F,
};
static_assert(OP_EFFECT_F == 18 && OP_S3M_F == 22);

inline constexpr std::uint8_t opcode_operand_counts[23] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
inline constexpr std::size_t OPCODE_COUNT = sizeof opcode_operand_counts;

// --- Builder (one instance, used by the readers) ------------------------------------

// Allocate the work buffer of capacity bytes; 1, or 0 with ERR_ALLOC.
[[nodiscard]] int track_init(std::size_t capacity);
void track_reset();                        // begin a new track
void track_put(std::uint8_t byte);         // append one byte to the current row
void track_instrument(std::uint8_t sample);
void track_note(std::uint8_t note);
void track_effect(std::uint8_t effect, std::uint8_t parameter);  // effect 0..15
// Close the current row; it joins the previous record when that record has the same
// events and stands for fewer than 8 rows.
void track_end_row();
// End the track and return an owned copy (free with guarded_free), or null with ERR_ALLOC.
[[nodiscard]] std::uint8_t* track_finish();
void track_done();  // free the work buffer

// --- Finished tracks ----------------------------------------------------------------

// Bytes of a finished track, terminator included (repeat bits do not count).
std::size_t track_length(const std::uint8_t* track);
// 1 when the first count bytes are equal (also for count 0), else 0.
int bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

// --- Row access: reading a finished track back --------------------------------------

// The record that holds row `row` (from 0), or null when the track ends first. The
// track must not be null (a module's tracks entries may be).
const std::uint8_t* row_find(const std::uint8_t* track, unsigned row);
// Make the record current; returns its size (H & 0x1F). The current row is one
// module-level cursor: read one row at a time, and keep the track alive meanwhile.
int row_begin(const std::uint8_t* record);
// The next byte of the current row, or 0 at its end.
std::uint8_t row_next_byte();
// Read past the operands of opcode (an opcode outside the table has none).
void row_skip_operands(std::uint8_t opcode);
