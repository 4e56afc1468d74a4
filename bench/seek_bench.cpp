// What a listener waits for: opening a player, measuring the song, and one seek by row
// and by time, on the songs where those cost most. The crafted song has 32 channels,
// tempo 255, speed 31 and a row delay on every row (some 100 ticks a second of 32
// channels, 177 hours a pass); p-nebulos.mod is the longest song of the corpus.
//
//   seek_bench [--benchmark_filter=...]    (run from anywhere; the files are found
//                                            through the source tree)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <ruzizi/player.h>

namespace {

struct Song {
    const char* name;
    const char* path;       // under the source tree
    double seek_seconds;    // the time one seek goes to
};
constexpr Song SONGS[] = {
    {"crafted", "tests/regress/mod/delayed-arpeggios.mod", 80000},
    {"nebulos", "tests/corpus/p-nebulos.mod", 812},
};

ruzizi::ModuleHandle load(const Song& song) {
    ruzizi::use_sample_bank();
    const std::string path = std::string(RUZIZI_SOURCE_ROOT) + "/" + song.path;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    ruzizi::ModuleHandle module{ruzizi::load_module(file)};
    if (module && !ruzizi::load_samples(module.get())) module.reset();
    return module;
}

template <class Step>
void run(benchmark::State& state, const Song& song, Step step) {
    const ruzizi::ModuleHandle module = load(song);
    if (!module) {
        state.SkipWithError("the song could not be loaded");
        return;
    }
    for (auto _ : state) step(state, *module, song);
}

void open(benchmark::State& state, const Song& song) {
    run(state, song, [](benchmark::State&, const ruzizi::Module& module, const Song&) {
        benchmark::DoNotOptimize(ruzizi::open_player(module, {}));
    });
}

void length(benchmark::State& state, const Song& song) {
    run(state, song, [](benchmark::State&, const ruzizi::Module& module, const Song&) {
        benchmark::DoNotOptimize(ruzizi::song_length_of(module));
    });
}

void seek_order(benchmark::State& state, const Song& song) {
    run(state, song, [](benchmark::State& s, const ruzizi::Module& module, const Song&) {
        s.PauseTiming();
        std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(module, {});
        s.ResumeTiming();
        if (!player->seek_order(module.song_length - 1u)) s.SkipWithError("seek_order failed");
    });
}

void seek_seconds(benchmark::State& state, const Song& song) {
    run(state, song, [](benchmark::State& s, const ruzizi::Module& module, const Song& at) {
        s.PauseTiming();
        std::unique_ptr<ruzizi::Player> player = ruzizi::open_player(module, {});
        s.ResumeTiming();
        if (!player->seek_seconds(at.seek_seconds)) s.SkipWithError("seek_seconds failed");
    });
}

const int registered = [] {
    for (const Song& song : SONGS) {
        const std::string name = song.name;
        benchmark::RegisterBenchmark(("open/" + name).c_str(), open, song)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("song_length/" + name).c_str(), length, song)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("seek_order_last/" + name).c_str(), seek_order, song)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("seek_seconds/" + name).c_str(), seek_seconds, song)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime();
    }
    return 0;
}();

}  // namespace
