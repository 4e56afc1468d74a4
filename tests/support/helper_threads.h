// A conversion through helper threads held to the same conversion on one thread.
#pragma once

#include <cstdint>

#include "tests/support/support.h"

// Whether this process may run on one processor only (taskset -c 0, a container of
// one): no helper threads start there, so the tests of them skip.
[[nodiscard]] bool one_processor();

// Some bits of a fixed sequence, for events that differ from cell to cell.
std::uint32_t mix(std::uint32_t x);

// Converts the bytes with one thread and with helpers and expects the same exit
// status, console text and output; then loads them with each of a few guarded
// requests refused (the first ones, the first and last tracks' and some between) and
// expects the same error, console text and outcome.
void expect_helpers_give_what_one_thread_gives(const Bytes& bytes);
