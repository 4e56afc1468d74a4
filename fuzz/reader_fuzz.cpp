// One reader's body on arbitrary bytes, past its probe: zeroed template, read,
// release, free; then the module goes through deduplication, the writer and the
// sample copy. Built once for every reader of the table, which RUZIZI_FUZZ_READER
// names by its index.
#include <vector>

#include "convert/dedup.h"
#include "convert/writer.h"
#include "fuzz/fuzz_support.h"
#include "loader/load_context.h"
#include "readers/readers.h"

#ifndef RUZIZI_FUZZ_READER
#error "the build names the reader as RUZIZI_FUZZ_READER, an index into readers[]"
#endif
static_assert(RUZIZI_FUZZ_READER < ruzizi::reader_count);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSource source(data, size);
    LoadOptions options;
    options.messages = messages_to(fuzz_console());
    Module* m = load_module_as(RUZIZI_FUZZ_READER, source, options);
    if (m != nullptr) {
        std::vector<std::size_t> lengths;
        optimize_tracks(m, lengths, options.messages);
        OrbTarget target(fuzz_output(1));
        write_module(target, *m, options.messages, lengths);
        (void)copy_samples(*m, source, target);
    }
    free_module_with(m, SampleSink{});
    fuzz_require_no_live_blocks();
    return 0;
}
