// The programs' inputs: a file read where it lies, or a pipe read whole first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <ruzizi/ruzizi.h>

namespace ruzizi {

// The most a pipe, a FIFO or a terminal may hold for the programs.
inline constexpr std::uint64_t PIPED_INPUT_LIMIT = std::uint64_t{256} << 20;

// The module at path as a stream the readers can seek in. A regular file or a block
// device is read where it lies; anything else (a pipe, /dev/stdin on one, a FIFO, a
// socket, a character device) cannot go back, so its bytes, up to PIPED_INPUT_LIMIT,
// are read whole into a file in memory that then stands in for it. Null with the
// reason when that fails: the system's, "is a folder", or "the input is too large
// (more than 256 MiB)".
[[nodiscard]] FileHandle open_input(const char* path, std::string& reason);

}  // namespace ruzizi
