// orbplay: render a module or ORB file into a 16-bit PCM WAV file.
//
//     orbplay [--rate HZ] [--mono] [--loops N] [--seconds S] [-u] IN OUT.wav
//     orbplay --info [-u] IN
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ruzizi/player.h>

#include "convert/output_file.h"
#include "loader/bytes.h"

#ifndef RUZIZI_VERSION_STRING
#define RUZIZI_VERSION_STRING "0.0.0"
#endif

namespace ruzizi {
namespace {

constexpr int EXIT_USAGE = 255;
constexpr std::uint64_t WAV_HEADER_BYTES = 44;
constexpr std::uint64_t WAV_MAX_BYTES = 0xFFFFFFFFull;  // the RIFF size fields are 32 bits
constexpr std::size_t BLOCK_FRAMES = 4096;

const char usage_text[] =
    "Usage: orbplay [--rate HZ] [--mono] [--loops N] [--seconds S] [-u] IN OUT.wav\n"
    "       orbplay --info [-u] IN\n"
    "Renders a module (ORB, MOD, S3M, MTM, ULT, FAR, 669) into a 16-bit PCM WAV file;\n"
    "OUT.wav '-' writes to standard output.\n"
    "  --rate HZ     output rate, 8000 to 192000 (44100)\n"
    "  --mono        one channel instead of two\n"
    "  --loops N     passes through the song, 1 or more (1)\n"
    "  --seconds S   longest output, above 0 (3600)\n"
    "  -u            also accept untagged 15-sample MODs\n"
    "  --info        print the song's duration and rows played, without rendering\n"
    "  --help, --version\n";

struct Options {
    PlayerConfig config;
    double seconds = 3600;
    bool info = false;
    bool untagged = false;
    const char* in = nullptr;
    const char* out = nullptr;
};

int usage() {
    std::fputs(usage_text, stderr);
    return EXIT_USAGE;
}

bool parse_number(const char* text, double low, double high, double& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v >= low && v <= high)) return false;
    value = v;
    return true;
}

bool parse_whole(const char* text, double low, double high, std::uint32_t& value) {
    double v = 0;
    if (!parse_number(text, low, high, v) || v != static_cast<double>(static_cast<std::uint32_t>(v))) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// 1 parsed, 0 usage error; `exit_now` is set for --help and --version.
int parse(int argc, char** argv, Options& o, int& exit_now) {
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(usage_text, stdout);
            exit_now = 1;
            return 1;
        }
        if (a == "--version") {
            std::printf("orbplay %s\n", RUZIZI_VERSION_STRING);
            exit_now = 1;
            return 1;
        }
        if (a == "--rate") {
            if (!parse_whole(value, PLAYER_MIN_RATE, PLAYER_MAX_RATE, o.config.rate)) return 0;
            ++i;
        } else if (a == "--loops") {
            if (!parse_whole(value, 1, 1000000, o.config.loops)) return 0;
            ++i;
        } else if (a == "--seconds") {
            if (!parse_number(value, 1e-3, 1e9, o.seconds)) return 0;
            ++i;
        } else if (a == "--mono") {
            o.config.stereo = false;
        } else if (a == "-u") {
            o.untagged = true;
        } else if (a == "--info") {
            o.info = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return 0;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != (o.info ? 1u : 2u)) return 0;
    o.in = files[0];
    o.out = o.info ? nullptr : files[1];
    return 1;
}

// The render's length is capped so that the file fits the 32-bit RIFF sizes, so every
// field below holds its value whole.
void wav_header(std::uint8_t (&h)[WAV_HEADER_BYTES], const PlayerConfig& c, std::uint64_t data_bytes) {
    const std::uint16_t channels = c.stereo ? 2 : 1;
    std::memcpy(h, "RIFF", 4);
    put_le32(h + 4, static_cast<std::uint32_t>(36 + data_bytes));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);  // PCM
    put_le16(h + 22, channels);
    put_le32(h + 24, c.rate);
    put_le32(h + 28, c.rate * channels * 2u);
    put_le16(h + 32, static_cast<std::uint16_t>(channels * 2));
    put_le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_le32(h + 40, static_cast<std::uint32_t>(data_bytes));
}

