// Track deduplication alone, on modules built in memory with up to the most tracks a
// module can hold. The cost per track must stay flat as the count grows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "convert/convert.h"
#include "loader/load_context.h"
#include "loader/module.h"
#include "loader/reader_kit.h"
#include "track/track.h"

using namespace ruzizi;  // NOLINT(google-build-using-namespace)

namespace {
// 16383 track pointers of four bytes each are the most one table block can hold.
constexpr std::size_t MOST_TRACKS = 16383;

// The largest channel count of at most 32 that divides the track count, so the
// pattern table covers every track exactly once.
std::uint8_t channels_for(std::size_t tracks) {
    for (std::uint8_t c = 32; c > 1; --c) {
        if (tracks % c == 0) return c;
    }
    return 1;
}

// Track k of the distinct set: all have the same length, so no comparison is
// settled by the lengths alone, and the first row tells them apart. 31 instruments
// x 60 notes x 9 effects cover every k below 16383 once.
std::uint8_t* build_track(TrackBuilder& builder, std::size_t k) {
    builder.reset();
    builder.instrument(static_cast<std::uint8_t>(k % 31));
    builder.note(static_cast<std::uint8_t>(24 + (k / 31) % 60));
    builder.effect(static_cast<std::uint8_t>(1 + k / 1860), 0x40);
    builder.end_row();
    for (unsigned row = 1; row < 64; ++row) {
        if (row % 4 == 0) {
            builder.note(static_cast<std::uint8_t>(36 + row / 4));
            builder.effect(0xC, static_cast<std::uint8_t>(row));
        }
        builder.end_row();
    }
    return builder.finish();
}

// A module of `tracks` tracks, one per channel and pattern, owned by the caller;
// null when an allocation fails. The frame's table makers size the tables by the
// template's counts, so a load context of no source lends them.
Module* build_module(TrackBuilder& builder, std::size_t tracks, bool all_equal) {
    auto* module = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (module == nullptr) return nullptr;
    ByteSource nothing(nullptr, 0);
    const LoadOptions options;
    LoadContext load(nothing, options);
    Module& t = load.module();
    t.channel_count = channels_for(tracks);
    t.pattern_count = static_cast<std::uint16_t>(tracks / t.channel_count);
    t.track_count = static_cast<std::uint16_t>(tracks);
    bool ok = load.make_pattern_tables() && load.make_track_table();
    *module = t;
    t = Module{};
    for (std::size_t k = 0; ok && k < tracks; ++k) {
        module->tracks[k] = build_track(builder, all_equal ? 0 : k);
        ok = module->tracks[k] != nullptr;
    }
    if (!ok) {
        free_module(module);
        return nullptr;
    }
    return module;
}

void run_dedup(benchmark::State& state, bool all_equal) {
    const auto tracks = static_cast<std::size_t>(state.range(0));
    std::FILE* null_out = std::fopen("/dev/null", "w");
    TrackBuilder builder;
    if (null_out == nullptr || !builder.init(1024)) {
        state.SkipWithError("no /dev/null or no track buffer");
        if (null_out != nullptr) std::fclose(null_out);
        return;
    }
    const std::size_t want = all_equal ? 1 : tracks;
    for (auto _ : state) {
        state.PauseTiming();
        Module* module = build_module(builder, tracks, all_equal);
        state.ResumeTiming();
        if (module == nullptr) {
            state.SkipWithError("building the module failed");
            break;
        }
        std::uint16_t kept = optimize_tracks(module, messages_to(null_out));
        state.PauseTiming();
        free_module(module);
        state.ResumeTiming();
        if (kept != want) {
            state.SkipWithError(kept == 0 ? "optimize_tracks could not allocate its table"
                                          : "optimize_tracks kept the wrong number of tracks");
            break;
        }
    }
    std::fclose(null_out);
    state.SetComplexityN(static_cast<std::int64_t>(tracks));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tracks));
}

void BM_DedupDistinct(benchmark::State& state) { run_dedup(state, false); }
void BM_DedupAllEqual(benchmark::State& state) { run_dedup(state, true); }
}  // namespace

BENCHMARK(BM_DedupDistinct)->Arg(1024)->Arg(4096)->Arg(MOST_TRACKS)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DedupAllEqual)->Arg(1024)->Arg(4096)->Arg(MOST_TRACKS)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
