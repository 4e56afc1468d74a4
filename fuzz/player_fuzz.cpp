// Arbitrary bytes loaded as any format (ORB included) and played: a few seconds of
// audio, a seek and a second player on the same module.
#include <vector>

#include <ruzizi/player.h>

#include "fuzz/fuzz_support.h"

namespace {
constexpr std::size_t FRAMES = 2 * 8000;  // two seconds at the lowest rate
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_console(fuzz_console());
    ruzizi::use_sample_bank();
    allow_untagged_mod(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ModuleHandle module{load_module(fuzz_file_of(0, data, size))};
    if (!module) return 0;
    (void)load_samples(module.get());  // a sample that failed stays silent
    ruzizi::PlayerConfig config;
    config.rate = ruzizi::PLAYER_MIN_RATE;
    std::vector<std::int16_t> out(2 * FRAMES);
    std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(*module, config);
    if (!player) return 0;
    (void)player->render(out.data(), FRAMES);
    if (module->song_length > 1 && player->seek_order(module->song_length - 1u)) (void)player->render(out.data(), FRAMES / 4);
    config.stereo = false;
    config.interpolation = ruzizi::Interpolation::NONE;
    std::unique_ptr<ruzizi::Player> mono = ruzizi::open_player(*module, config);
    if (mono) (void)mono->render(out.data(), FRAMES / 4);
    return 0;
}
