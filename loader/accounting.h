// Allocation accounting of the guarded heap, for tests: live blocks, requests, and the
// refusal of one chosen request.
#pragma once

#include <cstddef>

namespace ruzizi {

// Blocks handed out by the guarded heap and not yet freed, on all threads.
std::size_t live_blocks();
// Number of guarded allocation requests since the last reset, on all threads.
std::size_t allocation_count();
// Make the n-th guarded allocation request from now fail (1 = the next one); 0
// disarms. For tests that load on one thread.
void fail_allocation_at(std::size_t n);

}  // namespace ruzizi
