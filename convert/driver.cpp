// The conversion run: load, summary, deduplication, ORB image, sample data, sizes.
#include <memory>
#include <vector>

#include "convert/convert.h"

namespace ruzizi {

namespace {
const char* or_null(const char* text) { return text != nullptr ? text : "(null)"; }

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

// Load, summary, deduplication, image and sample data, with the scope of the
// conversion already set.
int convert_in_scope(std::FILE* src, std::FILE* out) {
    ModuleHandle module{load_module(src)};
    if (!module) return report_failure(out);
    Module& m = *module;
    std::fprintf(out, "Title     : %s\nModType   : %s\nChannels  : %d\nPatterns  : %d\nSonglength: %d\n",
                 or_null(m.title), or_null(m.mod_type), m.channel_count, m.pattern_count, m.song_length);
    std::vector<std::size_t> track_lengths;
    optimize_tracks(&m, track_lengths);
    write_module(m, track_lengths);
    if (!load_samples(&m)) return report_failure(out);
    return 1;
}
}  // namespace

int convert_streams(std::FILE* src, std::FILE* dst, std::FILE* out, std::uint64_t* written) {
    ConversionScope scope(out, dst);
    const int ok = convert_in_scope(src, out);
    if (written != nullptr) *written = target_bytes();
    return ok;
}

namespace {
// 1 when the module was converted and the target is in place, else 0 with the error
// printed; the target is then discarded by its owner.
int convert_module(std::FILE* src, OutputFile& target, std::FILE* out) {
    std::uint64_t out_bytes = 0;
    if (!convert_streams(src, target.stream(), out, &out_bytes)) return 0;
    if (!target.commit()) {
        last_error = ERR_WRITE;
        return report_failure(out);
    }
    std::fputs("Module succesfully converted..\n", out);
    std::fprintf(out, "In/Out: %ld / %ld bytes\n", stream_length(src), static_cast<long>(out_bytes));
    return 1;
}
}  // namespace

int run_converter(std::span<const char* const> args, std::FILE* out) {
    std::fputs("Zanzel's .MOD .MTM .S3M .ULT .FAR .669 to .ORB converter\n\n", out);
    if (args.size() != 2) {
        std::fputs("Usage: RUZIZI <src.mod> <dst.orb>\n\n", out);
        return 255;
    }
    // Declared before both streams, so they are closed before it is released. Left
    // uninitialised: stdio fills them, and zeroing 128 KiB would cost more than a small
    // conversion.
    const std::unique_ptr<StreamBuffers> buffers{new StreamBuffers};
    FileHandle src{std::fopen(args[0], "rb")};
    if (!src) {
        std::fprintf(out, "Could not open %s\n", args[0]);
        return 1;
    }
    std::setvbuf(src.get(), buffers->source, _IOFBF, sizeof buffers->source);
    OutputFile target;
    if (!target.open(args[1])) {
        std::fprintf(out, "Could not open %s\n", args[1]);
        return 1;
    }
    std::setvbuf(target.stream(), buffers->target, _IOFBF, sizeof buffers->target);
    int ok = convert_module(src.get(), target, out);
    std::fflush(out);
    return ok ? 0 : 1;
}

}  // namespace ruzizi
