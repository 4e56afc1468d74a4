// The converter's options and its help text.
#pragma once

#include <cstdio>
#include <span>

namespace ruzizi {

enum class Command { CONVERT, BATCH, HELP, VERSION, USAGE };

struct CommandLine {
    Command command = Command::USAGE;
    bool force = false;     // replace a target that holds a module
    bool untagged = false;  // accept untagged 15-sample MODs
    bool quiet = false;     // batch: failures and the last line only
    bool recursive = false; // batch: walk folders
    unsigned jobs = 0;      // batch: conversions at once, 0 = the processors available
    const char* out_dir = nullptr;
    std::span<const char* const> operands;
};

// Options first, up to the first operand or "--"; USAGE for anything it cannot take.
[[nodiscard]] CommandLine parse_command_line(std::span<const char* const> args);
void print_help(std::FILE* out);

}  // namespace ruzizi
