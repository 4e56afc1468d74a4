// The converter's options and its help text.
#include <charconv>
#include <cstring>
#include <string_view>

#include "convert/command_line.h"
#include "convert/convert_memory.h"

namespace ruzizi {

namespace {
// More conversions at once than this gain nothing and only cost descriptors.
constexpr unsigned MAX_JOBS = 256;

// Gives a result only when the whole text is one decimal number of 1 or more; jobs is left as it
// was otherwise. "1000" is accepted and lowered to 256, but a number too large for unsigned makes
// from_chars fail and is refused, not lowered.
[[nodiscard]] bool parse_jobs(std::string_view text, unsigned& jobs) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit, so without the end check
    // "8x" would pass as 8. 0 is refused because in CommandLine::jobs it stands for the processors
    // available.
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return false;
    jobs = value < MAX_JOBS ? value : MAX_JOBS;
    return true;
}

// One row serves both spellings of an option: the member pointer lets long_option and
// short_options set the same field without a case for each flag.
struct Flag {
    char short_name;
    const char* long_name;
    bool CommandLine::*field;
};
constexpr Flag flags[] = {
    {'f', "force", &CommandLine::force},         {'u', "untagged", &CommandLine::untagged},
    {'q', "quiet", &CommandLine::quiet},         {'r', "recursive", &CommandLine::recursive},
};
static_assert(sizeof flags / sizeof flags[0] == 4);

// The options that take a value: the output folder and the number of jobs.
[[nodiscard]] bool take_value(char option, std::string_view value, CommandLine& line) {
    if (option == 'o') {
        if (value.empty()) return false;
        // Kept as a pointer, not copied, so the arguments must outlive the CommandLine. It is a
        // proper C string because value always runs to the end of its argument; a view cut off
        // earlier would bring the rest of the word along.
        line.out_dir = value.data();
        return true;
    }
    return parse_jobs(value, line.jobs);
}

// next is the index of the first argument not yet consumed. options() and value_of() both advance
// it, and where it stops the operands begin.
struct Parser {
    std::span<const char* const> args;
    std::size_t next = 0;
    CommandLine line;
    bool help = false, version = false, jobs_given = false;

    // The value of an option: the rest of its word, or else the next argument.
    [[nodiscard]] bool value_of(char option, std::string_view rest) {
        if (option == 'j') jobs_given = true;
        if (!rest.empty()) return take_value(option, rest, line);
        if (next >= args.size()) return false;
        // The next argument is taken whatever it looks like: "-o -f" names a folder "-f" and does
        // not set force.
        return take_value(option, args[next++], line);
    }

    [[nodiscard]] bool long_option(std::string_view name) {
        const std::size_t equals = name.find('=');
        const std::string_view key = name.substr(0, equals);
        const std::string_view inline_value = equals == std::string_view::npos ? "" : name.substr(equals + 1);
        // "--output=" has to fail here: value_of takes an empty rest to mean that the value is in
        // the next argument, and would swallow an operand.
        if (equals != std::string_view::npos && inline_value.empty()) return false;
        if (key == "output" || key == "jobs") return value_of(key == "output" ? 'o' : 'j', inline_value);
        if (equals != std::string_view::npos) return false;
        if (key == "help") return help = true;
        if (key == "version") return version = true;
        for (const Flag& f : flags) {
            if (key == f.long_name) return line.*f.field = true;
        }
        return false;
    }

    // A cluster of short options ("-fu"); one that takes a value ends it.
    [[nodiscard]] bool short_options(std::string_view cluster) {
        // In "-fuj4", f and u set their flags and j takes "4"; in "-of" the f is the folder's
        // name, not a flag.
        for (std::size_t i = 0; i < cluster.size(); ++i) {
            const char c = cluster[i];
            if (c == 'o' || c == 'j') return value_of(c, cluster.substr(i + 1));
            if (c == 'h') {
                help = true;
                continue;
            }
            if (c == 'V') {
                version = true;
                continue;
            }
            bool known = false;
            for (const Flag& f : flags) {
                if (c == f.short_name) known = line.*f.field = true;
            }
            if (!known) return false;
        }
        return true;
    }

    [[nodiscard]] bool options() {
        while (next < args.size()) {
            const std::string_view word = args[next];
            if (word.size() < 2 || word[0] != '-') break;  // an operand, "-" among them
            // Step past the word before handling it, so that value_of finds the following argument
            // at next.
            ++next;
            if (word == "--") break;
            const bool ok = word[1] == '-' ? long_option(word.substr(2)) : short_options(word.substr(1));
            if (!ok) return false;
        }
        return true;
    }
};
}  // namespace

CommandLine parse_command_line(std::span<const char* const> args) {
    Parser p{args, 0, {}};
    // One bad option discards everything parsed before it, so "-h -x" gives USAGE, not HELP.
    if (!p.options()) return {};
    CommandLine line = p.line;
    line.operands = args.subspan(p.next);
    if (p.help) {
        line.command = Command::HELP;
    } else if (p.version) {
        line.command = Command::VERSION;
    } else if (line.out_dir != nullptr) {
        line.command = line.operands.empty() ? Command::USAGE : Command::BATCH;
    } else {
        // These options act only with -o, so without it they are refused, not ignored. CONVERT
        // guarantees exactly two operands, which run_converter indexes unchecked.
        const bool batch_only = line.quiet || line.recursive || p.jobs_given;
        line.command = batch_only || line.operands.size() != 2 ? Command::USAGE : Command::CONVERT;
    }
    return line;
}

// The option list is written by hand, not built from flags, so a new row there needs its line here
// too.
void print_help(std::FILE* out) {
    std::fputs(CONVERTER_BANNER, out);
    std::fputs(
        "Usage: ruzizi [-f] [-u] SRC DST\n"
        "       ruzizi [-f] [-u] [-q] [-r] [-j N] -o DIR SRC...\n"
        "       ruzizi -h | --help\n"
        "       ruzizi -V | --version\n"
        "\n"
        "Converts MOD, MTM, S3M, ULT, FAR and 669 modules (and ORB files) into ORB files.\n"
        "SRC DST converts one module; a DST of - writes the ORB to standard output and the\n"
        "messages to standard error. -o DIR converts every SRC into DIR/NAME.orb, one line\n"
        "for each, NAME being the file name without its extension (or without a format\n"
        "prefix such as mod.).\n"
        "\n"
        "Options:\n"
        "  -f, --force        replace a DST that holds a module\n"
        "  -u, --untagged     accept untagged 15-sample MODs\n"
        "  -o, --output DIR   convert every SRC into the folder DIR (created when missing)\n"
        "  -r, --recursive    with -o: walk SRC folders, recreating their subfolders in DIR\n"
        "  -j, --jobs N       with -o: N conversions at once (default: the processors)\n"
        "  -q, --quiet        with -o: print only the failures and the last line\n"
        "  -h, --help         print this help\n"
        "  -V, --version      print the version\n"
        "  --                 end of the options; operands may then begin with -\n"
        "\n"
        "Exit status: 0 when everything was converted, 1 when a conversion failed, 255 for\n"
        "wrong use.\n",
        out);
}

}  // namespace ruzizi
