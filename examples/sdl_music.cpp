// sdl_music: a game's music on the library and SDL2. The song is loaded before the
// sound starts, and SDL's audio thread then only mixes: no allocation, lock or file
// access in the callback. The game asks for another section of the music by preparing
// a player already at that order, on its own thread, and handing it over through an
// atomic; the callback switches to it at the next row and hands the old one back, for
// the game's thread to free.
//
//     sdl_music SONG.orb [SECONDS]
//
// Keys (in the window): 1 to 9 go to order 1 to 9 at the next row (the way a game moves
// its music on when the scene changes), f fades the music out, Escape or q quit.
// SECONDS ends the program after that long.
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
constexpr std::size_t SLICE_FRAMES = 64;  // a switch lands within this many frames of the row's start
constexpr double FADE_SECONDS = 2;

struct Music {
    // Handed between the game's thread and the callback.
    std::atomic<ruzizi::Player*> incoming{nullptr};  // set by the game, taken by the callback
    std::atomic<ruzizi::Player*> retired{nullptr};   // set by the callback, freed by the game
    std::atomic<bool> fade{false};
    std::atomic<bool> silent{false};                 // set by the callback once the fade is over
    // The callback's own.
    ruzizi::Player* playing = nullptr;
    bool waiting = false;  // a player came in and waits for the row to end
    unsigned waiting_row = 0;
    unsigned waiting_order = 0;
    float volume = 1;
};

void mix(void* user, Uint8* stream, int bytes) {
    Music& m = *static_cast<Music*>(user);
    auto* out = reinterpret_cast<std::int16_t*>(stream);
    const std::size_t frames = static_cast<std::size_t>(bytes) / 4;
    if (!m.waiting && m.incoming.load() != nullptr && m.retired.load() == nullptr) {
        const ruzizi::PlayPosition at = m.playing->position();
        m.waiting = true;
        m.waiting_row = at.row;
        m.waiting_order = at.order;
    }
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = std::min(SLICE_FRAMES, frames - done);
        // A player set to play for ever renders every frame asked for; should it not,
        // the rest is silence.
        const std::size_t got = m.playing->render(out + 2 * done, n);
        if (got < n) {
            std::fill(out + 2 * (done + got), out + 2 * frames, std::int16_t{0});
            break;
        }
        done += n;
        if (m.waiting) {
            const ruzizi::PlayPosition at = m.playing->position();
            if (at.row != m.waiting_row || at.order != m.waiting_order) {
                m.retired.store(m.playing);
                m.playing = m.incoming.exchange(nullptr);
                m.waiting = false;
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

// The game's side: a player at the order, handed over unless one is still on its way.
void ask_for_order(Music& music, const ruzizi::Module& module, const ruzizi::PlayerConfig& config, unsigned order) {
    delete music.retired.exchange(nullptr);
    if (music.incoming.load() != nullptr) return;
    std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(module, config);
    if (!player || !player->seek_order(order, 0)) return;  // an order the song does not have
    music.incoming.store(player.release());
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
    config.forever = true;  // at the song's end it goes on where its jump back leads, without a seam
    std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(*module, config);
    if (!player) return 1;
    Music music;
    music.playing = player.release();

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
                if (key >= SDLK_1 && key <= SDLK_9)
                    ask_for_order(music, *module, config, static_cast<unsigned>(key - SDLK_1));
                if (key == SDLK_f) music.fade.store(true);
                if (key == SDLK_ESCAPE || key == SDLK_q) running = false;
            }
        }
        if (seconds > 0 && SDL_GetTicks() - start >= seconds * 1000) running = false;
        delete music.retired.exchange(nullptr);
    }
    SDL_CloseAudioDevice(device);  // the callback has run for the last time once this returns
    delete music.playing;
    delete music.incoming.load();
    delete music.retired.load();
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
