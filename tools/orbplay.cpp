// orbplay: play modules and ORB files to the sound device, or render them into WAV files.
//
//     orbplay [options] FILE...          play, one file after another
//     orbplay [options] IN OUT.wav       render into a file (.wav, .raw or - for standard output)
//     orbplay [options] -o DIR IN...     render one WAV file a source into DIR
//     orbplay --info [-u] IN
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ruzizi/player.h>

#include "convert/input_file.h"
#include "convert/output_file.h"
#include "convert/targets.h"
#include "loader/bytes.h"
#include "readers/readers.h"
#include "tools/orbplay.h"

#ifndef RUZIZI_VERSION_STRING
// Fallback for a build that defines no version, so that --version still compiles and prints
// something.
#define RUZIZI_VERSION_STRING "0.0.0"
#endif

namespace ruzizi {
namespace {

namespace fs = std::filesystem;

// The RIFF and WAVE tags with their size take 12 bytes, the format chunk 24 and the data chunk's
// tag and size 8, which makes 44.
constexpr std::uint64_t WAV_HEADER_BYTES = 44;
constexpr std::uint64_t WAV_MAX_BYTES = 0xFFFFFFFFull;  // the RIFF size fields are 32 bits
// Frames rendered and written per turn; in stereo a full block is 8192 samples or 16384 bytes.
constexpr std::size_t BLOCK_FRAMES = 4096;
// Applies to files when --seconds is not given, so a render stays finite: at 44100 Hz it allows
// 158760000 frames.
constexpr double DEFAULT_FILE_SECONDS = 3600;

// Goes to standard output for --help and to standard error through usage(). The ranges are plain
// text here and again in the messages of parse(), so a changed limit has to be edited in each
// place.
const char usage_text[] =
    "Usage: orbplay [options] FILE...\n"
    "       orbplay [options] [-f] IN OUT.wav|OUT.raw|-\n"
    "       orbplay [options] [-f] -o DIR IN...\n"
    "       orbplay --info [-u] IN\n"
    "Plays modules (ORB, MOD, S3M, MTM, ULT, FAR, 669) to the sound device, one after\n"
    "another, or renders one into a 16-bit PCM WAV file (.raw: the frames alone, '-': the\n"
    "WAV on standard output), or each into a WAV file in DIR.\n"
    "  --rate HZ              output rate, 8000 to 192000 (44100)\n"
    "  --mono                 one channel instead of two\n"
    "  --interpolation none|linear   how samples are resampled (linear)\n"
    "  --separation PERCENT   stereo separation, 0 to 100 (100)\n"
    "  --gain DB              gain, -96 to 24 (0: leaves headroom)\n"
    "  --loops N|forever      passes through the song, 1 to 10000 (1)\n"
    "  --fade SECONDS         fade-out after the last pass, 0 to 3600 (0)\n"
    "  --start SECONDS        where to start in the song, 0 or more (0)\n"
    "  --mute LIST            channels to mute, from 1: 1,3-4\n"
    "  --seconds S            longest output, above 0 (files: 3600; playing: none)\n"
    "  -u                     also accept untagged 15-sample MODs\n"
    "  -f                     replace a target that holds a module\n"
    "  -o DIR                 render each IN into DIR/NAME.wav\n"
    "  --device NAME          play on this output; --list-devices names them\n"
    "  --info                 print the song's duration and rows played, without rendering\n"
    "  --help, --version\n"
    "Keys while playing: space pause, left/right seek 10 s, up/down or [/] order,\n"
    "n/p next/previous file, l loop, 1-9 and 0 mute channels 1-10, +/- gain, q quit.\n";

int usage() {
    std::fputs(usage_text, stderr);
    return EXIT_USAGE;
}

// Names the option and its range, then prints the whole usage text. The returned status is what
// parse() hands on with Parsed::REPORTED.
int out_of_range(const char* option, const char* range) {
    std::fprintf(stderr, "orbplay: %s takes %s\n", option, range);
    return usage();
}

// Accepts a number only when strtod uses up the whole text, so "10x" fails. A null text also
// fails, which lets parse() pass on a missing value unchecked. On failure value keeps what it
// held.
bool parse_number(const char* text, double low, double high, double& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so a leftover error would
    // reject a good number.
    errno = 0;
    const double v = std::strtod(text, &end);
    // The range test is written as a negation so that "nan", which strtod accepts, fails it: every
    // comparison with NaN is false.
    if (errno != 0 || *end != '\0' || !(v >= low && v <= high)) return false;
    value = v;
    return true;
}

// Goes through parse_number and then compares the value with its own integer cast: 2.5 becomes 2
// and is refused, while "4e4" passes as 40000. The bounds must lie within 32 unsigned bits, since
// casting a larger double is undefined.
bool parse_whole(const char* text, double low, double high, std::uint32_t& value) {
    double v = 0;
    if (!parse_number(text, low, high, v) || v != static_cast<double>(static_cast<std::uint32_t>(v))) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Channel numbers from 1, separated by commas, each a number or a range "a-b".
bool parse_channels(const char* text, std::uint32_t& mask) {
    if (text == nullptr || *text == '\0') return false;
    std::string_view rest(text);
    // Starting from zero makes a repeated --mute replace the earlier list instead of adding to it.
    // For "1,3-4" the turns set bit 0, then bits 2 and 3, which gives 0xD.
    mask = 0;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        const std::size_t dash = item.find('-');
        std::uint32_t first = 0, last = 0;
        if (!parse_whole(item.substr(0, dash).c_str(), 1, 32, first)) return false;
        last = first;
        // A range without an end, such as "3-", passes an empty string here and is refused; "-3"
        // fails the same way on its empty first number.
        if (dash != std::string::npos && !parse_whole(item.substr(dash + 1).c_str(), 1, 32, last)) return false;
        if (last < first) return false;
        // Channel 1 is bit 0 and channel 32 is bit 31, so the limit of 32 above also keeps the
        // shift within the mask's width.
        for (std::uint32_t c = first; c <= last; ++c) mask |= 1u << (c - 1);
        // A trailing comma does not end the list: "1," leaves an empty item for the next turn,
        // where parse_whole refuses it.
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
    // The length test has to come first, because stepping back from the end by more than the text
    // holds would leave its bounds.
    return text.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()), [](char a, char b) {
               // tolower is undefined for negative values other than EOF, and a plain char may be
               // negative for bytes above 127, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool is_raw_target(std::string_view path) { return ends_with_ignoring_case(path, ".raw"); }
// "-" counts as a file target but not as a raw one, so standard output gets a WAV header.
bool is_file_target(std::string_view path) {
    return path == "-" || ends_with_ignoring_case(path, ".wav") || is_raw_target(path);
}

// What run() does after parsing: RUN goes on, DONE exits with 0, USAGE prints the usage text, and
// REPORTED returns the status already stored, since the message is out.
enum class Parsed { RUN, DONE, USAGE, REPORTED };

// Options may stand anywhere among the operands; "--" ends them.
Parsed parse(int argc, char** argv, Options& o, int& status) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Only a look ahead: the index moves past the value at the end of the loop, and only for
        // options that take one. That is why "--gain -6" works, as "-6" is never examined as an
        // option itself.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // A lone "-" names standard output, so it is an operand even before "--"; an empty
        // argument is one too, and the test for it guards a[0].
        if (options_done || a == "-" || a.empty() || a[0] != '-') {
            o.operands.push_back(argv[i]);
            continue;
        }
        auto bad = [&](const char* range) {
            status = out_of_range(a.c_str(), range);
            return Parsed::REPORTED;
        };
        bool takes_value = true;
        if (a == "--") {
            options_done = true;
            takes_value = false;
        } else if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            return Parsed::DONE;
        } else if (a == "--version") {
            std::printf("orbplay %s\n", RUZIZI_VERSION_STRING);
            return Parsed::DONE;
        } else if (a == "--rate") {
            if (!parse_whole(value, PLAYER_MIN_RATE, PLAYER_MAX_RATE, o.config.rate)) return bad("8000 to 192000");
            o.rate_given = true;
        } else if (a == "--loops") {
            if (value != nullptr && std::strcmp(value, "forever") == 0) {
                o.forever = true;
            } else if (!parse_whole(value, 1, PLAYER_MAX_LOOPS, o.config.loops)) {
                return bad("1 to 10000 or forever");
            }
        } else if (a == "--seconds") {
            // The lower bound keeps zero out, because run() and render_file() read zero seconds as
            // no limit given.
            if (!parse_number(value, 1e-3, 1e9, o.seconds)) return bad("above 0 to 1000000000");
        } else if (a == "--fade") {
            if (!parse_number(value, 0, 3600, o.config.fade_seconds)) return bad("0 to 3600");
        } else if (a == "--start") {
            if (!parse_number(value, 0, 1e9, o.start_seconds)) return bad("0 to 1000000000");
        } else if (a == "--gain") {
            if (!parse_number(value, PLAYER_MIN_GAIN_DB, PLAYER_MAX_GAIN_DB, o.gain_db)) return bad("-96 to 24");
        } else if (a == "--separation") {
            std::uint32_t percent = 0;
            if (!parse_whole(value, 0, 100, percent)) return bad("0 to 100");
            o.config.separation = static_cast<std::uint8_t>(percent);
        } else if (a == "--interpolation") {
            if (value != nullptr && std::strcmp(value, "none") == 0) {
                o.config.interpolation = Interpolation::NONE;
            } else if (value != nullptr && std::strcmp(value, "linear") == 0) {
                o.config.interpolation = Interpolation::LINEAR;
            } else {
                return bad("none or linear");
            }
        } else if (a == "--mute") {
            if (!parse_channels(value, o.muted)) return bad("channel numbers 1 to 32, as 1,3-4");
        } else if (a == "--device") {
            if (value == nullptr) return Parsed::USAGE;
            o.device = value;
        } else if (a == "-o") {
            if (value == nullptr) return Parsed::USAGE;
            // Keeps the pointer into argv, which stays valid for the whole run; null means that -o
            // was not given.
            o.out_dir = value;
        } else {
            takes_value = false;
            if (a == "--mono") {
                o.config.stereo = false;
            } else if (a == "-u") {
                o.untagged = true;
            } else if (a == "-f") {
                o.force = true;
            } else if (a == "--info") {
                o.info = true;
            } else if (a == "--list-devices") {
                o.list_devices = true;
            } else {
                return Parsed::USAGE;
            }
        }
        if (takes_value) ++i;
    }
    // The operand counts are checked after the loop, so options may follow the operands.
    // --list-devices is tested first and wins when --info is given as well.
    if (o.list_devices) return o.operands.empty() ? Parsed::RUN : Parsed::USAGE;
    if (o.info) return o.operands.size() == 1 && o.out_dir == nullptr ? Parsed::RUN : Parsed::USAGE;
    return o.operands.empty() ? Parsed::USAGE : Parsed::RUN;
}

// The render's length is capped so that the file fits the 32-bit RIFF sizes, so every
// field below holds its value whole.
void wav_header(std::uint8_t (&h)[WAV_HEADER_BYTES], const PlayerConfig& c, std::uint64_t data_bytes) {
    const std::uint16_t channels = c.stereo ? 2 : 1;
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own tag and size field, 8 bytes, so it is the other 36 header
    // bytes plus the data.
    put_le32(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);  // PCM
    put_le16(h + 22, channels);
    put_le32(h + 24, c.rate);
    // Bytes per second: at 44100 Hz in stereo, 44100 * 2 * 2 = 176400. The field after it is the
    // size of one frame, 4 bytes in stereo and 2 in mono.
    put_le32(h + 28, c.rate * channels * 2u);
    put_le16(h + 32, static_cast<std::uint16_t>(channels * 2));
    put_le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_le32(h + 40, static_cast<std::uint32_t>(data_bytes));
}

// Returns 1, the exit status of a failed file, so that callers can report and return in one
// statement.
int fail_with(const char* file, const char* reason) {
    std::fprintf(stderr, "orbplay: %s: %s\n", file, reason);
    return 1;
}

// The carriage return redraws the bar over the last one. With 1000 of 4000 frames done, 10 of the
// 40 places are filled and 25% is shown; a total of zero shows a full bar and avoids the division.
void progress(std::uint64_t done, std::uint64_t total) {
    const unsigned width = 40;
    const unsigned filled = total == 0 ? width : static_cast<unsigned>(done * width / total);
    char bar[width + 1];
    for (unsigned i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    std::fprintf(stderr, "\r[%s] %3u%%", bar, total == 0 ? 100u : static_cast<unsigned>(done * 100 / total));
}

// Nonzero means success here and in render_file, the reverse of the exit statuses that write_one
// and fail_with return.
int write_all(const std::uint8_t* bytes, std::size_t n, std::FILE* f) { return std::fwrite(bytes, 1, n, f) == n; }

// WAV data, or with `raw` the frames alone.
int render_file(const Module& module, const Options& o, bool raw, std::FILE* out) {
    // Works in two stages: it settles the number of frames, because the WAV header goes out first
    // and is not rewritten, then renders block by block up to that number. Returns 0 on any
    // failure, when part of the output may already be written.
    const PlayerConfig config = player_config_of(o);
    const unsigned width = config.stereo ? 2 : 1;
    const std::uint64_t frame_bytes = 2u * width;
    const double seconds = o.seconds > 0 ? o.seconds : DEFAULT_FILE_SECONDS;
    std::uint64_t cap = static_cast<std::uint64_t>(seconds * config.rate);
    // Keeps the header's sizes within 32 bits: in stereo (4294967295 - 44) / 4 gives 1073741812
    // frames, about 6 hours 45 minutes at 44100 Hz. Raw output has no size fields and so no such
    // limit.
    if (!raw) cap = std::min<std::uint64_t>(cap, (WAV_MAX_BYTES - WAV_HEADER_BYTES) / frame_bytes);
    std::unique_ptr<Player> player = open_configured_player(module, config, o);
    if (!player) return 0;
    // A start past the beginning leaves less to play than a whole render counts; the
    // player itself says where it ends then, and a WAV header needs the count first.
    std::uint64_t frames = cap;
    // With a later start, raw output keeps the cap as its count, and the loop below shortens it
    // once the player runs dry.
    if (o.start_seconds == 0) frames = render_length_of(module, config, cap);
    std::vector<std::int16_t> block(BLOCK_FRAMES * width);
    std::vector<std::uint8_t> bytes(BLOCK_FRAMES * frame_bytes);
    if (!raw && o.start_seconds > 0) {
        // Counted by rendering, once, on a player of its own.
        std::unique_ptr<Player> counter = open_configured_player(module, config, o);
        // The counting player must be set up exactly like the one that renders, or the header
        // would state a different length. It uses the block buffer as scratch space, which is free
        // until the real rendering starts.
        if (!counter) return 0;
        std::uint64_t counted = 0;
        while (counted < cap) {
            const std::size_t got = counter->render(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, cap - counted)));
            // A render of zero frames marks the end of the song; without this test the count would
            // stay below the cap forever.
            if (got == 0) break;
            counted += got;
        }
        frames = counted;
    }
    if (!raw) {
        std::uint8_t header[WAV_HEADER_BYTES];
        wav_header(header, config, frames * frame_bytes);
        if (!write_all(header, sizeof header, out)) return 0;
    }
    const bool show = isatty(fileno(stderr)) != 0;
    std::uint64_t done = 0;
    // 101 matches no real percentage, so the first block always draws the bar; after that it is
    // redrawn only when the percentage changes.
    unsigned shown = 101;
    while (done < frames) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - done));
        const std::size_t got = player->render(block.data(), want);
        // Raw output has no stated length to fill, so a short block moves the end to the frames
        // really obtained and the loop stops after writing them.
        if (raw && got < want) frames = done + got;
        // The length was counted beforehand; should the player end sooner, silence keeps the header true.
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(got * width), block.begin() + static_cast<std::ptrdiff_t>(want * width), 0);
        const std::size_t keep = raw ? got : want;
        // put_le16 lays the samples out in the byte order WAV needs whatever the host's order is;
        // the cast to unsigned keeps the bits of negative samples.
        for (std::size_t i = 0; i < keep * width; ++i) put_le16(&bytes[2 * i], static_cast<std::uint16_t>(block[i]));
        if (!write_all(bytes.data(), keep * frame_bytes, out)) return 0;
        done += keep;
        // The count can be zero here, when a raw render gets nothing in its first block and the
        // line above set it so.
        const unsigned percent = frames == 0 ? 100u : static_cast<unsigned>(done * 100 / frames);
        if (show && percent != shown) {
            progress(done, frames);
            shown = percent;
        }
    }
    if (show) std::fputc('\n', stderr);
    return 1;
}

