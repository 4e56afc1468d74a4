// Names copied out of fixed-width fields, and owned copies of strings.
#include <cstring>

#include "loader/reader_kit.h"

namespace ruzizi {

namespace {
// The bytes of the field up to its last printable one: trailing blanks and padding go.
std::size_t name_kept(const std::uint8_t* field, std::size_t width) {
    std::size_t kept = width;
    while (kept > 0) {
        auto last = static_cast<std::int8_t>(field[kept - 1]);
        if (last > 32 && last < 126) break;
        --kept;
    }
    return kept;
}
}  // namespace

char* copy_name(const std::uint8_t* field, std::size_t width) {
    const std::size_t kept = name_kept(field, width);
    if (kept == 0) return nullptr;
    ErrorCode before = last_error;
    auto* text = static_cast<char*>(guarded_malloc(kept + 1));
    last_error = before;
    if (text == nullptr) return nullptr;
    std::memcpy(text, field, kept);
    text[kept] = '\0';
    return text;
}

char* copy_string(const char* text) {
    std::size_t n = std::strlen(text);
    ErrorCode before = last_error;
    auto* copy = static_cast<char*>(guarded_malloc(n + 1));
    last_error = before;
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n + 1);
    return copy;
}

}  // namespace ruzizi
