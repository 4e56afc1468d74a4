// play_orb: the whole of a player built on the library. Renders an ORB file (or any
// module the loader reads) as raw 16-bit stereo PCM at 44100 Hz.
//
//     play_orb SONG.orb OUT.raw
#include <cstdint>
#include <cstdio>

#include <ruzizi/player.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::puts("Usage: play_orb SONG.orb OUT.raw");
        return 1;
    }
    ruzizi::FileHandle in{std::fopen(argv[1], "rb")};
    ruzizi::FileHandle out{std::fopen(argv[2], "wb")};
    if (!in || !out) {
        std::puts("Could not open the files");
        return 1;
    }

    ruzizi::use_sample_bank();  // the samples stay in memory as 16-bit frames
    ruzizi::ModuleHandle module{ruzizi::load_module(in.get())};
    if (!module || !ruzizi::load_samples(module.get())) {
        std::printf("%s\n", ruzizi::module_error_text());
        return 1;
    }

    auto player = ruzizi::open_player(*module, {});  // 44100 Hz stereo, linear interpolation
    std::int16_t frames[2 * 1024];
    while (std::size_t n = player->render(frames, 1024)) std::fwrite(frames, 4, n, out.get());
    return 0;
}