void print_info(const Module& module) {
    const SongLength length = song_length_of(module);
    if (length.bounded) {
        // The walk stopped at its bound, a day of song or SONG_ROW_LIMIT rows: the pass is longer.
        const auto whole = static_cast<std::uint64_t>(length.seconds);
        std::printf("Duration: more than %llu:%02llu:%02llu\n", static_cast<unsigned long long>(whole / 3600),
                    static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
        std::printf("Rows: more than %llu\n", static_cast<unsigned long long>(length.rows));
        return;
    }
    // Rounds to whole milliseconds once and derives every field from that, so both forms agree:
    // 83.4567 s becomes 83457 ms and prints as 1:23.457 (83.457 s).
    const auto ms = static_cast<std::uint64_t>(length.seconds * 1000 + 0.5);
    std::printf("Duration: %llu:%02llu.%03llu (%llu.%03llu s)\n", static_cast<unsigned long long>(ms / 60000),
                static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000),
                static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000));
    std::printf("Rows: %llu\n", static_cast<unsigned long long>(length.rows));
}

// One source into one target; `standard_output_closed` refuses a "-" target whose
// descriptor was closed at the start and now holds /dev/null.
int write_one(const char* in_path, const char* out_path, const Options& o, bool standard_output_closed) {
    // The song stays open through the whole function, since the checks below compare its open file
    // with the target. Every check comes before the output is opened, so a refused target is left
    // as it was.
    Song song = load_song(in_path, o.untagged);
    if (!song.module || !start_fits(*song.module, o, in_path)) return 1;
    const bool to_standard_output = std::strcmp(out_path, "-") == 0;
    if (!to_standard_output) {
        struct stat in_stat {}, out_stat {};
        // Compares the files' stat records and not the path texts, so two spellings of one path
        // are not taken for two files. A target that does not exist fails stat and passes. -f does
        // not lift this check.
        if (fstat(fileno(song.file.get()), &in_stat) == 0 && stat(out_path, &out_stat) == 0 && same_file(in_stat, out_stat))
            return fail_with(out_path, "is the input as well as the output");
        if (!o.force && holds_other_module(out_path, song.file.get())) {
            std::fprintf(stderr, "Not replacing %s: it holds a module, not a WAV file (-f replaces it)\n", out_path);
            return 1;
        }
    }
    OutputFile out;
    if (to_standard_output) {
        // Standard output closed at the start is /dev/null now: writing there would lose the song.
        if (standard_output_closed || !out.open_standard_output()) return fail_with("standard output", "not open");
    } else if (!out.open(out_path)) {
        return fail_with(out_path, std::strerror(errno));
    }
    // commit is reached only after a complete render; a failure in either one gives the same
    // message and status 1.
    if (!render_file(*song.module, o, is_raw_target(out_path), out.stream()) || !out.commit())
        return fail_with(out_path, "write failed");
    return 0;
}

