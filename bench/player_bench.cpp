// Rendering speed of the player against libxmp and libopenmpt, side by side in one run:
// every corpus module that converts is rendered for the same length of music at 44100 Hz
// stereo with linear interpolation by each of the three, and the table gives each one's
// time and the two speed ratios; the medians of the ratios are the figures.
//
//   player_bench --ruzizi=PATH [--orbplay=PATH] --corpus=DIR [--seconds=S] [--repeat=N]
//
// libxmp and libopenmpt render from memory after loading (the load is not timed), set to
// repeat the song without end so that they always make S seconds.
// The player renders the ORB in process through <ruzizi/player.h>, loaded outside the
// clock like the others; where that header is not there, orbplay runs as a process on the
// ORB instead, its time then including its start, the load and writing the WAV file. The
// player is asked to repeat the song as well, and its speed counts the frames it made, so
// a song it ends early is not scored as fast. Each time is the best of N runs.
#include <libopenmpt/libopenmpt.h>
#include <xmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "tests/player/peer/peer_process.h"

#if __has_include(<ruzizi/player.h>)
#include <ruzizi/player.h>
#define PLAYER_BENCH_IN_PROCESS 1
#endif

namespace ruzizi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RATE = 44100;
constexpr std::size_t BLOCK_FRAMES = 4096;
constexpr double TARGET_OVER_LIBXMP = 2.0;
constexpr double TARGET_OVER_LIBOPENMPT = 5.0;
constexpr std::size_t PLAYER_HEAP_TARGET = 64 * 1024;
constexpr std::size_t WAV_HEADER_BYTES = 44;
constexpr std::size_t STEREO_FRAME_BYTES = 4;
constexpr unsigned PLAYER_LOOPS = 1000;  // enough passes of any corpus song to fill the length

struct Options {
    fs::path ruzizi, orbplay, corpus;
    double seconds = 60;
    int repeat = 3;
};

