// The batch form of the converter: many sources into one folder.
#pragma once

#include <cstdio>

#include "convert/command_line.h"

namespace ruzizi {

// Every operand into the parsed output folder, one line each on out.
int run_batch(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace ruzizi