// Every source into DIR under the name the batch mode gives its ORB, ending in .wav.
int write_into_folder(const Options& o) {
    const fs::path dir(o.out_dir);
    std::error_code ec;
    // The error_code overloads are used so that a file system error does not throw. A folder that
    // does not exist yet is fine here, as it is created below.
    if (fs::exists(dir, ec) && !fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "orbplay: %s is not a folder\n", o.out_dir);
        return EXIT_USAGE;
    }
    std::vector<fs::path> targets;
    // Only the file name counts, not the folder it came from, so a/x.mod and b/x.mod get the same
    // target; the check that follows looks for such pairs.
    for (const char* in : o.operands) targets.push_back(dir / (output_stem_of(fs::path(in).filename().string()) + ".wav"));
    std::size_t earlier = 0;
    const std::size_t shared = first_shared_target(targets, earlier);
    // An index equal to the list's size means no clash. Testing this before the folder is made and
    // anything is rendered means a clash leaves nothing half done.
    if (shared != targets.size()) {
        std::fprintf(stderr, "orbplay: %s and %s would both be rendered into %s\n", o.operands[earlier],
                     o.operands[shared], targets[shared].string().c_str());
        return EXIT_USAGE;
    }
    fs::create_directories(dir, ec);
    if (ec) return fail_with(o.out_dir, ec.message().c_str());
    int status = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // One failed source does not stop the others; it only turns the final status into 1. The
        // last argument can be false because each target ends in .wav and so is never "-".
        if (write_one(o.operands[i], targets[i].c_str(), o, false) != 0) status = 1;
    }
    return status;
}