struct Timing {
    double seconds = -1;  // best wall time; negative when the renderer failed
    std::size_t frames = 0;
    // The player in process: heap the loaded module and its samples take, and the most
    // the player takes above that while it plays.
    std::size_t module_bytes = 0, player_bytes = 0;
    double speed() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

std::vector<char> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `render` times its own part, so that loading can stay outside the clock.
template <typename Render>
Timing best_of(int repeat, Render&& render) {
    Timing best;
    for (int i = 0; i < repeat; ++i) {
        const Timing t = render();
        if (t.frames == 0) return {};
        if (best.seconds < 0 || t.seconds < best.seconds) best = t;
    }
    return best;
}

Timing time_libopenmpt(const std::vector<char>& file, const Options& o) {
    const auto frames = static_cast<std::size_t>(o.seconds * RATE);
    std::vector<std::int16_t> buffer(2 * BLOCK_FRAMES);
    return best_of(o.repeat, [&]() -> Timing {
        openmpt_module* mod = openmpt_module_create_from_memory2(file.data(), file.size(), nullptr, nullptr, nullptr,
                                                                 nullptr, nullptr, nullptr, nullptr);
        if (mod == nullptr) return {};
        openmpt_module_select_subsong(mod, 0);
        openmpt_module_set_repeat_count(mod, -1);
        openmpt_module_set_render_param(mod, OPENMPT_MODULE_RENDER_INTERPOLATIONFILTER_LENGTH, 2);
        openmpt_module_ctl_set_boolean(mod, "render.resampler.emulate_amiga", 0);
        std::size_t done = 0;
        const auto start = Clock::now();
        while (done < frames) {
            const std::size_t got = openmpt_module_read_interleaved_stereo(
                mod, RATE, std::min(BLOCK_FRAMES, frames - done), buffer.data());
            if (got == 0) break;
            done += got;
        }
        const double took = since(start);
        openmpt_module_destroy(mod);
        return {took, done};
    });
}

Timing time_libxmp(const std::vector<char>& file, const Options& o) {
    const auto frames = static_cast<std::size_t>(o.seconds * RATE);
    std::vector<std::int16_t> buffer(2 * BLOCK_FRAMES);
    return best_of(o.repeat, [&]() -> Timing {
        xmp_context ctx = xmp_create_context();
        std::vector<char> copy = file;
        if (xmp_load_module_from_memory(ctx, copy.data(), static_cast<long>(copy.size())) != 0) {
            xmp_free_context(ctx);
            return {};
        }
        std::size_t done = 0;
        double took = 0;
        if (xmp_start_player(ctx, RATE, 0) == 0) {
            xmp_set_player(ctx, XMP_PLAYER_INTERP, XMP_INTERP_LINEAR);
            const auto start = Clock::now();
            // A loop count of 0 plays on past the song's end, as often as it takes.
            while (done < frames) {
                const std::size_t n = std::min(BLOCK_FRAMES, frames - done);
                if (xmp_play_buffer(ctx, buffer.data(), static_cast<int>(n * STEREO_FRAME_BYTES), 0) != 0) break;
                done += n;
            }
            took = since(start);
            xmp_end_player(ctx);
        }
        xmp_release_module(ctx);
        xmp_free_context(ctx);
        return {took, done};
    });
}

#ifdef PLAYER_BENCH_IN_PROCESS
constexpr const char* PLAYER_MEASURED = "player";
constexpr bool PLAYER_HEAP_MEASURED = true;

// Bytes in use on the heap, the blocks the allocator maps on their own included.
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

Timing time_player(const fs::path& orb, const fs::path&, const Options& o) {
    use_sample_bank();
    FileHandle in{std::fopen(orb.c_str(), "rb")};
    if (!in) return {};
    const std::size_t empty = heap_in_use();
    ModuleHandle module{load_module(in.get())};
    if (!module || !load_samples(module.get())) return {};
    const std::size_t loaded = heap_in_use();
    PlayerConfig config;
    config.rate = RATE;
    config.stereo = true;
    config.interpolation = Interpolation::LINEAR;
    config.loops = PLAYER_LOOPS;
    const auto frames = static_cast<std::size_t>(o.seconds * RATE);
    std::vector<std::int16_t> buffer(2 * BLOCK_FRAMES);
    const std::size_t before = heap_in_use();
    std::size_t most = 0;
    // A pass of its own for the heap, whose reading after every block would cost time.
    if (std::unique_ptr<Player> player = open_player(*module, config)) {
        most = heap_in_use() - before;
        for (std::size_t done = 0, got = 1; done < frames && got > 0; done += got) {
            got = player->render(buffer.data(), std::min(BLOCK_FRAMES, frames - done));
            most = std::max(most, heap_in_use() - before);
        }
    }
    Timing best = best_of(o.repeat, [&]() -> Timing {
        std::unique_ptr<Player> player = open_player(*module, config);
        if (!player) return {};
        std::size_t done = 0;
        const auto start = Clock::now();
        while (done < frames) {
            const std::size_t got = player->render(buffer.data(), std::min(BLOCK_FRAMES, frames - done));
            if (got == 0) break;
            done += got;
        }
        return {since(start), done};
    });
    best.module_bytes = loaded - empty;
    best.player_bytes = most;
    return best;
}
#else
constexpr const char* PLAYER_MEASURED = "orbplay";
constexpr bool PLAYER_HEAP_MEASURED = false;

Timing time_player(const fs::path& orb, const fs::path& wav, const Options& o) {
    return best_of(o.repeat, [&]() -> Timing {
        const fs::path log = wav.string() + ".log";
        const auto start = Clock::now();
        const int status = peer_run({o.orbplay.string(), "--loops", std::to_string(PLAYER_LOOPS), "--seconds", std::to_string(o.seconds),
                                     orb.string(), wav.string()},
                                    log, log);
        const double took = since(start);
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(wav, ec);
        if (status != 0 || ec || size <= WAV_HEADER_BYTES) return {};
        return {took, static_cast<std::size_t>((size - WAV_HEADER_BYTES) / STEREO_FRAME_BYTES)};
    });
}
#endif

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
    std::fputs("usage: player_bench --ruzizi=PATH [--orbplay=PATH] --corpus=DIR [--seconds=S] [--repeat=N]\n", stderr);
    return 2;
}

