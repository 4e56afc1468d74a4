// Track builder with row merging, and reading finished tracks back.
#include "track/track.h"

#include <cstring>

#include "loader/module.h"

namespace {
const std::uint8_t* row_read = nullptr;
const std::uint8_t* row_end = nullptr;
}  // namespace

int track_init(std::size_t size) {
    track_done();
    TrackState& t = track_state;
    t.work = static_cast<std::uint8_t*>(guarded_malloc(size));
    if (t.work == nullptr) return 0;
    t.capacity = size;
    track_reset();
    return 1;
}

void track_reset() {
    TrackState& t = track_state;
    t.previous_row = 0;
    t.current_row = 0;
    t.write_index = 1;
    t.overflowed = false;
    t.open = t.work != nullptr;
    t.put_limit = t.open ? t.capacity - 1 : 0;
    if (t.work != nullptr) t.work[0] = 0;
}

void track_overflow() {
    TrackState& t = track_state;
    if (!t.overflowed) t.write_index = t.current_row + 1;
    t.overflowed = true;
    t.open = false;
    t.put_limit = 0;
    std::fputs("Track overflow\n", console());
}

std::uint8_t* track_finish() {
    TrackState& t = track_state;
    if (t.work == nullptr) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    t.work[t.current_row] = 0;
    std::size_t size = t.current_row + 1;
    auto* track = static_cast<std::uint8_t*>(guarded_malloc(size));
    if (track == nullptr) return nullptr;
    std::memcpy(track, t.work, size);
    return track;
}

void track_done() {
    TrackState& t = track_state;
    guarded_free(t.work);
    t.work = nullptr;
    t.capacity = 0;
    t.open = false;
    t.put_limit = 0;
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