int run(int argc, char** argv, bool stdout_was_closed) {
    Options o;
    int status = 0;
    // Only a REPORTED result carries a status of its own; the other cases settle theirs here.
    switch (parse(argc, argv, o, status)) {
    case Parsed::DONE:
        return 0;
    case Parsed::USAGE:
        return usage();
    case Parsed::REPORTED:
        return status;
    case Parsed::RUN:
        break;
    }
    if (o.list_devices) return list_output_devices();
    if (o.info) {
        Song song = load_song(o.operands[0], o.untagged);
        if (!song.module) return 1;
        print_info(*song.module);
        // The lines are the result asked for: losing them is a failure.
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
            return fail_with("standard output", errno != 0 ? std::strerror(errno) : "write error");
        return 0;
    }
    // Without -o, a file is written only for exactly two operands with the second a target. With
    // three or more operands every one is played, whatever its extension.
    const bool writes = o.out_dir != nullptr || (o.operands.size() == 2 && is_file_target(o.operands[1]));
    // An endless song has no length for render_file to work with, so the user must set one instead
    // of getting the default hour.
    if (writes && o.forever && o.seconds == 0) {
        std::fputs("orbplay: --loops forever needs --seconds to write a file\n", stderr);
        return EXIT_USAGE;
    }
    if (o.out_dir != nullptr) return write_into_folder(o);
    if (writes) return write_one(o.operands[0], o.operands[1], o, stdout_was_closed);
    // Two operands whose second is no file yet and bears another extension than a
    // module's: meant as a target, in a format orbplay does not write.
    if (o.operands.size() == 2) {
        const fs::path second(o.operands[1]);
        const std::string extension = second.extension().string();
        std::error_code ec;
        // The size test skips a name ending in a bare dot, whose extension is "." alone, and
        // substr(1) drops the dot before the lookup. A missing file with a module's extension goes
        // on to play_files.
        if (extension.size() > 1 && !fs::exists(second, ec) && !format_extension(std::string_view(extension).substr(1))) {
            std::fprintf(stderr, "orbplay: %s: orbplay writes .wav and .raw files only\n", o.operands[1]);
            return EXIT_USAGE;
        }
    }
    return play_files(o);
}
}  // namespace