int run_bench(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::size_t eq = a.find('=');
        if (eq == std::string::npos) return usage();
        const std::string key = a.substr(0, eq), value = a.substr(eq + 1);
        if (key == "--ruzizi") o.ruzizi = value;
        else if (key == "--orbplay") o.orbplay = value;
        else if (key == "--corpus") o.corpus = value;
        else if (key == "--seconds") o.seconds = std::strtod(value.c_str(), nullptr);
        else if (key == "--repeat") o.repeat = std::atoi(value.c_str());
        else return usage();
    }
    if (o.ruzizi.empty() || o.corpus.empty() || !(o.seconds > 0) || o.repeat < 1) return usage();
#ifndef PLAYER_BENCH_IN_PROCESS
    if (o.orbplay.empty()) return usage();
#endif

    // The WAV files go to memory where the system offers it, so the disk does not time orbplay.
    const fs::path work = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                          ("player_bench." + std::to_string(::getpid()));
    fs::create_directories(work);
    std::vector<fs::path> sources;
    for (const fs::directory_entry& e : fs::directory_iterator(o.corpus))
        if (e.is_regular_file() && e.path().extension() != ".md") sources.push_back(e.path());
    std::sort(sources.begin(), sources.end());

    std::printf("%.0f s of music a song, best of %d, 44100 Hz stereo, linear interpolation\n", o.seconds, o.repeat);
    std::printf("%-44s %7s ms %10s %10s %9s %9s%s\n", "song", PLAYER_MEASURED, "libxmp ms", "openmpt ms", "x libxmp",
                "x openmpt", PLAYER_HEAP_MEASURED ? " module KiB player KiB" : "");
    std::vector<double> over_xmp, over_openmpt;
    std::size_t most_heap = 0;
    for (const fs::path& source : sources) {
        const fs::path orb = work / (source.filename().string() + ".orb");
        const fs::path log = work / "convert.log";
        if (peer_run({o.ruzizi.string(), source.string(), orb.string()}, log, log) != 0) continue;
        const std::vector<char> file = bytes_of(source);
        const Timing xmp = time_libxmp(file, o);
        const Timing mpt = time_libopenmpt(file, o);
        const Timing ours = time_player(orb, work / "out.wav", o);
        fs::remove(orb);
        if (xmp.seconds < 0 || mpt.seconds < 0 || ours.seconds < 0) {
            std::printf("%-44s not rendered by all three (ruzizi %s, libxmp %s, libopenmpt %s)\n",
                        source.filename().c_str(), ours.seconds < 0 ? "no" : "yes", xmp.seconds < 0 ? "no" : "yes",
                        mpt.seconds < 0 ? "no" : "yes");
            continue;
        }
        over_xmp.push_back(ours.speed() / xmp.speed());
        over_openmpt.push_back(ours.speed() / mpt.speed());
        std::printf("%-44s %10.2f %10.2f %10.2f %9.2f %9.2f", source.filename().c_str(), 1000 * ours.seconds,
                    1000 * xmp.seconds, 1000 * mpt.seconds, over_xmp.back(), over_openmpt.back());
        if (PLAYER_HEAP_MEASURED) std::printf(" %10.1f %10.1f", static_cast<double>(ours.module_bytes) / 1024, static_cast<double>(ours.player_bytes) / 1024);
        std::printf("\n");
        most_heap = std::max(most_heap, ours.player_bytes);
    }
    fs::remove_all(work);
    const double mx = median(over_xmp), mo = median(over_openmpt);
    std::printf("\nmedian over %zu songs: %.2fx libxmp (target %.0fx), %.2fx libopenmpt (target %.0fx)\n", over_xmp.size(),
                mx, TARGET_OVER_LIBXMP, mo, TARGET_OVER_LIBOPENMPT);
    if (PLAYER_HEAP_MEASURED)
        std::printf("player's heap beyond the module and its samples: at most %.1f KiB (target %zu KiB)\n",
                    static_cast<double>(most_heap) / 1024, PLAYER_HEAP_TARGET / 1024);
    return 0;
}

}  // namespace
}  // namespace ruzizi

int main(int argc, char** argv) { return ruzizi::run_bench(argc, argv); }
