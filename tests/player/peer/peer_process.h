// Another program run from the peer comparison or its benchmark, with its output in files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ruzizi {

inline constexpr int PEER_NOT_STARTED = -1;
inline constexpr int PEER_TIMED_OUT = -2;

// Runs args[0] (a path, not looked up) with standard output and error written to the
// files. Returns its exit status, 128 + the signal that ended it, PEER_NOT_STARTED, or
// PEER_TIMED_OUT after killing it once it has run longer than `timeout`.
int peer_run(const std::vector<std::string>& args, const std::filesystem::path& out, const std::filesystem::path& err,
             std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace ruzizi
