// One reader's body on arbitrary bytes, past its probe: zeroed template, read,
// release, free; then the module goes through deduplication and the writer.
#include "fuzz/reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_reader(READER_MOD, data, size);
    return 0;
}
