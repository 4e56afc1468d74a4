// orbdump: a module or ORB file as text, for people and for tests.
#pragma once

#include <cstdio>
#include <span>

namespace ruzizi {

// Run orbdump on the arguments after the program name (FILE [PATTERN], or --help,
// --version), the dump, the help and the version to out, every failure as one line to
// err. Exit status: 0 on success, 1 for a file that cannot be opened, a failed load or
// a pattern out of range, 255 for wrong use.
int run_orbdump(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace ruzizi