// Opens and loads one source, reporting any failure itself. Callers test only song.module: it is
// null after every failure, even though song.file may still be open.
Song load_song(const char* path, bool untagged) {
    Song song;
    std::string unopened;
    song.file = open_input(path, unopened);
    if (!song.file) {
        fail_with(path, unopened.c_str());
        return song;
    }
    // The sample handling and the untagged setting have to be in place before load_module and
    // load_samples run. The setting is written on each call, so it does not carry over from an
    // earlier load.
    use_sample_bank();
    allow_untagged_mod(untagged ? 1 : 0);
    song.module.reset(load_module(song.file.get()));
    if (!song.module || !load_samples(song.module.get())) {
        fail_with(path, module_error_text());
        // A module whose samples failed to load is dropped here, so that a non-null module means a
        // complete load.
        song.module.reset();
    }
    return song;
}

}  // namespace ruzizi

int main(int argc, char** argv) {
    // The same guarantees as the converter's output: no file the run opens takes the place
    // of a closed standard stream, and a signal leaves no temporary file behind.
    bool stdout_was_closed = false;
    if (!ruzizi::fill_closed_standard_streams(stdout_was_closed)) return 1;
    // Installed before run() so that the handlers are in place by the time the first output file
    // is opened.
    ruzizi::install_cleanup_handlers();
    return ruzizi::run(argc, argv, stdout_was_closed);
}
