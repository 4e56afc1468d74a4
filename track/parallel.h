// Tracks converted on several threads with what one thread gives: the same tracks, the
// console messages in track order, the guarded requests of the loading thread in the
// same order (so a refused one fails the same track), and a failed conversion
// failing the load at the same track with the same error.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include <ruzizi/ruzizi.h>

namespace ruzizi {

struct SharedBlock;
struct TrackRun;

// Where a helper thread's run leaves its finished tracks, one after another in track
// order.
class TrackSink {
public:
    explicit TrackSink(TrackRun& run) : run_(run) {}
    TrackSink(const TrackSink&) = delete;
    TrackSink& operator=(const TrackSink&) = delete;

    // Keeps the next track of the run: the track the thread's builder last finished
    // (TrackAssembler::finish, which a helper's builder places in the run's blocks),
    // or null when the conversion failed, with last_error saying why. 1 to go on; 0
    // when the run is to stop.
    [[nodiscard]] int put(std::uint8_t* track);

private:
    TrackRun& run_;
};

// Converts tracks first to last - 1 in order on the calling helper thread, handing
// every one to the sink, and returns when the sink says stop or the run is done. It
// runs beside others: it may touch no thread's template, only what it was given.
using TrackRunFunction = void (*)(void* context, std::size_t first, std::size_t last, TrackSink& sink);

enum class ParallelBuild : std::uint8_t {
    DONE,     // tracks[0..count) hold the tracks
    FAILED,   // the tracks before the failed one are in tracks[], last_error says why
    NOT_RUN,  // too few tracks or no helper threads: nothing happened, convert alone
};

using MeanwhileFunction = void (*)(void* context);

// Converts count tracks on helper threads, in runs that begin at multiples of group,
// with a builder of `capacity` bytes on each thread; tracks[] receives them. With
// `meanwhile`, the loading thread calls it once the helpers are started (to find what
// their runs need, say, while they wait for it) and leaves every run to them;
// without, it converts the first run itself.
[[nodiscard]] ParallelBuild build_tracks_parallel(std::size_t count, std::size_t group, std::size_t capacity,
                                                  std::uint8_t** tracks, TrackRunFunction run, void* run_context,
                                                  MeanwhileFunction meanwhile, void* meanwhile_context);

template <class Run>
void call_track_run(void* context, std::size_t first, std::size_t last, TrackSink& sink) {
    (*static_cast<Run*>(context))(first, last, sink);
}

template <class Run>
[[nodiscard]] ParallelBuild build_tracks_parallel(std::size_t count, std::size_t group, std::size_t capacity,
                                                  std::uint8_t** tracks, Run& run) {
    return build_tracks_parallel(count, group, capacity, tracks, call_track_run<Run>, &run, nullptr, nullptr);
}

template <class Run, class Meanwhile>
[[nodiscard]] ParallelBuild build_tracks_parallel(std::size_t count, std::size_t group, std::size_t capacity,
                                                  std::uint8_t** tracks, Run& run, Meanwhile& meanwhile) {
    return build_tracks_parallel(
        count, group, capacity, tracks, call_track_run<Run>, &run,
        [](void* context) { (*static_cast<Meanwhile*>(context))(); }, &meanwhile);
}

// A reader's threaded path's result, when it built the tracks of what the file holds
// whole: -1 when the tracks were not built (the reader converts alone), 0 when one
// failed (last_error says why) or, with `shortfall`, when the file does not hold
// everything whole, and 1 when it does and all were built.
[[nodiscard]] int parallel_build_result(ParallelBuild build, bool everything, ErrorCode shortfall);

// Whether build_tracks_parallel would take helpers for count tracks at all, for a
// reader that must prepare its runs first.
[[nodiscard]] bool parallel_build_worth(std::size_t count);

// What a helper learnt of a track while it had it in hand: the deduplication after
// the load would otherwise walk and hash every track again, long after it left the
// cache. Plain data, so a table of them can be had without writing every entry first.
struct TrackDigest {
    std::uint8_t* track;
    std::size_t length;  // track_length
    std::uint64_t hash;  // track_hash
};

// The digests of the tracks that the last threaded build on this thread put into
// `tracks`, by track number, while that table and its tracks are still the ones the
// build filled (none otherwise; a digest holds only where its track is still
// tracks[i], and there may be fewer digests than tracks).
[[nodiscard]] std::span<const TrackDigest> built_track_digests(std::uint8_t* const* tracks);
void drop_built_track_digests();

// Every track a helper thread built stands right behind its length in two bytes, low
// byte first, as the image of the module holds it; the tracks of a run lie one after
// another, so the writer can hand long stretches of the image to the file as they lie.
constexpr std::size_t TRACK_LENGTH_BYTES = 2;

// Finds the length before each track, for tracks met in order, remembering the block
// of the last one found (only the blocks are looked up, under a lock).
class BuiltTrackLengths {
public:
    // Where the track stands behind its length, when a helper built it and the two
    // bytes still hold `length` (in 16 bits, as the image writes it); else null.
    [[nodiscard]] const std::uint8_t* find(const std::uint8_t* track, std::size_t length);

private:
    const std::uint8_t* begin_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

// Where a threaded build can hand its tracks while the helpers still convert, for a
// caller that writes the distinct ones out as they come: the helpers then reuse the
// memory of every run the stream is done with, and a large module never lies in
// memory whole.
// The calls come on the loading thread, in track order.
class TrackStream {
public:
    TrackStream() = default;
    TrackStream(const TrackStream&) = delete;
    TrackStream& operator=(const TrackStream&) = delete;

