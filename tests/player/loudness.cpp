// The player's level against libopenmpt's: for every module named, one pass rendered by
// both at their defaults (stereo, 44100 Hz, float output, so that neither clips what it
// measures), the samples each would clip in 16 bits and the loudness (RMS over the song).
//
//   player_loudness [--gain DB] MODULE...
//
// One line a module, then the totals: the clipped share of all samples, the 4-channel
// MODs that clip here but not in libopenmpt, and the loudness difference (this player
// minus libopenmpt, in dB) over the modules, its median and range, and how many of the
// 4-channel MODs and of the songs (the corpus names them m-... and p-...) it keeps
// within 3 dB.
#include <libopenmpt/libopenmpt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <ruzizi/player.h>

namespace ruzizi {
namespace {

// Measures each module named on the command line twice, once through this player and once through
// libopenmpt, and prints how the two levels compare. Both renderers pull blocks of interleaved
// stereo floats until the song ends or the time limit is reached, and feed them to a Level, which
// gathers the sum of squares, the sample count and the clipped count. The main loop turns each
// pair of Levels into a table line and adds it to running totals. The summary is printed from
// those totals after the last module.
constexpr std::uint32_t RATE = 44100;
constexpr std::size_t BLOCK = 4096;
// At 44100 Hz this is 52,920,000 frames. The limit is tested before each block, so with full
// blocks a render stops after 12,920 of them, 320 frames past it.
constexpr double LONGEST_SECONDS = 20 * 60;  // a song without an end is measured this far

// Collects one render's statistics block by block. Samples are counted singly, so a stereo frame
// adds two, and nothing is kept per channel.
struct Level {
    double sum_squares = 0;
    std::uint64_t samples = 0;
    std::uint64_t clipped = 0;
    void add(const float* x, std::size_t n, float full) {
        for (std::size_t i = 0; i < n; ++i) {
            // Squared and summed in double, because a float sum over millions of samples would
            // lose the small terms.
            sum_squares += double{x[i]} * x[i];
            if (std::fabs(x[i]) > full) ++clipped;
        }
        samples += n;
    }
    // Ten times the log of the mean square equals twenty times the log of the RMS, so 0 dB is a
    // constant level of 1 and a constant 0.5 gives a mean square of 0.25, about -6.02 dB. The -200
    // stands in for an empty or silent render, where the division or the logarithm has no finite
    // result.
    double rms_db() const { return samples == 0 || sum_squares == 0 ? -200 : 10 * std::log10(sum_squares / static_cast<double>(samples)); }
};

bool read_file(const char* path, std::vector<char>& bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    char buffer[65536];
    // Appends to whatever the vector already holds, so the caller passes an empty one for each
    // module.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    return true;
}

bool peer_level(const std::vector<char>& bytes, Level& level) {
    // The null arguments leave out logging, error reporting and initial settings, which keeps
    // libopenmpt at its defaults.
    openmpt_module* m = openmpt_module_create_from_memory2(bytes.data(), bytes.size(), nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
    if (m == nullptr) return false;
    std::vector<float> out(2 * BLOCK);
    const auto limit = static_cast<std::uint64_t>(LONGEST_SECONDS * RATE);
    for (std::uint64_t frames = 0; frames < limit;) {
        // Returns frames, not samples, and 0 once the song has ended; the buffer therefore has
        // room for two floats per frame.
        const std::size_t n = openmpt_module_read_interleaved_float_stereo(m, RATE, BLOCK, out.data());
        if (n == 0) break;
        level.add(out.data(), 2 * n, 1.0f);  // a float beyond 1 is a 16-bit sample clipped
        frames += n;
    }
    // A plain C handle that nothing else releases, so a return added above this line has to
    // destroy it too.
    openmpt_module_destroy(m);
    return true;
}

// Opens the file itself instead of using the bytes already read. The player is built on the module
// and declared after it, so it is destroyed first. The channel count is written before the player
// opens, so it means something to the caller only when the result is true.
bool own_level(const char* path, double gain_db, Level& level, unsigned& channels, std::string& type) {
    FileHandle file{std::fopen(path, "rb")};
    if (!file) return false;
    ModuleHandle module{load_module(file.get())};
    if (!module || !load_samples(module.get())) return false;
    channels = module->channel_count;
    type = module->mod_type != nullptr ? module->mod_type : "";
    PlayerConfig config;
    config.gain_db = gain_db;
    std::unique_ptr<Player> player = open_player(*module, config);
    if (!player) return false;
    std::vector<float> out(2 * BLOCK);
    const auto limit = static_cast<std::uint64_t>(LONGEST_SECONDS * RATE);
    for (std::uint64_t frames = 0; frames < limit;) {
        const std::size_t n = player->render_float(out.data(), BLOCK);
        if (n == 0) break;
        // The threshold is the largest positive 16-bit value as a fraction of 32768, so a sample
        // of exactly 1.0 counts as clipped.
        level.add(out.data(), 2 * n, 32767.0f / 32768.0f);
        frames += n;
    }
    return true;
}

// Goes by the file name alone: "Song.MOD" passes, while a name with "mod" in front, such as
// "mod.song", does not.
bool is_mod(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be, hence the cast to unsigned char first.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "mod";
}

int run(int argc, char** argv) {
    double gain_db = 0;
    int first = 1;
    // Needs the option and its value both present. With nothing after the value, first equals argc
    // and the usage text follows.
    if (argc > 2 && std::string(argv[1]) == "--gain") {
        gain_db = std::strtod(argv[2], nullptr);
        first = 3;
    }
    if (first >= argc) {
        std::fputs("usage: player_loudness [--gain DB] MODULE...\n", stderr);
        return 2;
    }
    use_sample_bank();
    allow_untagged_mod(1);  // the 15-sample MODs of the corpus
    std::uint64_t own_clipped = 0, peer_clipped = 0, own_samples = 0, peer_samples = 0;
    unsigned mods4 = 0, mods4_clean_peer = 0, mods4_clipping_here_only = 0, mods4_close = 0;
    unsigned songs = 0, songs_close = 0;
    std::vector<double> differences;
    std::printf("%-44s %3s %10s %10s %12s %8s %8s %6s\n", "module", "ch", "clip here", "clip peer", "samples", "rms here",
                "rms peer", "diff");
    for (int i = first; i < argc; ++i) {
        std::vector<char> bytes;
        Level own, peer;
        unsigned channels = 0;
        std::string type;
        // A module that either side cannot load, or that renders empty or silent on either side,
        // is left out of the table and all totals. This keeps the -200 placeholder out of the
        // differences and the sample totals above zero.
        if (!read_file(argv[i], bytes) || !own_level(argv[i], gain_db, own, channels, type) || !peer_level(bytes, peer) ||
            own.samples == 0 || peer.samples == 0 || own.sum_squares == 0 || peer.sum_squares == 0)
            continue;
        // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole argument is
        // the name.
        const std::string name = std::string(argv[i]).substr(std::string(argv[i]).rfind('/') + 1);
        const double difference = own.rms_db() - peer.rms_db();
        differences.push_back(difference);
        own_clipped += own.clipped;
        peer_clipped += peer.clipped;
        own_samples += own.samples;
        peer_samples += peer.samples;
        // Exactly 3 dB still counts as close, matching the summary, which counts only differences
        // above 3 as outside. For example, -18 dB here against -20 dB there is +2 and close.
        const bool close = std::fabs(difference) <= 3;
        if (name.rfind("m-", 0) == 0 || name.rfind("p-", 0) == 0) {
            ++songs;
            if (close) ++songs_close;
        }
        // The counters nest: a module clipping only here is also counted among those clean in
        // libopenmpt, and those among the 4-channel MODs.
        if (is_mod(argv[i]) && channels == 4) {
            ++mods4;
            if (close) ++mods4_close;
            if (peer.clipped == 0) {
                ++mods4_clean_peer;
                if (own.clipped != 0) ++mods4_clipping_here_only;
            }
        }
        std::printf("%-44s %3u %10llu %10llu %12llu %8.2f %8.2f %+6.2f\n", name.c_str(), channels,
                    static_cast<unsigned long long>(own.clipped), static_cast<unsigned long long>(peer.clipped),
                    static_cast<unsigned long long>(own.samples), own.rms_db(), peer.rms_db(), difference);
    }
    // Past this point at least one module was measured, so the divisions below have nonzero
    // divisors and the sorted list has a first, middle and last element.
    if (differences.empty()) return 1;
    // The median, minimum and maximum are read by position further down, so the order matters.
    // With an even count the median is the upper of the two middle values: index 2 of 4.
    std::sort(differences.begin(), differences.end());
    std::printf("\nmodules %zu, gain %+.2f dB\n", differences.size(), gain_db);
    std::printf("clipped share: here %.6f %% (%llu of %llu samples), libopenmpt %.6f %% (%llu of %llu)\n",
                100.0 * static_cast<double>(own_clipped) / static_cast<double>(own_samples),
                static_cast<unsigned long long>(own_clipped), static_cast<unsigned long long>(own_samples),
                100.0 * static_cast<double>(peer_clipped) / static_cast<double>(peer_samples),
                static_cast<unsigned long long>(peer_clipped), static_cast<unsigned long long>(peer_samples));
    std::printf("4-channel MODs: %u, %u that libopenmpt renders without clipping, %u of those clip here\n", mods4,
                mods4_clean_peer, mods4_clipping_here_only);
    const std::size_t outside = static_cast<std::size_t>(
        std::count_if(differences.begin(), differences.end(), [](double d) { return std::fabs(d) > 3; }));
    std::printf("loudness here - libopenmpt: median %+.2f dB, from %+.2f to %+.2f dB, %zu modules beyond 3 dB\n",
                differences[differences.size() / 2], differences.front(), differences.back(), outside);
    std::printf("within 3 dB: %u of %u 4-channel MODs, %u of %u songs\n", mods4_close, mods4, songs_close, songs);
    return 0;
}
}  // namespace
}  // namespace ruzizi

int main(int argc, char** argv) { return ruzizi::run(argc, argv); }
