// orbdump: loads a module through the loader frame, as a player does, and prints its
// header, its sample table and its patterns as a tracker-style grid read back through
// the row-access functions. The text form is described in tools/orbdump.md; it holds
// nothing that the conversion changes, so a module and its ORB file give equal text.
#include "tools/orbdump_lib.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "convert/input_file.h"
#include "loader/module.h"
#include "track/cell_text.h"
#include "track/track.h"

namespace ruzizi {

namespace {
constexpr const char* ORBDUMP_USAGE = "Usage: orbdump FILE [PATTERN]\n";
constexpr const char* ORBDUMP_HELP =
    "Usage: orbdump FILE [PATTERN]\n"
    "       orbdump -h | --help\n"
    "       orbdump -V | --version\n"
    "\n"
    "Prints a module (MOD, MTM, S3M, ULT, FAR, 669) or an ORB file as text: header,\n"
    "order list, sample table and every pattern as a grid, or with PATTERN (a number\n"
    "from 0) that pattern alone. A module and its ORB file give the same text.\n"
    "\n"
    "Exit status: 0 after a dump, 1 when FILE cannot be opened or read or has no such\n"
    "pattern (one line on standard error says why), 255 for wrong use.\n";
constexpr int EXIT_USAGE = 255;

constexpr std::size_t ORDERS_PER_LINE = 16;
constexpr std::size_t ORDER_LIST_ENTRIES = sizeof Module{}.positions;
constexpr std::size_t PANNING_ENTRIES = sizeof Module{}.panning;

// What the sample hook saw: the bytes of sample data the file holds for the module.
std::uint64_t dump_sample_bytes = 0;

std::int16_t dump_count_sample(std::FILE*, SampleInfo* sample) {
    dump_sample_bytes += std::uint64_t{sample->length} * ((sample->flags & SAMPLE_16BIT) != 0 ? 2 : 1);
    return 0;
}

void dump_keep_nothing(std::int16_t, SampleInfo*) {}

// Lines carry no trailing blanks, so cells padded to their width may end a line.
void put_line(std::FILE* out, std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    std::fputs(line.c_str(), out);
}

// Names may hold any byte but NUL; bytes that are not printable ASCII, and the
// backslash itself, are escaped so that every name stays on its line.
std::string escaped(const char* text) {
    std::string result;
    if (text == nullptr) return result;
    for (const char* p = text; *p != '\0'; ++p) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte == '\\') {
            result += "\\\\";
        } else if (byte >= 32 && byte < 127) {
            result += static_cast<char>(byte);
        } else {
            appendf(result, "\\x%02X", byte);
        }
    }
    return result;
}

// An ORB file stores an empty string as no string, so the two look alike here.
std::string shown(const char* text) { return text != nullptr && *text != '\0' ? escaped(text) : "(null)"; }

std::string flags_text(std::uint16_t flags) {
    std::string text;
    auto word = [&](const char* w) {
        if (!text.empty()) text += ' ';
        text += w;
    };
    if ((flags & SAMPLE_16BIT) != 0) word("16bit");
    if ((flags & SAMPLE_SIGNED) != 0) word("signed");
    if ((flags & SAMPLE_LOOP) != 0) word("loop");
    const auto other = static_cast<std::uint16_t>(flags & ~(SAMPLE_16BIT | SAMPLE_SIGNED | SAMPLE_LOOP));
    if (other != 0) {
        if (!text.empty()) text += ' ';
        appendf(text, "0x%04X", other);
    }
    return text.empty() ? "-" : text;
}

// Appends in place: building the cell as a temporary string and concatenating it
// makes g++'s link-time optimiser warn of an overflow that cannot happen.
void append_padded(std::string& line, const std::string& text, std::size_t width) {
    line += text;
    if (text.size() < width) line.append(width - text.size(), ' ');
}

void print_pattern(const Module& m, std::size_t pattern, std::FILE* out) {
    const unsigned rows = m.pattern_rows[pattern] + 1u;
    std::fprintf(out, "Pattern %zu: %u rows\n", pattern, rows);
    for (unsigned row = 0; row < rows; ++row) {
        std::string line;
        appendf(line, "%03u", row);
        std::vector<std::string> extra_lines;
        for (std::size_t c = 0; c < m.channel_count; ++c) {
            std::vector<std::string> extra;
            const std::string cell = cell_text(m, static_cast<unsigned>(pattern), row, static_cast<unsigned>(c), extra);
            if (!extra.empty()) {
                std::string more;
                appendf(more, "    + channel %zu:", c + 1);
                for (const std::string& item : extra) more += ' ' + item;
                extra_lines.push_back(more);
            }
            line += " | ";
            append_padded(line, cell, CELL_TEXT_WIDTH);
        }
        put_line(out, line);
        for (const std::string& more : extra_lines) put_line(out, more);
    }
    std::fputs("\n", out);
}

// Tracks that differ in their bytes; a null entry counts on its own. The converter
// keeps exactly these, so the number is the same before and after a conversion.
std::size_t distinct_tracks(const Module& m) {
    std::unordered_set<std::string_view> seen;
    std::size_t nulls = 0;
    for (std::size_t i = 0; i < m.track_count; ++i) {
        const std::uint8_t* track = m.tracks[i];
        if (track == nullptr) {
            ++nulls;
            continue;
        }
        seen.insert({reinterpret_cast<const char*>(track), track_length(track)});
    }
    return seen.size() + nulls;
}

