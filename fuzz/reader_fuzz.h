/*
 * Runs one chosen reader without its probe, then deduplicates, writes and frees the module,
 * aborting if blocks stay live.
 */
#pragma once

#include "convert/convert.h"
#include "fuzz/fuzz_support.h"
#include "readers/readers.h"

inline void fuzz_reader(std::size_t reader, const std::uint8_t* data, std::size_t size) {
    set_console(fuzz_console());
    set_sample_loader(copy_sample_data);
    set_sample_unloader(ignore_sample);
    Module* m = load_module_as(reader, fuzz_file_of(0, data, size));
    if (m != nullptr) {
        optimize_tracks(m);
        /* Slot 1, because load_samples still reads the input in slot 0. */
        set_target(fuzz_output(1));
        write_module(*m);
        (void)load_samples(m);
        set_target(nullptr);
    }
    /* Null after a failed load, which free_module ignores. */
    free_module(m);
    fuzz_require_no_live_blocks();
}
