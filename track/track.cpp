// Track builder with row merging, and reading finished tracks back.
#include "track/track.h"

#include <bit>
#include <cstring>

#include "loader/reader_kit.h"

namespace ruzizi {

namespace {
// The row cursor is the calling thread's own, as the public interface says; the
// initial-exec model keeps each access one instruction.
[[gnu::tls_model("initial-exec")]] thread_local const std::uint8_t* row_read = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local const std::uint8_t* row_end = nullptr;
}  // namespace

int TrackBuilder::init(std::size_t size) {
    done();
    TrackState& t = state;
    t.work = static_cast<std::uint8_t*>(guarded_malloc(size));
    if (t.work == nullptr) return 0;
    t.capacity = size;
    reset();
    return 1;
}

void TrackBuilder::reset() {
    TrackState& t = state;
    t.previous_row = 0;
    t.current_row = 0;
    t.write_index = 1;
    t.overflowed = false;
    t.open = t.work != nullptr;
    t.put_limit = t.open ? t.capacity - 1 : 0;
    if (t.work != nullptr) t.work[0] = 0;
}

void TrackBuilder::overflow() {
    TrackState& t = state;
    if (!t.overflowed) t.write_index = t.current_row + 1;
    t.overflowed = true;
    t.open = false;
    t.put_limit = 0;
    messages_.put("Track overflow\n");
}

std::uint8_t* TrackBuilder::finish() {
    TrackState& t = state;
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

void TrackBuilder::done() {
    TrackState& t = state;
    guarded_free(t.work);
    t.work = nullptr;
    t.capacity = 0;
    t.open = false;
    t.put_limit = 0;
}

std::size_t track_length(const std::uint8_t* track) {
    // A record of size 0 cannot advance; it can only stand in a damaged track, and
    // counts as its end.
    std::size_t at = 0;
    while (next_record(track, at) == RecordStep::NEXT) {
    }
    return at + 1;
}

int bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    return count == 0 || std::memcmp(a, b, count) == 0;
}

namespace {
constexpr std::uint64_t HASH_PRIME = 1099511628211ull;

// A multiplication carries a word's bits only upwards; the rotation brings the high
// ones down to the low bits that pick a slot.
std::uint64_t hash_step(std::uint64_t h, std::uint64_t word) { return std::rotl((h ^ word) * HASH_PRIME, 29); }

std::uint64_t hash_word_at(const std::uint8_t* bytes, std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    return word;
}
}  // namespace

std::uint64_t track_hash(const std::uint8_t* track, std::size_t length) {
    // FNV-1a steps over 8-byte words, in four lanes over 32-byte blocks so that their
    // multiplications overlap, then word by word, and the tail as the last eight
    // bytes (a track shorter than a word byte by byte).
    std::uint64_t lanes[4] = {14695981039346656037ull, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull};
    std::size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        for (std::size_t l = 0; l < 4; ++l) lanes[l] = hash_step(lanes[l], hash_word_at(track, i + 8 * l));
    }
    std::uint64_t h = hash_step(hash_step(hash_step(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; i + 8 <= length; i += 8) h = hash_step(h, hash_word_at(track, i));
    if (i < length && length >= 8) return hash_step(h, hash_word_at(track, length - 8));
    for (; i < length; ++i) h = (h ^ track[i]) * HASH_PRIME;
    return h ^ (h >> 29);
}

const std::uint8_t* row_find(const std::uint8_t* track, unsigned row) {
    std::size_t left = row;
    std::size_t at = 0;
    do {
        if (track[at] == 0) return nullptr;
        const unsigned rows = record_rows(track[at]);
        if (left < rows) return track + at;
        left -= rows;
    } while (next_record(track, at) == RecordStep::NEXT);
    return nullptr;
}

int row_begin(const std::uint8_t* record) {
    const auto size = static_cast<int>(record_size(record[0]));
    row_read = record + 1;
    row_end = record + size;
    return size;
}

std::uint8_t row_next_byte() {
    if (row_read == nullptr || row_read >= row_end) return 0;
    return *row_read++;
}

void row_skip_operands(std::uint8_t opcode) {
    const int count = opcode < OPCODE_COUNT ? opcode_operand_counts[opcode] : 0;
    for (int i = 0; i < count; ++i) row_next_byte();
}

}  // namespace ruzizi
