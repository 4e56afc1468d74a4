// The whole conversion of arbitrary bytes: load, deduplicate, write, copy samples,
// free. When it succeeds, the ORB it wrote must convert again to the same bytes.
#include <cstring>

#include "convert/convert.h"
#include "fuzz/fuzz_support.h"

namespace {
bool convert(std::FILE* src, std::FILE* dst) {
    bool ok = convert_streams(src, dst, fuzz_console()) == 1;
    fuzz_require_no_live_blocks();
    return ok;
}

bool has_null_track(const std::uint8_t* data, std::size_t size) {
    // Only an ORB input can carry a null track (a stored length of 0). Null tracks
    // never compare equal, so the first pass keeps each one and writes it as the
    // terminator alone; the second pass then finds those copies equal and merges them.
    if (size < 4 || std::memcmp(data, "OR00", 4) != 0) return false;
    std::FILE* f = fuzz_file_of(3, data, size);
    Module* m = load_module(f);
    bool found = false;
    for (std::size_t i = 0; m != nullptr && i < m->track_count; ++i) found = found || m->tracks[i] == nullptr;
    free_module(m);
    return found;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_console(fuzz_console());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* first_out = fuzz_output(1);
    if (!convert(fuzz_file_of(0, data, size), first_out)) return 0;
    std::vector<std::uint8_t> first = fuzz_contents(first_out);
    // An order list that spells "SCRM" at file offset 44 makes the ORB an S3M to the
    // probes, which are asked first; such a file does not read back as ORB.
    if (first.size() >= 48 && std::memcmp(first.data() + 44, "SCRM", 4) == 0) return 0;

    std::FILE* second_out = fuzz_output(2);
    if (!convert(fuzz_file_of(0, first.data(), first.size()), second_out)) std::abort();
    std::vector<std::uint8_t> second = fuzz_contents(second_out);
    if (second == first) return 0;
    if (!has_null_track(data, size)) std::abort();
    // With null tracks merged once, the next pass must change nothing.
    std::FILE* third_out = fuzz_output(1);
    if (!convert(fuzz_file_of(0, second.data(), second.size()), third_out)) std::abort();
    if (fuzz_contents(third_out) != second) std::abort();
    return 0;
}
