// Lookups in the readers' table: what other code asks about a format goes through here.
#include <cctype>
#include <cstring>

#include "readers/readers.h"

namespace ruzizi {

namespace {
bool same_text_any_case(std::string_view a, std::string_view b) {
    // Unequal lengths end it here, so the loop can index both views with one counter.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so a plain char above 127 must
        // pass through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The member pointer picks which of the reader's name lists to search, so extensions and prefixes
// share one loop.
bool listed_by(const Reader& reader, std::string_view name, std::span<const std::string_view> Reader::*list) {
    for (std::string_view entry : reader.*list)
        if (same_text_any_case(name, entry)) return true;
    return false;
}

bool listed(std::string_view name, std::span<const std::string_view> Reader::*list) {
    for (const Reader* reader : readers)
        if (listed_by(*reader, name, list)) return true;
    return false;
}
}  // namespace

// A null or unmatched type gets default rules.
PlayRules play_rules_for(const char* mod_type) {
    if (mod_type == nullptr) return PlayRules{};
    const std::string_view type{mod_type};
    for (const Reader* reader : readers) {
        for (const TypeRules& entry : reader->types) {
            // The first match in table order wins, and case counts here. Without the prefix flag
            // the whole text must agree: "Extended 669" passes over the "669" entry.
            if (entry.prefix ? type.starts_with(entry.mod_type) : type == entry.mod_type) return entry.rules;
        }
    }
    return PlayRules{};
}

// Entries such as "far" carry no dot, so ".far" would not match.
bool format_extension(std::string_view extension) { return listed(extension, &Reader::extensions); }
bool format_prefix(std::string_view prefix) { return listed(prefix, &Reader::prefixes); }
bool format_extension_of(const Reader& reader, std::string_view extension) {
    return listed_by(reader, extension, &Reader::extensions);
}
bool format_prefix_of(const Reader& reader, std::string_view prefix) { return listed_by(reader, prefix, &Reader::prefixes); }

}  // namespace ruzizi