int fail_with(const char* file, const char* reason) {
    std::fprintf(stderr, "orbplay: %s: %s\n", file, reason);
    return 1;
}

void progress(std::uint64_t done, std::uint64_t total) {
    const unsigned width = 40;
    const unsigned filled = total == 0 ? width : static_cast<unsigned>(done * width / total);
    char bar[width + 1];
    for (unsigned i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '-';
    bar[width] = '\0';
    std::fprintf(stderr, "\r[%s] %3u%%", bar, total == 0 ? 100u : static_cast<unsigned>(done * 100 / total));
}

int write_all(const std::uint8_t* bytes, std::size_t n, std::FILE* f) { return std::fwrite(bytes, 1, n, f) == n; }

int render_wav(const Module& module, const Options& o, std::FILE* out) {
    const unsigned width = o.config.stereo ? 2 : 1;
    const std::uint64_t frame_bytes = 2u * width;
    const std::uint64_t cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(o.seconds * o.config.rate),
                                                      (WAV_MAX_BYTES - WAV_HEADER_BYTES) / frame_bytes);
    const std::uint64_t frames = render_length_of(module, o.config, cap);
    std::unique_ptr<Player> player = open_player(module, o.config);
    if (!player) return 0;
    std::uint8_t header[WAV_HEADER_BYTES];
    wav_header(header, o.config, frames * frame_bytes);
    if (!write_all(header, sizeof header, out)) return 0;
    const bool show = isatty(fileno(stderr)) != 0;
    std::vector<std::int16_t> block(BLOCK_FRAMES * width);
    std::vector<std::uint8_t> bytes(BLOCK_FRAMES * frame_bytes);
    std::uint64_t done = 0;
    unsigned shown = 101;
    while (done < frames) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_FRAMES, frames - done));
        const std::size_t got = player->render(block.data(), want);
        // The length was counted beforehand; should the player end sooner, silence keeps the header true.
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(got * width), block.begin() + static_cast<std::ptrdiff_t>(want * width), 0);
        for (std::size_t i = 0; i < want * width; ++i) put_le16(&bytes[2 * i], static_cast<std::uint16_t>(block[i]));
        if (!write_all(bytes.data(), want * frame_bytes, out)) return 0;
        done += want;
        const unsigned percent = static_cast<unsigned>(done * 100 / frames);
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
    const auto ms = static_cast<std::uint64_t>(length.seconds * 1000 + 0.5);
    std::printf("Duration: %llu:%02llu.%03llu (%llu.%03llu s)\n", static_cast<unsigned long long>(ms / 60000),
                static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000),
                static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000));
    std::printf("Rows: %llu\n", static_cast<unsigned long long>(length.rows));
}

int run(int argc, char** argv, bool stdout_was_closed) {
    Options o;
    int exit_now = 0;
    if (!parse(argc, argv, o, exit_now)) return usage();
    if (exit_now) return 0;

    FileHandle in{std::fopen(o.in, "rb")};
    if (!in) return fail_with(o.in, std::strerror(errno));
    use_sample_bank();
    allow_untagged_mod(o.untagged ? 1 : 0);
    ModuleHandle module{load_module(in.get())};
    if (!module || !load_samples(module.get())) return fail_with(o.in, module_error_text());
    if (o.info) {
        print_info(*module);
        return 0;
    }
    OutputFile out;
    if (std::strcmp(o.out, "-") == 0) {
        // Standard output closed at the start is /dev/null now: writing there would lose the song.
        if (stdout_was_closed || !out.open_standard_output()) return fail_with("standard output", "not open");
    } else if (!out.open(o.out)) {
        return fail_with(o.out, std::strerror(errno));
    }
    if (!render_wav(*module, o, out.stream()) || !out.commit()) return fail_with(o.out, "write failed");
    return 0;
}
}  // namespace
}  // namespace ruzizi

int main(int argc, char** argv) {
    // The same guarantees as the converter's output: no file the run opens takes the place
    // of a closed standard stream, and a signal leaves no temporary file behind.
    bool stdout_was_closed = false;
    if (!ruzizi::fill_closed_standard_streams(stdout_was_closed)) return 1;
    ruzizi::install_cleanup_handlers();
    return ruzizi::run(argc, argv, stdout_was_closed);
}
