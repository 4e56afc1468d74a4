// sdl_music: a game's music on the library and SDL2. The song is loaded before the
// sound starts; SDL's audio thread then only mixes: no allocation, lock or file access
// in the callback. The game asks for changes through atomics, and the callback takes
// them up between slices of the mix.
//
//     sdl_music SONG.orb [SECONDS]
//
// Keys (in the window): 1 to 9 go to order 1 to 9 at the next row (the way a game
// moves its music to another section when the scene changes), f fades the music out,
// Escape or q quit. SECONDS ends the program after that long.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <ruzizi/player.h>

namespace {

constexpr int RATE = 44100;
constexpr std::size_t SLICE_FRAMES = 64;  // an order jump lands within this many frames of the row's start
constexpr double FADE_SECONDS = 2;

struct Music {
    ruzizi::Player* player = nullptr;
    std::atomic<int> jump_to{-1};        // the order asked for by the game, -1 when none
    std::atomic<bool> fade{false};
    std::atomic<bool> silent{false};     // set by the callback once the fade is over
    // Owned by the callback.
    int pending = -1;
    unsigned pending_from_row = 0;
    unsigned pending_from_order = 0;
    float volume = 1;
};

// The song plays on for ever: at its end it goes on at its first order.
std::size_t render_on(ruzizi::Player& player, std::int16_t* out, std::size_t frames) {
    std::size_t done = player.render(out, frames);
    if (done < frames && player.seek_order(0)) done += player.render(out + 2 * done, frames - done);
    return done;
}

void mix(void* user, Uint8* stream, int bytes) {
    Music& m = *static_cast<Music*>(user);
    auto* out = reinterpret_cast<std::int16_t*>(stream);
    const std::size_t frames = static_cast<std::size_t>(bytes) / 4;
    const int asked = m.jump_to.exchange(-1);
    if (asked >= 0) {
        const ruzizi::PlayPosition at = m.player->position();
        m.pending = asked;
        m.pending_from_row = at.row;
        m.pending_from_order = at.order;
    }
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min(SLICE_FRAMES, frames - done);
        const std::size_t got = render_on(*m.player, out + 2 * done, n);
        std::fill(out + 2 * (done + got), out + 2 * (done + n), std::int16_t{0});
        done += n;
        if (m.pending >= 0) {
            const ruzizi::PlayPosition at = m.player->position();
            if (at.row != m.pending_from_row || at.order != m.pending_from_order) {
                (void)m.player->seek_order(static_cast<unsigned>(m.pending));
                m.pending = -1;
            }
        }
    }
    if (m.fade.load()) {
        const float step = static_cast<float>(1 / (FADE_SECONDS * RATE));
        for (std::size_t i = 0; i < frames; ++i) {
            m.volume = std::max(0.0f, m.volume - step);
            out[2 * i] = static_cast<std::int16_t>(out[2 * i] * m.volume);
            out[2 * i + 1] = static_cast<std::int16_t>(out[2 * i + 1] * m.volume);
        }
        if (m.volume == 0) m.silent.store(true);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("Usage: sdl_music SONG.orb [SECONDS]\n", stderr);
        return 1;
    }
    const double seconds = argc == 3 ? std::atof(argv[2]) : 0;

    // Everything that touches files or memory happens here, before the sound starts.
    ruzizi::FileHandle file{std::fopen(argv[1], "rb")};
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    ruzizi::use_sample_bank();
    ruzizi::ModuleHandle module{ruzizi::load_module(file.get())};
    if (!module || !ruzizi::load_samples(module.get())) {
        std::fprintf(stderr, "%s: %s\n", argv[1], ruzizi::module_error_text());
        return 1;
    }
    ruzizi::PlayerConfig config;
    config.rate = RATE;
    std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(*module, config);
    if (!player) return 1;
    Music music;
    music.player = player.get();

    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window* window = SDL_CreateWindow("sdl_music", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 80, 0);
    SDL_AudioSpec want{};
    want.freq = RATE;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = mix;
    want.userdata = &music;
    // SDL converts should the device want another format; the player mixes at RATE.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (device == 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_PauseAudioDevice(device, 0);

    const Uint32 start = SDL_GetTicks();
    bool running = true;
    while (running && !music.silent.load()) {
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, 50) != 0) {
            if (event.type == SDL_QUIT) running = false;
            if (event.type == SDL_KEYDOWN) {
                const SDL_Keycode key = event.key.keysym.sym;
                if (key >= SDLK_1 && key <= SDLK_9) music.jump_to.store(static_cast<int>(key - SDLK_1));
                if (key == SDLK_f) music.fade.store(true);
                if (key == SDLK_ESCAPE || key == SDLK_q) running = false;
            }
        }
        if (seconds > 0 && SDL_GetTicks() - start >= seconds * 1000) running = false;
    }
    SDL_CloseAudioDevice(device);  // the callback has run for the last time once this returns
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
