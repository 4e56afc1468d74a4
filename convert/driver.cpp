// The conversion run: load, summary, deduplication, ORB image, sample data, sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "convert/convert.h"
#include "convert/input_file.h"
#include "loader/reader_kit.h"

namespace ruzizi {

namespace {
int report_failure(std::FILE* out) {
    std::fprintf(out, "Korvid Error: %s\n", module_error_text());
    return 0;
}

// Stream buffers of the source and the target, one pair a run. The sample data pass
// through in 8000-byte chunks, and stdio's default of one 4096-byte block would cost
// two system calls or more for every chunk. The probes' seeks stay within the first
// block.
constexpr std::size_t STREAM_BUFFER_BYTES = 64 * 1024;
struct StreamBuffers {
    char source[STREAM_BUFFER_BYTES];
    char target[STREAM_BUFFER_BYTES];
};

long stream_length(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    return std::ftell(f);
}

// convert_streams, taking untagged MODs as `untagged` says.
int convert_open_streams(std::FILE* src, std::FILE* dst, std::FILE* out, std::uint64_t* written, bool untagged) {
    ByteSource source(src);
    OrbTarget target(dst);
    const int ok = convert_source(source, target, untagged, messages_to(out));
    if (written != nullptr) *written = target.written();
    return ok;
}
}  // namespace

int convert_streams(std::FILE* src, std::FILE* dst, std::FILE* out, std::uint64_t* written) {
    return convert_open_streams(src, dst, out, written, untagged_mod_allowed() != 0);
}

const char* const CONVERTER_USAGE = "Usage: RUZIZI <src.mod> <dst.orb>\n\n";

bool TargetSteps::open(OutputFile& target, const char* path) { return target.open(path); }
bool TargetSteps::commit(OutputFile& target) { return target.commit(); }

namespace {
std::atomic<bool> standard_output_closed{false};
TargetSteps own_steps;

// 1 when the module was converted and the target is in place, else 0 with the error
// printed; the target is then discarded by its owner.
// A module that cannot be read gets its error line on out, which names no file; where
// nothing else names it either, unread_src names it on err.
int convert_module(std::FILE* src, OutputFile& target, const char* dst_path, bool untagged, std::FILE* out,
                   std::FILE* err, ConversionSizes& sizes, const char* unread_src, TargetSteps& steps) {
    std::uint64_t out_bytes = 0;
    if (!convert_open_streams(src, target.stream(), out, &out_bytes, untagged)) {
        if (unread_src != nullptr) std::fprintf(err, "ruzizi: %s: %s\n", unread_src, module_error_text());
        return 0;
    }
    if (!steps.commit(target)) {
        target.report(err, dst_path);
        last_error = ERR_WRITE;
        return report_failure(out);
    }
    sizes = {stream_length(src), out_bytes};
    std::fputs("Module succesfully converted..\n", out);
    std::fprintf(out, "In/Out: %ld / %ld bytes\n", sizes.in_bytes, static_cast<long>(out_bytes));
    return 1;
}

// "-", or a path that names the very file standard output is open on (/dev/stdout,
// /dev/fd/1, or the file a shell redirect opened).
[[nodiscard]] bool names_standard_output(const char* path) {
    if (std::strcmp(path, "-") == 0) return true;
    struct stat target {}, standard {};
    return stat(path, &target) == 0 && fstat(STDOUT_FILENO, &standard) == 0 && same_file(target, standard);
}

// convert_file, naming the source on err when it cannot be read and name_unread is set.
int convert_one(const char* src_path, const char* dst_path, bool force, bool untagged, std::FILE* out, std::FILE* err,
                ConversionSizes* sizes, bool name_unread, TargetSteps* steps = nullptr) {
    // Declared before both streams, so they are closed before it is released. Left
    // uninitialised: stdio fills them, and zeroing 128 KiB would cost more than a small
    // conversion.
    const std::unique_ptr<StreamBuffers> buffers{new StreamBuffers};
    std::string unopened;
    FileHandle src = open_input(src_path, unopened);
    if (!src) {
        std::fprintf(err, "ruzizi: %s: %s\n", src_path, unopened.c_str());
        std::fprintf(out, "Could not open %s\n", src_path);
        return 1;
    }
    std::setvbuf(src.get(), buffers->source, _IOFBF, sizeof buffers->source);
    const bool to_standard_output = names_standard_output(dst_path);
    if (!to_standard_output && !force && holds_other_module(dst_path, src.get())) {
        std::fprintf(out, "Not replacing %s: it holds a module, not an ORB file (-f replaces it)\n", dst_path);
        return 1;
    }
    TargetSteps& take = steps != nullptr ? *steps : own_steps;
    OutputFile target;
    const bool opened = to_standard_output ? !standard_output_closed.load() && target.open_standard_output()
                                           : take.open(target, dst_path);
    if (!opened) {
        target.report(err, dst_path);
        std::fprintf(out, "Could not open %s\n", dst_path);
        return 1;
    }
    std::setvbuf(target.stream(), buffers->target, _IOFBF, sizeof buffers->target);
    ConversionSizes ignored;
    return convert_module(src.get(), target, dst_path, untagged, out, err, sizes != nullptr ? *sizes : ignored,
                          name_unread ? src_path : nullptr, take)
               ? 0
               : 1;
}
}  // namespace

void set_standard_output_closed(bool closed) { standard_output_closed.store(closed); }

// The batch's own line names the source.
int convert_file(const char* src_path, const char* dst_path, bool force, bool untagged, std::FILE* out, std::FILE* err,
                 ConversionSizes* sizes, TargetSteps* steps) {
    return convert_one(src_path, dst_path, force, untagged, out, err, sizes, false, steps);
}

int run_converter(std::span<const char* const> args, std::FILE* out) { return run_converter(args, out, stderr); }

int run_converter(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    const CommandLine line = parse_command_line(args);
    switch (line.command) {
    case Command::HELP:
        print_help(out);
        return 0;
    case Command::VERSION:
        std::fprintf(out, "ruzizi %s\n", ruzizi_version());
        return 0;
    case Command::BATCH:
        return run_batch(line, out, err);
    case Command::USAGE:
        std::fputs(CONVERTER_BANNER, out);
        std::fputs(CONVERTER_USAGE, out);
        return 255;
    case Command::CONVERT:
        break;
    }
    // With the ORB on standard output, the messages must not mix into it.
    std::FILE* messages = names_standard_output(line.operands[1]) ? err : out;
    std::fputs(CONVERTER_BANNER, messages);
    const bool untagged = line.untagged || untagged_mod_allowed() != 0;
    const int status = convert_one(line.operands[0], line.operands[1], line.force, untagged, messages, err, nullptr, true);
    std::fflush(messages);
    return status;
}

}  // namespace ruzizi
