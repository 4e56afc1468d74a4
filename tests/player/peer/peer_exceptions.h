// Songs whose ORB cannot carry what their timing needs, found from the source's bytes,
// so that the list of exceptions of the peer comparison can be checked against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ruzizi {

// Why the ORB converted from this source cannot keep its timing, or an empty string when
// it can: a 669 song whose played
// patterns ask for a speed other than the one the ORB gives every pattern, in the
// pattern's tempo entry or by the in-pattern tempo command; an S3M song whose played
// patterns hold a command the converter drops that changes timing (SBx with x > 0,
// SEx with x > 0, T at or below 32). The format comes from the file's extension.
std::string peer_timing_exception(const std::filesystem::path& source);

// The same for bytes already read; `extension` in any case, with its dot.
std::string peer_timing_exception(const std::vector<std::uint8_t>& bytes, const std::string& extension);

// One command of an S3M pattern: its pattern, row, command byte (1 = A .. 26 = Z) and info.
struct PeerS3mCommand {
    unsigned pattern, row, command, info;
};

// Calls `visit` with every command of the patterns that the order list plays, before its
// end marker, until `visit` returns true; returns whether it did.
bool peer_s3m_find_command(const std::vector<std::uint8_t>& bytes, const std::function<bool(const PeerS3mCommand&)>& visit);

}  // namespace ruzizi
