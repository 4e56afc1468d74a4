// A conversion inside the library: module bytes in, ORB bytes and the console text out,
// with nothing of the process touched, so several threads may convert at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "loader/byte_source.h"
#include "loader/messages.h"

namespace ruzizi {

class OrbTarget;

// The converter's first line.
extern const char* const CONVERTER_BANNER;

// Load, summary, deduplication, ORB image and sample data from the source to the
// target, the summary, the in-run messages and the error line ("Korvid Error: ...")
// among the messages: 1, or 0 with last_error set. The target is flushed.
[[nodiscard]] int convert_source(ByteSource& source, OrbTarget& target, bool untagged, const MessageSink& messages);

// The bytes of a module into the ORB bytes the command line writes for the same file
// (appended to orb), with what the command line prints for it appended to *console
// when given: the banner, the summary, the optimizer's lines, and the success lines
// or the error line. 1, or 0 with last_error set (ERR_UNKNOWN, ERR_SAMPLE, ...).
[[nodiscard]] int convert_bytes(std::span<const std::uint8_t> module, bool untagged, std::vector<std::uint8_t>& orb,
                                std::string* console);

}  // namespace ruzizi
