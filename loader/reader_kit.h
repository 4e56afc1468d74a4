// What the format readers build with: the module template they fill, its source
// stream, the error convention, the guarded heap, the table makers, the name copies
// and the record views (loader/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "loader/bytes.h"
#include "loader/module.h"

namespace ruzizi {

// The record the calling thread's reader fills; zeroed with the defaults before every load.
Module& module_template();
// The template's input stream.
std::FILE* source();

// Set last_error and return 0, for `return fail(ERR_HEADER);`.
[[nodiscard]] inline int fail(ErrorCode why) {
    last_error = why;
    return 0;
}

// Allocate like malloc/calloc; a request of 0 bytes or of more than 65535 bytes in one
// block, or a failed allocation, sets ERR_ALLOC and returns null.
[[nodiscard]] void* guarded_malloc(std::size_t size);
// Bytes the source holds, or the most a 64-bit count can say for a stream of no size
// (a pipe); for limits that keep a crafted file from making a read run on.
std::uint64_t source_bytes();
[[nodiscard]] void* guarded_calloc(std::size_t count, std::size_t size);
void guarded_free(void* block);
// A zero-filled table of count entries whose single-block limit is judged by
// entry_dos, the size an entry takes on the 16-bit platform the formats were made for
// (2 bytes a word, 4 a far pointer), while host_entry bytes are allocated for each.
[[nodiscard]] void* guarded_table(std::size_t count, std::size_t entry_dos, std::size_t host_entry);

// Table makers, sized by the template's counts. Each returns 1, or 0 with ERR_ALLOC.
// The single-block limit is counted in the sizes the tables take on the 16-bit
// platform the format was made for: 2 bytes a pattern_tracks entry, 4 bytes a track
// pointer, 27 bytes a sample record, so the same files load on every host.
[[nodiscard]] int make_pattern_tables();  // pattern_tracks numbered p*channels+c, rows 63
[[nodiscard]] int make_track_table();     // track_count null entries
[[nodiscard]] int make_sample_table();    // sample_count zeroed records, handle -1

// Fixed-width name field to an owned string: trailing bytes that are, as signed
// 8-bit values, at most 32 or at least 126 are dropped; null when nothing is left or
// the copy fails (last_error untouched).
[[nodiscard]] char* copy_name(const std::uint8_t* field, std::size_t width);
template <std::size_t W>
[[nodiscard]] char* copy_name(std::span<const std::uint8_t, W> field) {
    return copy_name(field.data(), W);
}
// Owned copy of a C string, or null when it fails (last_error untouched).
[[nodiscard]] char* copy_string(const char* text);

}  // namespace ruzizi
