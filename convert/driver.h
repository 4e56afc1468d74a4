// The conversion run of the command line: one file into one target, and the converter
// as a whole on its arguments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "convert/command_line.h"
#include "convert/convert_memory.h"

namespace ruzizi {

// The conversion run on open streams: load, summary, deduplication, ORB image and
// sample data written to dst, messages to out. 1, or 0 with the error line printed;
// `written`, when given, receives the bytes written to dst. Write errors on dst are
// the caller's to detect.
[[nodiscard]] int convert_streams(std::FILE* src, std::FILE* dst, std::FILE* out, std::uint64_t* written = nullptr);

// The answer to every wrong use (after the banner).
extern const char* const CONVERTER_USAGE;

class OutputFile;
// How a run opens its target and puts it in place: OutputFile's own calls, or a
// caller's steps around them (the batch takes both under its own lock, to know whose
// file each name leads to).
class TargetSteps {
public:
    virtual ~TargetSteps() = default;
    [[nodiscard]] virtual bool open(OutputFile& target, const char* path);
    [[nodiscard]] virtual bool commit(OutputFile& target);
};

// Sizes of a conversion that succeeded, as its In/Out line gives them.
struct ConversionSizes {
    long in_bytes = 0;
    std::uint64_t out_bytes = 0;
};

// One file into one target, printing what the two-operand form prints after its
// banner to out, and the system's reason for a failed open, write or rename to err.
// A target that holds a module is refused unless force is set or it is the source
// itself; an untagged 15-sample MOD is read only with `untagged`. 0 on success, else 1.
int convert_file(const char* src_path, const char* dst_path, bool force, bool untagged, std::FILE* out, std::FILE* err,
                 ConversionSizes* sizes = nullptr, TargetSteps* steps = nullptr);

// Whether the process found standard output closed at start (set by main); a "-"
// target then fails rather than writing into what took its place.
void set_standard_output_closed(bool closed);

// Run the converter on the arguments after the program name, messages to out and the
// reasons of system errors to err (standard error when not given). Exit status: 255
// for wrong use, 1 for a failed run, 0 on success.
int run_converter(std::span<const char* const> args, std::FILE* out);
int run_converter(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace ruzizi
