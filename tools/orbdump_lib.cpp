// orbdump: loads a module through the loader frame, as a player does, and prints its
// header, its sample table and its patterns as a tracker-style grid read back through
// the row-access functions. The text form is described in tools/orbdump.md; it holds
// nothing that the conversion changes, so a module and its ORB file give equal text.
#include "tools/orbdump_lib.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "loader/module.h"
#include "track/cell_text.h"
#include "track/track.h"

namespace ruzizi {

namespace {
constexpr const char* ORBDUMP_USAGE = "Usage: orbdump FILE [PATTERN]\n";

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

int dump_module(std::FILE* src, long pattern, std::FILE* out) {
    set_sample_loader(dump_count_sample);
    set_sample_unloader(dump_keep_nothing);
    dump_sample_bytes = 0;
    ModuleHandle module{load_module(src)};
    if (!module || !load_samples(module.get())) {
        std::fprintf(out, "Korvid Error: %s\n", module_error_text());
        return 1;
    }
    const Module& m = *module;
    if (pattern >= 0) {
        if (pattern >= m.pattern_count) {
            std::fprintf(out, "Pattern %ld does not exist (the module has %u)\n", pattern, m.pattern_count);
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

int run_orbdump(std::span<const char* const> args, std::FILE* out) {
    const long pattern = args.size() == 2 ? parse_pattern(args[1]) : -1;
    if (args.empty() || args.size() > 2 || (args.size() == 2 && pattern < 0)) {
        std::fputs(ORBDUMP_USAGE, out);
        return 1;
    }
    FileHandle src{std::fopen(args[0], "rb")};
    if (!src) {
        std::fprintf(out, "Could not open %s\n", args[0]);
        return 1;
    }
    // What the readers report while loading goes to standard error, so that the dump
    // holds the module alone.
    std::FILE* previous_console = console();
    set_console(stderr);
    int status = dump_module(src.get(), pattern, out);
    set_console(previous_console);
    // The hooks point into this file; leave the frame as it was found.
    set_sample_loader(nullptr);
    set_sample_unloader(nullptr);
    std::fflush(out);
    return status;
}

}  // namespace ruzizi
