// The conversion itself, on a byte source and an ORB target: what the command line
// runs for a file, and what a caller runs on bytes in memory.
#include "convert/convert_memory.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "convert/dedup.h"
#include "convert/writer.h"
#include "loader/load_context.h"
#include "loader/reader_kit.h"

namespace ruzizi {

const char* const CONVERTER_BANNER = "Zanzel's .MOD .MTM .S3M .ULT .FAR .669 to .ORB converter\n\n";

namespace {
const char* or_null(const char* text) { return text != nullptr ? text : "(null)"; }

// printf to the messages; a title or type of an ORB file may be 65535 bytes long.
[[gnu::format(printf, 2, 3)]] void put_format(const MessageSink& messages, const char* format, ...) {
    char line[256];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof line) {
        messages.put(line, static_cast<std::size_t>(n));
        return;
    }
    const std::unique_ptr<char[]> longer{new char[static_cast<std::size_t>(n) + 1]};
    va_start(args, format);
    std::vsnprintf(longer.get(), static_cast<std::size_t>(n) + 1, format, args);
    va_end(args);
    messages.put(longer.get(), static_cast<std::size_t>(n));
}

int report_failure(const MessageSink& messages) {
    put_format(messages, "Korvid Error: %s\n", module_error_text());
    return 0;
}

// The sample data are copied out of the source, so together they can never be more
// than it holds; records that claim more, or name one block many times, would
// otherwise make a small file grow into an output of any size. A source of no size
// (a pipe) is held to nothing here: the copy itself then comes up short.
[[nodiscard]] bool samples_fit_source(const Module& m, ByteSource& source) {
    const std::uint64_t size = source.size();
    if (size == UINT64_MAX) return true;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < m.sample_count && m.samples != nullptr; ++i) total += sample_data_bytes(m.samples[i]);
    return total <= size;
}

// The sample data go straight to the target, so the module holds no handles to give back.
struct ConvertedFree {
    void operator()(Module* m) const noexcept { free_module_with(m, SampleSink{}); }
};

int convert_loaded(Module& m, ByteSource& source, OrbTarget& target, const MessageSink& messages) {
    if (!samples_fit_source(m, source)) {
        last_error = ERR_SAMPLE;
        return report_failure(messages);
    }
    put_format(messages, "Title     : %s\nModType   : %s\nChannels  : %d\nPatterns  : %d\nSonglength: %d\n",
               or_null(m.title), or_null(m.mod_type), m.channel_count, m.pattern_count, m.song_length);
    std::vector<std::size_t> track_lengths;
    optimize_tracks(&m, track_lengths, messages);
    write_module(target, m, messages, track_lengths);
    if (!copy_samples(m, source, target)) return report_failure(messages);
    return 1;
}
}  // namespace

int convert_source(ByteSource& source, OrbTarget& target, bool untagged, const MessageSink& messages) {
    LoadOptions options;
    options.untagged = untagged;
    options.messages = messages;
    const std::unique_ptr<Module, ConvertedFree> module{load_module_from(source, options)};
    const int ok = module ? convert_loaded(*module, source, target, messages) : report_failure(messages);
    target.flush();
    return ok;
}

int convert_bytes(std::span<const std::uint8_t> module, bool untagged, std::vector<std::uint8_t>& orb,
                  std::string* console) {
    std::string ignored;
    std::string& text = console != nullptr ? *console : ignored;
    const MessageSink messages = messages_to(text);
    messages.put(CONVERTER_BANNER);
    ByteSource source(module.data(), module.size());
    const std::size_t orb_before = orb.size();
    OrbTarget target(orb);
    if (!convert_source(source, target, untagged, messages)) {
        const ErrorCode why = last_error;
        orb.resize(orb_before);  // a failed conversion gives no bytes
        last_error = why;
        return 0;
    }
    put_format(messages, "Module succesfully converted..\nIn/Out: %ld / %ld bytes\n", static_cast<long>(module.size()),
               static_cast<long>(target.written()));
    return 1;
}

}  // namespace ruzizi
