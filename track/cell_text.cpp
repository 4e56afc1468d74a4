// Pattern cells as text, read back from their tracks through the row access.
#include "track/cell_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace ruzizi {

namespace {
// Pattern cells become fixed-width text here. cell_text looks up the track number in the module's
// pattern table and finds the row's record; decode_row then walks the record's opcodes, using the
// read position that the row access keeps between calls, and fills a Cell whose text() joins the
// slots. What finds no slot is appended to the caller's list, and the formatters build their
// strings through appendf.
constexpr const char* note_names[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
static_assert(sizeof note_names / sizeof note_names[0] == 12);

// A note number has twelve names to the octave; 120 and above have no one-digit
// octave and show as N with the number in hex.
std::string note_text(std::uint8_t note) {
    std::string text;
    if (note < 120) {
        // Note 61 takes name 61 % 12 = 1 and octave 61 / 12 = 5, giving "C#5".
        appendf(text, "%s%u", note_names[note % 12], note / 12u);
    } else {
        appendf(text, "N%02X", note);
    }
    return text;
}

std::string instrument_text(std::uint8_t sample) {
    std::string text;
    // Stored samples count from zero and are shown from one; the sum is unsigned int, so 255 shows
    // as 256 instead of wrapping.
    appendf(text, "%03u", sample + 1u);
    return text;
}

std::string effect_text(std::uint8_t opcode, std::uint8_t parameter) {
    std::string text;
    // Both forms are four characters wide, hence the leading blank: the eleventh plain effect with
    // parameter 0x20 gives " A20", the opcode after OP_S3M_C with 5 gives "sD05".
    if (opcode <= OP_EFFECT_F) {
        appendf(text, " %X%02X", static_cast<unsigned>(opcode - OP_EFFECT_0), parameter);
    } else {
        appendf(text, "s%c%02X", static_cast<char>('C' + (opcode - OP_S3M_C)), parameter);
    }
    return text;
}

// One channel of one row: the first note, the first instrument and the first three
// effects in their slots, everything else in the order found.
struct Cell {
    std::string note = "...";
    std::string instrument = "...";
    std::vector<std::string> effects;

    std::string text() const {
        std::string t = note + ' ' + instrument;
        for (std::size_t i = 0; i < CELL_TEXT_EFFECT_SLOTS; ++i) {
            t += ' ' + (i < effects.size() ? effects[i] : " ...");
        }
        return t;
    }
};

Cell decode_row(const std::uint8_t* record, std::vector<std::string>& extra) {
    Cell cell;
    bool have_note = false, have_instrument = false;
    row_begin(record);
    for (std::uint8_t opcode = row_next_byte(); opcode != 0; opcode = row_next_byte()) {
        // The range test comes first, so the operand table is never read past its end.
        if (opcode >= OPCODE_COUNT || opcode_operand_counts[opcode] != 1) {
            std::string unknown;
            appendf(unknown, "?%02X", opcode);
            extra.push_back(unknown);
            // Stepping over the operands keeps the next byte read an opcode.
            row_skip_operands(opcode);
            continue;
        }
        const std::uint8_t operand = row_next_byte();
        if (opcode == OP_NOTE) {
            if (have_note) {
                extra.push_back(note_text(operand));
            } else {
                cell.note = note_text(operand);
                have_note = true;
            }
        } else if (opcode == OP_INSTRUMENT) {
            if (have_instrument) {
                extra.push_back('i' + instrument_text(operand));
            } else {
                cell.instrument = instrument_text(operand);
                have_instrument = true;
            }
        } else if (cell.effects.size() < CELL_TEXT_EFFECT_SLOTS) {
            cell.effects.push_back(effect_text(opcode, operand));
        } else {
            std::string effect = effect_text(opcode, operand);
            // The padding blank only serves the grid's columns.
            if (effect.front() == ' ') effect.erase(0, 1);
            extra.push_back(effect);
        }
    }
    return cell;
}
}  // namespace

void appendf(std::string& text, const char* format, ...) {
    char chunk[128];
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(chunk, sizeof chunk, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needed, so longer text is cut to the 127
    // characters in chunk; an error appends nothing.
    if (n > 0) text.append(chunk, std::min(static_cast<std::size_t>(n), sizeof chunk - 1));
}

std::string cell_text(const Module& module, unsigned pattern, unsigned row, unsigned channel,
                      std::vector<std::string>& extra) {
    std::string cell;
    // With 4 channels, pattern 2 and channel 1 use entry 9; both must be in range, as the index is
    // used unchecked.
    const std::uint16_t number = module.pattern_tracks[std::size_t{pattern} * module.channel_count + channel];
    if (number >= module.track_count) {
        appendf(cell, "(no track %u)", number);
    } else if (module.tracks[number] == nullptr) {
        cell = "(null track)";
    } else if (const std::uint8_t* record = row_find(module.tracks[number], row); record == nullptr) {
        cell = "(track ended)";
    } else {
        cell = decode_row(record, extra).text();
    }
    return cell;
}

}  // namespace ruzizi
