// Track builder with row merging, and reading finished tracks back.
#include "track/track.h"

#include <cstring>

#include "loader/module.h"

namespace {
std::uint8_t* work = nullptr;
std::size_t capacity = 0;
std::size_t write_index = 0;
std::size_t current_row = 0;   // header slot of the row being written
std::size_t previous_row = 0;  // header of the last closed record
bool overflowed = false;       // the track was ended at its last complete row

const std::uint8_t* row_read = nullptr;
const std::uint8_t* row_end = nullptr;
}  // namespace

int track_init(std::size_t size) {
    track_done();
    work = static_cast<std::uint8_t*>(guarded_malloc(size));
    if (work == nullptr) return 0;
    capacity = size;
    track_reset();
    return 1;
}

void track_reset() {
    previous_row = 0;
    current_row = 0;
    write_index = 1;
    overflowed = false;
    if (work != nullptr) work[0] = 0;
}

void track_put(std::uint8_t byte) {
    // One byte past every row stays free, so the next header slot, and with it the
    // terminator, always fits.
    if (overflowed || work == nullptr || write_index + 1 >= capacity) {
        if (!overflowed) write_index = current_row + 1;  // drop the incomplete row
        overflowed = true;
        std::fputs("Track overflow\n", console());
        return;
    }
    work[write_index++] = byte;
}

void track_instrument(std::uint8_t sample) {
    track_put(OP_INSTRUMENT);
    track_put(sample);
}

void track_note(std::uint8_t note) {
    track_put(OP_NOTE);
    track_put(note);
}

void track_effect(std::uint8_t effect, std::uint8_t parameter) {
    track_put(static_cast<std::uint8_t>(OP_EFFECT_0 + effect));
    track_put(parameter);
}

void track_end_row() {
    if (overflowed || work == nullptr) return;
    std::size_t size = write_index - current_row;
    std::uint8_t previous = work[previous_row];
    if ((previous >> 5) < 7 && (previous & 0x1F) == size &&
        bytes_equal(work + previous_row + 1, work + current_row + 1, size - 1)) {
        work[previous_row] = static_cast<std::uint8_t>(previous + 0x20);
        write_index = current_row + 1;
        return;
    }
    work[current_row] = static_cast<std::uint8_t>(size);
    previous_row = current_row;
    current_row = write_index;
    ++write_index;
}

std::uint8_t* track_finish() {
    if (work == nullptr) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    work[current_row] = 0;
    std::size_t size = current_row + 1;
    auto* track = static_cast<std::uint8_t*>(guarded_malloc(size));
    if (track == nullptr) return nullptr;
    std::memcpy(track, work, size);
    return track;
}

void track_done() {
    guarded_free(work);
    work = nullptr;
    capacity = 0;
}

std::size_t track_length(const std::uint8_t* track) {
    std::size_t length = 0;
    // A header of size 0 cannot advance; it can only stand in a damaged track, and
    // counts as its end.
    while ((track[length] & 0x1F) != 0) length += track[length] & 0x1F;
    return length + 1;
}

int bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    return count == 0 || std::memcmp(a, b, count) == 0;
}

const std::uint8_t* row_find(const std::uint8_t* track, unsigned row) {
    long left = static_cast<long>(row);
    for (const std::uint8_t* record = track; *record != 0; record += *record & 0x1F) {
        left -= (*record >> 5) + 1;
        if (left < 0) return record;
        if ((*record & 0x1F) == 0) break;  // a size of 0 with repeat bits would never advance
    }
    return nullptr;
}

int row_begin(const std::uint8_t* record) {
    int size = record[0] & 0x1F;
    row_read = record + 1;
    row_end = record + size;
    return size;
}

std::uint8_t row_next_byte() {
    if (row_read == nullptr || row_read >= row_end) return 0;
    return *row_read++;
}

void row_skip_operands(std::uint8_t opcode) {
    int count = opcode < OPCODE_COUNT ? opcode_operand_counts[opcode] : 0;
    for (int i = 0; i < count; ++i) row_next_byte();
}
