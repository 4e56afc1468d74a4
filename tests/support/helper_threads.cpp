/*
 * Takes the result on one track thread as the reference and holds a run on four to it, first
 * converting, then loading with one request refused. Both settings outlast a call, so each run
 * sets its own and the end returns them to 0.
 */
#include "tests/support/helper_threads.h"

#include <sched.h>

#include <gtest/gtest.h>

#include "track/parallel.h"

bool one_processor() {
    cpu_set_t set;
    // A failed query counts as more than one processor.
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

// Each step can be undone, so different inputs give different results; 0 stays 0.
std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    return x;
}

void expect_helpers_give_what_one_thread_gives(const Bytes& bytes) {
    set_track_threads(1);
    const Converted alone = convert_bytes(bytes);
    set_track_threads(4);
    const Converted helped = convert_bytes(bytes);
    EXPECT_EQ(helped.status, alone.status);
    EXPECT_EQ(helped.console, alone.console);
    EXPECT_EQ(helped.output, alone.output);

    set_track_threads(1);
    fail_allocation_at(0);
    Loaded whole = load_bytes(bytes);
    const std::size_t requests = allocation_count();
    whole.module.reset();
    // With 200 requests counted, these are 1, 5, 40, 41, 100, 150, 199 and 200.
    for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{40}, std::size_t{41}, requests / 2,
                          requests * 3 / 4, requests - 1, requests}) {
        SCOPED_TRACE(n);
        set_track_threads(1);
        fail_allocation_at(n);
        Loaded one = load_bytes(bytes);
        set_track_threads(4);
        fail_allocation_at(n);
        Loaded many = load_bytes(bytes);
        fail_allocation_at(0);
        EXPECT_EQ(many.error, one.error);
        EXPECT_EQ(many.console, one.console);
        EXPECT_EQ(many.module == nullptr, one.module == nullptr);
    }
    set_track_threads(0);
}
