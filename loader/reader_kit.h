// What the format readers build with beside their load context (loader/load_context.h):
// the error convention, the guarded heap, the name copies and the record views
// (loader/bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "loader/bytes.h"
#include "loader/module.h"

namespace ruzizi {

// Set last_error and return 0, for `return fail(ERR_HEADER);`.
[[nodiscard]] inline int fail(ErrorCode why) {
    last_error = why;
    return 0;
}

// Allocate like malloc/calloc; a request of 0 bytes or of more than 65535 bytes in one
// block, or a failed allocation, sets ERR_ALLOC and returns null.
[[nodiscard]] void* guarded_malloc(std::size_t size);
[[nodiscard]] void* guarded_calloc(std::size_t count, std::size_t size);
void guarded_free(void* block);
// A zero-filled table of count entries whose single-block limit is judged by
// entry_dos, the size an entry takes on the 16-bit platform the formats were made for
// (2 bytes a word, 4 a far pointer), while host_entry bytes are allocated for each.
[[nodiscard]] void* guarded_table(std::size_t count, std::size_t entry_dos, std::size_t host_entry);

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