void print_numbers(std::FILE* out, const char* label, const std::uint8_t* values, std::size_t count) {
    std::string line = label;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0 && i % ORDERS_PER_LINE == 0) {
            put_line(out, line);
            line = "           ";
        }
        appendf(line, " %u", values[i]);
    }
    put_line(out, line);
}

void print_header(const Module& m, std::FILE* out) {
    std::fprintf(out, "Title     : %s\nModType   : %s\nChannels  : %u\nPatterns  : %u\nSonglength: %u\n",
                 shown(m.title).c_str(), shown(m.mod_type).c_str(), m.channel_count, m.pattern_count, m.song_length);
    std::fprintf(out, "Tracks    : %zu distinct\nSamples   : %u\nSpeed     : %u\nTempo     : %u\n", distinct_tracks(m),
                 m.sample_count, m.initial_speed, m.initial_tempo);
    // The order list has 256 entries; a damaged file can claim a longer song.
    const std::size_t orders = std::min<std::size_t>(m.song_length, ORDER_LIST_ENTRIES);
    print_numbers(out, "Orders    :", m.positions, orders);
    if (orders < m.song_length) std::fprintf(out, "            (the order list ends after %zu entries)\n", orders);
    print_numbers(out, "Panning   :", m.panning, std::min<std::size_t>(m.channel_count, PANNING_ENTRIES));
    std::fprintf(out, "Sampledata: %llu bytes\n\n", static_cast<unsigned long long>(dump_sample_bytes));
}

void print_samples(const Module& m, std::FILE* out) {
    std::string line;
    appendf(line, "%5s %10s %10s %10s %5s %3s %-17s %s", "No", "Length", "LoopStart", "LoopEnd", "Rate", "Vol", "Flags",
            "Name");
    put_line(out, line);
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        const SampleInfo& s = m.samples[i];
        line.clear();
        appendf(line, "%5zu %10lu %10lu %10lu %5u %3u %-17s ", i + 1, static_cast<unsigned long>(s.length),
                static_cast<unsigned long>(s.loop_start), static_cast<unsigned long>(s.loop_end), s.base_rate, s.volume,
                flags_text(s.flags).c_str());
        line += escaped(s.name);
        put_line(out, line);
    }
    std::fputs("\n", out);
}

// A pattern number: decimal digits only, below 65536; -1 for anything else.
long parse_pattern(const char* text) {
    if (*text == '\0' || std::string_view(text).size() > 5) return -1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
    }
    long value = std::strtol(text, nullptr, 10);
    return value <= 65535 ? value : -1;
}

// The dump of one module to out; a failure is one line on err naming the file.
int dump_module(std::FILE* src, const char* path, long pattern, std::FILE* out, std::FILE* err) {
    set_sample_loader(dump_count_sample);
    set_sample_unloader(dump_keep_nothing);
    dump_sample_bytes = 0;
    ModuleHandle module{load_module(src)};
    if (!module || !load_samples(module.get())) {
        std::fprintf(err, "orbdump: %s: %s\n", path, module_error_text());
        return 1;
    }
    const Module& m = *module;
    if (pattern >= 0) {
        if (pattern >= m.pattern_count) {
            std::fprintf(err, "orbdump: %s: Pattern %ld does not exist (the module has %u)\n", path, pattern,
                         m.pattern_count);
            return 1;
        }
        print_pattern(m, static_cast<std::size_t>(pattern), out);
        return 0;
    }
    print_header(m, out);
    print_samples(m, out);
    for (std::size_t p = 0; p < m.pattern_count; ++p) print_pattern(m, p, out);
    return 0;
}
}  // namespace

int run_orbdump(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    // The options come before the operands; "--" ends them, and "-" is no option.
    std::size_t first = 0;
    for (; first < args.size(); ++first) {
        const std::string_view word = args[first];
        if (word.size() < 2 || word[0] != '-') break;
        if (word == "--") {
            ++first;
            break;
        }
        if (word == "-h" || word == "--help") {
            std::fputs(ORBDUMP_HELP, out);
            return 0;
        }
        if (word == "-V" || word == "--version") {
            std::fprintf(out, "orbdump %s\n", ruzizi_version());
            return 0;
        }
        std::fputs(ORBDUMP_USAGE, err);
        return EXIT_USAGE;
    }
    const std::span<const char* const> operands = args.subspan(first);
    const long pattern = operands.size() == 2 ? parse_pattern(operands[1]) : -1;
    if (operands.empty() || operands.size() > 2 || (operands.size() == 2 && pattern < 0)) {
        std::fputs(ORBDUMP_USAGE, err);
        return EXIT_USAGE;
    }
    const char* const path = operands[0];
    std::string unopened;
    FileHandle src = open_input(path, unopened);
    if (!src) {
        std::fprintf(err, "orbdump: %s: %s\n", path, unopened.c_str());
        return 1;
    }
    // What the readers report while loading goes to standard error, so that the dump
    // holds the module alone.
    std::FILE* previous_console = console();
    set_console(err);
    int status = dump_module(src.get(), path, pattern, out, err);
    set_console(previous_console);
    // The hooks point into this file; leave the frame as it was found.
    set_sample_loader(nullptr);
    set_sample_unloader(nullptr);
    // The dump is the result asked for: losing it is a failure.
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        if (status == 0) std::fprintf(err, "orbdump: standard output: %s\n", errno != 0 ? std::strerror(errno) : "write error");
        return 1;
    }
    return status;
}

}  // namespace ruzizi