    // Whether the build of count tracks into `tracks` goes to the stream: asked once a
    // build, before anything is converted.
    [[nodiscard]] virtual bool open(std::uint8_t* const* tracks, std::size_t count) = 0;
    // The next track, which stands behind its length in two bytes; it stays there
    // until `put_run_end` says the stream is done with it, or the build ends.
    virtual void put(const std::uint8_t* track, std::size_t length, std::uint64_t hash) = 0;
    // The tracks of a run are all put: how many runs from the first the stream is
    // done with the bytes of.
    [[nodiscard]] virtual std::size_t put_run_end() = 0;
    // The build is over: `whole` when every track reached the stream and the table
    // holds no track (each entry is null), else the stream's tracks are not to be used.
    // The tracks' bytes are not used after it returns.
    virtual void close(bool whole) = 0;
    // The image will hold this many bytes before its tracks that the module in the
    // making does not show yet (a reader that reads its sample records after its
    // patterns says so before the build).
    virtual void expect_front_bytes(std::size_t bytes) = 0;

protected:
    ~TrackStream() = default;
};

// The stream that threaded builds on the calling thread hand their tracks to (null:
// none, the default); returns the one it replaces.
TrackStream* set_track_stream(TrackStream* stream);
[[nodiscard]] TrackStream* track_stream();

// A hint to the processor inside a loop that waits for another thread.
inline void relax_processor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether `ready()` came to hold within `how_long`, looked at again and again: for
// what another thread changes every few microseconds, where a thread that went to
// sleep takes tens of microseconds to run again here.
template <class Ready>
[[nodiscard]] bool watch_for(Ready&& ready, std::chrono::microseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    for (unsigned looks = 1;; ++looks) {
        if (ready()) return true;
        relax_processor();
        if (looks % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
    }
}

// Starts a thread that runs function(context), away from the calling thread's
// processor (a new thread tends to wait there behind the caller until the system
// moves it) and free to run anywhere once it runs: true, or false when none started.
[[nodiscard]] bool start_thread_elsewhere(pthread_t& thread, void* (*function)(void*), void* context);

// The most helper threads one load takes (0: as many as the machine has processors,
// the default; 1: every load converts on its own thread). Process-wide, for tests and
// benchmarks that compare the two.
void set_track_threads(unsigned threads);

}  // namespace ruzizi
