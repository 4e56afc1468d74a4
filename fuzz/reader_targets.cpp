// The fuzz target of every reader of the table and the file-name extensions of its
// format, one line each: "mod mod", "m669 669", ... The build names the targets after
// the readers' entries (mod_reader, m669_reader) and hands the names in, in the
// table's order.
#include <cstdio>
#include <iterator>
#include <string_view>

#include "readers/readers.h"

#ifndef RUZIZI_FUZZ_READER_NAMES
#error "the build names the readers' targets as RUZIZI_FUZZ_READER_NAMES, in the order of readers[]"
#endif

namespace {
constexpr const char* target_names[] = {RUZIZI_FUZZ_READER_NAMES};
static_assert(std::size(target_names) == ruzizi::reader_count, "a target for every reader of the table");
}  // namespace

int main() {
    for (std::size_t i = 0; i < ruzizi::reader_count; ++i) {
        std::printf("%s", target_names[i]);
        for (std::string_view extension : ruzizi::readers[i]->extensions) std::printf(" %.*s", static_cast<int>(extension.size()), extension.data());
        std::printf("\n");
    }
    return 0;
}
