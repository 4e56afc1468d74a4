// The reference player of the peer comparison: libopenmpt, playing subsong 0 of a module
// with linear interpolation and without its Amiga resampler emulation.
//
//   openmpt_oracle --duration MODULE
//       prints the song's duration in seconds
//   openmpt_oracle [--seconds S] [--pitch F] [--tempo F] MODULE OUT.wav
//       renders at most S seconds (default 120), mono 44100 Hz, 16-bit
//
// --pitch and --tempo scale the playback, so that a deliberately detuned or time-stretched
// copy shows that the comparison rejects what it should.
#include <libopenmpt/libopenmpt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/player/peer/peer_audio.h"

namespace ruzizi {
namespace {

struct ModuleDestroy {
    void operator()(openmpt_module* m) const noexcept { openmpt_module_destroy(m); }
};
using OpenmptModule = std::unique_ptr<openmpt_module, ModuleDestroy>;

int usage() {
    std::fputs("usage: openmpt_oracle --duration MODULE\n"
               "       openmpt_oracle [--seconds S] [--pitch F] [--tempo F] MODULE OUT.wav\n",
               stderr);
    return 2;
}

OpenmptModule open_module(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return nullptr;
    std::vector<char> bytes;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(f);
    OpenmptModule mod{openmpt_module_create_from_memory2(bytes.data(), bytes.size(), nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr)};
    if (!mod) return nullptr;
    if (openmpt_module_select_subsong(mod.get(), 0) == 0) return nullptr;
    openmpt_module_set_render_param(mod.get(), OPENMPT_MODULE_RENDER_INTERPOLATIONFILTER_LENGTH, 2);
    openmpt_module_ctl_set_boolean(mod.get(), "render.resampler.emulate_amiga", 0);
    // Its 16-bit output is dithered with random noise by default; without it every run
    // renders the same, so a song near a threshold does not pass on one run and fail on
    // the next.
    openmpt_module_ctl_set_integer(mod.get(), "dither", 0);
    return mod;
}

int run(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--duration") {
        OpenmptModule mod = open_module(argv[2]);
        if (!mod) {
            std::fprintf(stderr, "openmpt_oracle: %s: libopenmpt cannot load it\n", argv[2]);
            return 1;
        }
        std::printf("%.3f\n", openmpt_module_get_duration_seconds(mod.get()));
        return 0;
    }
    double seconds = 120, pitch = 1, tempo = 1;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        const std::string option = argv[i];
        const double value = std::strtod(argv[i + 1], nullptr);
        if (!(value > 0)) return usage();
        if (option == "--seconds") seconds = value;
        else if (option == "--pitch") pitch = value;
        else if (option == "--tempo") tempo = value;
        else return usage();
    }
    if (argc - i != 2) return usage();
    OpenmptModule mod = open_module(argv[i]);
    if (!mod) {
        std::fprintf(stderr, "openmpt_oracle: %s: libopenmpt cannot load it\n", argv[i]);
        return 1;
    }
    openmpt_module_ctl_set_floatingpoint(mod.get(), "play.pitch_factor", pitch);
    openmpt_module_ctl_set_floatingpoint(mod.get(), "play.tempo_factor", tempo);
    MonoPcm pcm;
    pcm.rate = PEER_RATE;
    const auto total = static_cast<std::size_t>(seconds * PEER_RATE);
    std::vector<std::int16_t> block(4096);
    while (pcm.frames.size() < total) {
        const std::size_t want = std::min(block.size(), total - pcm.frames.size());
        const std::size_t got = openmpt_module_read_mono(mod.get(), PEER_RATE, want, block.data());
        if (got == 0) break;
        pcm.frames.insert(pcm.frames.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (!peer_write_wav(argv[i + 1], pcm)) {
        std::fprintf(stderr, "openmpt_oracle: %s: cannot write it\n", argv[i + 1]);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace ruzizi

int main(int argc, char** argv) { return ruzizi::run(argc, argv); }
