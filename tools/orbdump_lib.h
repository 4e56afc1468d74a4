// orbdump: a module or ORB file as text, for people and for tests.
#pragma once

#include <cstdio>
#include <span>

namespace ruzizi {

// Run orbdump on the arguments after the program name (FILE [PATTERN]), the dump and
// every message to out. Exit status: 0 on success, 1 for any failure (wrong
// arguments, a file that cannot be opened, a failed load, a pattern out of range).
int run_orbdump(std::span<const char* const> args, std::FILE* out);

}  // namespace ruzizi
