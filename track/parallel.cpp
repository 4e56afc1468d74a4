// Track conversion on helper threads. The tracks are cut into runs of a few dozen,
// which the helpers take in order as each finishes the one before, so that one that
// started late or runs slowly holds the others up by one run at most. Each helper
// converts with a builder of its own and keeps the finished tracks in shared blocks
// and its console messages in memory; the loading thread then takes the runs in
// track order, writes each track's messages and makes the guarded request for each
// track, as converting them one by one would have. A streamed build hands every run
// to the stream as soon as the runs before it are converted, while the helpers go on,
// and the helpers reuse the memory of the runs the stream is done with.
#include "track/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "loader/bytes.h"
#include "loader/module.h"
#include "loader/reader_kit.h"
#include "loader/shared_block.h"
#include "track/track.h"

namespace ruzizi {

namespace {
// Below this many tracks the threads cost more than they save.
constexpr std::size_t PARALLEL_MIN_TRACKS = 1024;
// One thread (the loading thread's own or a helper) for every this many tracks, and
// helpers a load takes at the most: starting a helper costs tens of microseconds here,
// as much as converting a few hundred tracks, and beyond four more helpers make a
// streamed build no faster here but slower (8192 ULT tracks: 2.2 ms with four
// helpers, 2.3 ms with six, 2.4 ms with eight). A build whose first helper must find
// where the tracks begin before it converts takes one for twice as many tracks:
// 1024 and 1536 ULT tracks took 0.1 ms longer with two helpers than with one, while
// 2048 FAR tracks of 256 rows took 0.5 ms less with four than with two.
constexpr std::size_t TRACKS_PER_HELPER = 512;
constexpr std::size_t TRACKS_PER_PLANNED_HELPER = 1024;
constexpr unsigned MOST_HELPERS = 4;
// The tracks of a run, at the least (a run holds whole groups).
constexpr std::size_t RUN_TRACKS = 64;
// Finished tracks are gathered in blocks of this size: one or two a helper hold the
// tracks of a large module, against a heap block for every track. The system maps a
// block's pages as they are first written, under a lock for each 2 MiB of addresses,
// so each helper writes to blocks of its own 2 MiB.
constexpr std::size_t SHARED_BLOCK_BYTES = 2 * 1024 * 1024;
// A streamed build keeps its tracks in chunks of this size instead, one or more a
// run, which go back to be used again once the stream is done with the run: the
// first write to a fresh page costs more here than converting the bytes that fill it.
// A chunk holds the largest track.
constexpr std::size_t STREAM_CHUNK_BYTES = 128 * 1024;
static_assert(STREAM_CHUNK_BYTES >= TRACK_LENGTH_BYTES + 65535);

// What became of a run of a streamed build.
constexpr std::uint8_t RUN_PENDING = 0, RUN_DONE = 1, RUN_STOPPED = 2;

std::atomic<unsigned> thread_setting{0};
// Helpers running for all loads of the process; loads at once share the processors.
std::atomic<unsigned> helpers_running{0};
thread_local TrackStream* current_stream = nullptr;

#if defined(__linux__)
using ProcessorSet = cpu_set_t;

// The processors the process may run on.
unsigned processors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}
#else
// Where threads cannot be placed, a helper runs wherever the system puts it.
struct ProcessorSet {};

unsigned processors() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}
#endif
}  // namespace

// What the helpers of one load share: the runs, taken in order, and what became of
// every track.
struct TrackWork {
    std::size_t count = 0;
    std::size_t run_tracks = 0;
    std::size_t runs = 0;
    std::size_t capacity = 0;
    TrackRunFunction function = nullptr;
    void* context = nullptr;

    std::atomic<std::size_t> next_run{0};
    // Set when a helper failed or lost its memory: the runs after it are not needed.
    std::atomic<bool> stop{false};

    // By track number: the piece with its length and hash, the block it lies in, the end of the track's
    // messages in its helper's text. By run: the helper that took it, and where its
    // messages begin.
    std::unique_ptr<TrackDigest[]> pieces;
    std::unique_ptr<SharedBlock*[]> owners;
    std::unique_ptr<std::size_t[]> message_ends;
    std::vector<TrackRun*> run_owners;
    std::vector<std::size_t> run_message_starts;

    // A streamed build: the state of every run, a count that moves whenever a run
    // ends or a helper stops (the loading thread waits on it), the helpers and how
    // many have stopped, the chunks of every run, and those free to be used again.
    TrackStream* stream = nullptr;
    std::unique_ptr<std::atomic<std::uint8_t>[]> run_states;
    std::atomic<std::uint32_t> events{0};
    std::atomic<bool> helper_ended_run{false};
    unsigned helpers = 0;
    std::atomic<unsigned> helpers_stopped{0};
    std::vector<std::vector<std::uint8_t*>> run_chunks;
    std::mutex chunk_lock;
    std::vector<std::uint8_t*> free_chunks;
    std::vector<SharedBlock*> chunk_blocks;  // the chunks are cut from these
    std::size_t chunks_cut = 0;             // of the last block

    std::size_t run_first(std::size_t r) const { return r * run_tracks; }
    // One past the last track of run r: the last run may be short.
    std::size_t run_last(std::size_t r) const { return std::min(count, run_first(r) + run_tracks); }

    [[nodiscard]] std::uint8_t* take_chunk();
    void end_run(std::size_t r, bool done, bool by_helper);
    void helper_stopped(unsigned how_many = 1);
    [[nodiscard]] bool stream_runs();
    [[nodiscard]] bool wait_for_run(std::size_t r);
    ~TrackWork();
};

std::uint8_t* TrackWork::take_chunk() {
    const std::lock_guard<std::mutex> lock(chunk_lock);
    if (!free_chunks.empty()) {
        std::uint8_t* chunk = free_chunks.back();
        free_chunks.pop_back();
        return chunk;
    }
    if (chunk_blocks.empty() || chunks_cut == SHARED_BLOCK_BYTES / STREAM_CHUNK_BYTES) {
        SharedBlock* block = shared_block_create(SHARED_BLOCK_BYTES);
        if (block == nullptr) return nullptr;
        chunk_blocks.push_back(block);
        chunks_cut = 0;
    }
    return shared_block_bytes(chunk_blocks.back()) + STREAM_CHUNK_BYTES * chunks_cut++;
}

void TrackWork::end_run(std::size_t r, bool done, bool by_helper) {
    run_states[r].store(done ? RUN_DONE : RUN_STOPPED, std::memory_order_release);
    if (by_helper) helper_ended_run.store(true, std::memory_order_relaxed);
    events.fetch_add(1, std::memory_order_release);
    events.notify_one();
}

void TrackWork::helper_stopped(unsigned how_many) {
    helpers_stopped.fetch_add(how_many, std::memory_order_release);
    events.fetch_add(1, std::memory_order_release);
    events.notify_one();
}

// Whether run r was converted whole; false when it failed, or when every helper
// stopped before taking it. Runs end every few dozen microseconds: the loading thread
// watches for a while before it sleeps.
bool TrackWork::wait_for_run(std::size_t r) {
    static_cast<void>(watch_for(
        [this, r] {
            return run_states[r].load(std::memory_order_acquire) != RUN_PENDING ||
                   helpers_stopped.load(std::memory_order_acquire) == helpers;
        },
        std::chrono::microseconds(500)));
    for (;;) {
        const std::uint32_t seen = events.load(std::memory_order_acquire);
        const std::uint8_t state = run_states[r].load(std::memory_order_acquire);
        if (state != RUN_PENDING) return state == RUN_DONE;
        if (helpers_stopped.load(std::memory_order_acquire) == helpers) return false;
        events.wait(seen, std::memory_order_acquire);
    }
}

// The runs in order to the stream, each as soon as it is converted, and the chunks of
// each back to the helpers once the stream is done with them. False at the first run
// that was not converted whole: the stream takes nothing after it.
bool TrackWork::stream_runs() {
    std::size_t held = 0;  // the first run whose chunks the stream may still read
    for (std::size_t r = 0; r < runs; ++r) {
        if (!wait_for_run(r)) return false;
        for (std::size_t t = run_first(r); t < run_last(r); ++t) stream->put(pieces[t].track, pieces[t].length, pieces[t].hash);
        const std::size_t released = std::min(stream->put_run_end(), r + 1);
        if (released == held) continue;
        const std::lock_guard<std::mutex> lock(chunk_lock);
        for (; held < released; ++held) {
            free_chunks.insert(free_chunks.end(), run_chunks[held].begin(), run_chunks[held].end());
            run_chunks[held].clear();
        }
    }
    return true;
}

TrackWork::~TrackWork() {
    for (SharedBlock* block : chunk_blocks) shared_block_release(block);
}

// One helper and what became of the runs it took.
struct TrackRun {
    TrackWork* work = nullptr;

    std::size_t next = 0;           // the track the sink takes next
    bool failed = false;            // the track `next` failed, with `error`
    bool unavailable = false;       // memory or a stream could not be had
    // The loading thread's run of a streamed build: it converts runs only until a
    // helper has ended one, and then streams.
    bool until_helpers_run = false;
    ErrorCode error = ERR_NONE;
    std::vector<SharedBlock*> blocks;
    std::size_t used = 0;           // bytes of the last block in use
    // A streamed build: the run in hand, and the chunk its tracks go to.
    std::size_t run = 0;
    std::uint8_t* chunk = nullptr;
    std::size_t chunk_used = 0;
    // The helper's console: unbuffered, so that what a track printed is in `text` as
    // soon as it is printed, and the end of a track's messages is the text's size.
    std::FILE* messages = nullptr;
    char* text = nullptr;
    std::size_t text_size = 0;
    std::size_t text_room = 0;
    pthread_t thread{};
    bool started = false;
    // What the helper does before it converts (finding what the runs need), if anything.
    MeanwhileFunction meanwhile = nullptr;
    void* meanwhile_context = nullptr;

    void convert();
    void convert_on_loading_thread();
    void take_runs();
    [[nodiscard]] std::uint8_t* room(std::size_t bytes);
    [[nodiscard]] std::uint8_t* place(std::size_t bytes);
};

std::uint8_t* TrackRun::room(std::size_t bytes) {
    if (work->stream != nullptr) {
        // A run's tracks lie in chunks of its own, which go back when it is streamed.
        if (chunk == nullptr || STREAM_CHUNK_BYTES - chunk_used < bytes) {
            chunk = bytes <= STREAM_CHUNK_BYTES ? work->take_chunk() : nullptr;
            if (chunk == nullptr) return nullptr;
            work->run_chunks[run].push_back(chunk);
            chunk_used = 0;
        }
        std::uint8_t* at = chunk + chunk_used;
        chunk_used += bytes;
        return at;
    }
    if (blocks.empty() || SHARED_BLOCK_BYTES - used < bytes) {
        SharedBlock* block = shared_block_create(SHARED_BLOCK_BYTES);
        if (block == nullptr) return nullptr;
        blocks.push_back(block);
        used = 0;
    }
    std::uint8_t* at = shared_block_bytes(blocks.back()) + used;
    used += bytes;
    return at;
}

// Room for a finished track behind its length, as the image of the module holds it;
// null, with the run's memory lost, when there is none.
std::uint8_t* TrackRun::place(std::size_t bytes) {
    std::uint8_t* at = bytes <= SHARED_BLOCK_BYTES - TRACK_LENGTH_BYTES ? room(TRACK_LENGTH_BYTES + bytes) : nullptr;
    if (at == nullptr) {
        unavailable = true;
        return nullptr;
    }
    put_le16(at, static_cast<std::uint16_t>(bytes));
    return at + TRACK_LENGTH_BYTES;
}

int TrackSink::put(std::uint8_t* track) {
    TrackRun& run = run_;
    if (track == nullptr) {
        // A track that found no room is lost with the run, not failed.
        if (run.unavailable) return 0;
        run.failed = true;
        run.error = last_error;
        run.work->message_ends[run.next] = run.text_size;
        return 0;
    }
    // track_finish placed the builder's bytes up to the terminator after its last
    // record in the run's last block, and the builder still stands there.
    const std::size_t bytes = track_state.current_row + 1;
    // Hashed where the builder made it, still in the cache, rather than the copy just written.
    run.work->pieces[run.next] = TrackDigest{track, bytes, track_hash(track_state.work, bytes)};
    run.work->owners[run.next] = run.blocks.empty() ? nullptr : run.blocks.back();
    run.work->message_ends[run.next] = run.text_size;
    ++run.next;
    return 1;
}

namespace {
// A message that finds no room is a failed write, and the run then counts as lost.
ssize_t keep_message(void* context, const char* bytes, std::size_t size) {
    TrackRun& run = *static_cast<TrackRun*>(context);
    if (run.text_room - run.text_size < size) {
        const std::size_t room = std::max(2 * run.text_room, run.text_size + size + 256);
        auto* grown = static_cast<char*>(std::realloc(run.text, room));
        if (grown == nullptr) {
            run.unavailable = true;
            return -1;
        }
        run.text = grown;
        run.text_room = room;
    }
    std::memcpy(run.text + run.text_size, bytes, size);
    run.text_size += size;
    return static_cast<ssize_t>(size);
}
}  // namespace

void TrackRun::convert() {
    const HelperAccounting helping;
    messages = fopencookie(this, "w", cookie_io_functions_t{nullptr, keep_message, nullptr, nullptr});
    if (messages == nullptr || std::setvbuf(messages, nullptr, _IONBF, 0) != 0) {
        if (messages != nullptr) std::fclose(messages);
        messages = nullptr;
        unavailable = true;
        return;
    }
    {
        const FrameScope quiet(messages, nullptr, nullptr);
        const TrackPlacement saved_placement = track_placement;
        track_placement = TrackPlacement{
            [](void* context, std::size_t bytes) { return static_cast<TrackRun*>(context)->place(bytes); }, this};
        if (track_init(work->capacity)) {
            take_runs();
        } else {
            unavailable = true;
        }
        track_done();
        track_placement = saved_placement;
    }
    std::fclose(messages);
    messages = nullptr;
    if (failed || unavailable) work->stop.store(true, std::memory_order_relaxed);
}

void TrackRun::take_runs() {
    TrackWork& w = *work;
    TrackSink sink(*this);
    while (!w.stop.load(std::memory_order_relaxed)) {
        if (until_helpers_run && w.helper_ended_run.load(std::memory_order_relaxed)) return;
        const std::size_t r = w.next_run.fetch_add(1, std::memory_order_relaxed);
        if (r >= w.runs) return;
        const std::size_t first = w.run_first(r);
        const std::size_t last = w.run_last(r);
        w.run_owners[r] = this;
        w.run_message_starts[r] = text_size;
        next = first;
        run = r;
        chunk = nullptr;
        w.function(w.context, first, last, sink);
        const bool whole = !failed && next == last && !unavailable;
        if (w.stream != nullptr) w.end_run(r, whole, !until_helpers_run);
        if (failed) return;
        // A run that stopped short of its end without a failure lost its memory.
        if (!whole) {
            unavailable = true;
            return;
        }
    }
}

// The loading thread's builder and error serve its load; the run has its own meanwhile.
void TrackRun::convert_on_loading_thread() {
    const TrackState saved = track_state;
    const ErrorCode saved_error = last_error;
    track_state = TrackState{};
    convert();
    track_state = saved;
    last_error = saved_error;
}

namespace {
// A new thread tends to be queued on the processor of the thread that started it,
// where it waits behind the loading thread, which goes on with its own work, until the
// system moves it; it starts at once when it may not run there. Once started, a
// helper may run anywhere again.
#if defined(__linux__)
class HelperPlacement {
public:
    HelperPlacement() {
        const int here = sched_getcpu();
        if (here < 0 || pthread_attr_init(&attributes_) != 0) return;
        initialised_ = true;
        cpu_set_t elsewhere;
        if (sched_getaffinity(0, sizeof elsewhere, &elsewhere) != 0) return;
        CPU_CLR(static_cast<std::size_t>(here), &elsewhere);
        placed_ = CPU_COUNT(&elsewhere) > 0 &&
                  pthread_attr_setaffinity_np(&attributes_, sizeof elsewhere, &elsewhere) == 0;
    }
    ~HelperPlacement() {
        if (initialised_) pthread_attr_destroy(&attributes_);
    }
    HelperPlacement(const HelperPlacement&) = delete;
    HelperPlacement& operator=(const HelperPlacement&) = delete;

    const pthread_attr_t* attributes() const { return placed_ ? &attributes_ : nullptr; }

private:
    pthread_attr_t attributes_{};
    bool initialised_ = false;
    bool placed_ = false;
};

// The processors the calling thread may use, which a thread it starts elsewhere takes
// once it runs.
cpu_set_t caller_affinity() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) CPU_ZERO(&all);
    return all;
}

void allow_anywhere(const cpu_set_t& anywhere) {
    if (CPU_COUNT(&anywhere) > 0) pthread_setaffinity_np(pthread_self(), sizeof anywhere, &anywhere);
}
#else
class HelperPlacement {
public:
    const pthread_attr_t* attributes() const { return nullptr; }
};

ProcessorSet caller_affinity() { return {}; }
void allow_anywhere(const ProcessorSet&) {}
#endif

void* run_helper(void* context);

// What a thread started elsewhere runs once it may run anywhere.
struct PlacedStart {
    void* (*function)(void*);
    void* context;
    ProcessorSet anywhere;
};

void* run_placed(void* start) {
    const std::unique_ptr<PlacedStart> placed{static_cast<PlacedStart*>(start)};
    allow_anywhere(placed->anywhere);
    return placed->function(placed->context);
}

// Starts threads away from the calling thread's processor, free to run anywhere once
// they run: where and where not is asked of the system once for all of them.
class PlacedStarts {
public:
    [[nodiscard]] bool start(pthread_t& thread, void* (*function)(void*), void* context) {
        auto* start = new (std::nothrow) PlacedStart{function, context, anywhere_};
        if (start == nullptr) return false;
        if (pthread_create(&thread, placement_.attributes(), run_placed, start) == 0) return true;
        delete start;
        return false;
    }

private:
    ProcessorSet anywhere_ = caller_affinity();
    HelperPlacement placement_;
};

void start_helpers(TrackRun* from, TrackRun* to) {
    PlacedStarts starts;
    for (TrackRun* run = from; run != to; ++run) {
        run->started = starts.start(run->thread, run_helper, run);
        // A streamed build waits for its helpers: one that never ran has stopped.
        if (!run->started && run->work->stream != nullptr) run->work->helper_stopped();
    }
}

void* run_helper(void* context) {
    TrackRun& run = *static_cast<TrackRun*>(context);
    if (run.meanwhile != nullptr) run.meanwhile(run.meanwhile_context);
    run.convert();
    if (run.work->stream != nullptr) run.work->helper_stopped();
    return nullptr;
}

// Helper threads for count tracks, one for every `per_helper` of them, taken from what
// the process has free, beside the `own` run of the loading thread; 0 means none.
unsigned claim_helpers(std::size_t count, std::size_t per_helper, unsigned own, bool streamed) {
    const unsigned setting = thread_setting.load(std::memory_order_relaxed);
    if (setting == 1 || count < PARALLEL_MIN_TRACKS) return 0;
    const unsigned available = processors();
    unsigned want = setting != 0 ? setting : available;
    if (want > MOST_HELPERS) want = MOST_HELPERS;
    if (want > count / per_helper) want = static_cast<unsigned>(count / per_helper);
    want -= own;
    const unsigned running = helpers_running.fetch_add(want, std::memory_order_relaxed);
    const unsigned free = running < available ? available - running : 0;
    if (free < want) {
        helpers_running.fetch_sub(want - free, std::memory_order_relaxed);
        want = free;
    }
    // Two threads at the least, the loading thread's own run or its stream included.
    if (want + own + (streamed ? 1 : 0) < 2 || want == 0) {
        helpers_running.fetch_sub(want, std::memory_order_relaxed);
        return 0;
    }
    return want;
}

// The tracks of the runs in order: each track's messages, then its guarded request;
// the first failure ends the walk as it would have ended the conversion. Runs are
// taken in order, so every run before the one that failed was taken and converted.
// The tracks of a streamed build went to the stream, and the table keeps none.
[[nodiscard]] ParallelBuild take_tracks(const TrackWork& w, std::uint8_t** tracks) {
    for (std::size_t r = 0; r < w.runs; ++r) {
        const TrackRun& run = *w.run_owners[r];
        std::size_t said = w.run_message_starts[r];
        const std::size_t last = w.run_last(r);
        for (std::size_t t = w.run_first(r); t < last; ++t) {
            const std::size_t upto = w.message_ends[t];
            if (upto > said) std::fwrite(run.text + said, 1, upto - said, console());
            said = upto;
            if (run.failed && t == run.next) {
                last_error = run.error;
                return ParallelBuild::FAILED;
            }
            if (w.stream != nullptr) {
                if (!guarded_request()) return ParallelBuild::FAILED;
                tracks[t] = nullptr;
                continue;
            }
            if (!shared_block_adopt(w.owners[t])) return ParallelBuild::FAILED;
            tracks[t] = w.pieces[t].track;
        }
    }
    return ParallelBuild::DONE;
}
}  // namespace

namespace {
struct BuiltTracks {
    std::uint8_t* const* table = nullptr;
    std::uint64_t tables_freed = 0;
    std::unique_ptr<TrackDigest[]> digests;
    std::size_t count = 0;
};
thread_local BuiltTracks built_tracks;
}  // namespace

std::span<const TrackDigest> built_track_digests(std::uint8_t* const* tracks) {
    const BuiltTracks& b = built_tracks;
    if (tracks == nullptr || b.table != tracks || b.tables_freed != track_tables_freed()) return {};
    return {b.digests.get(), b.count};
}

void drop_built_track_digests() {
    built_tracks.table = nullptr;
    built_tracks.digests.reset();
    built_tracks.count = 0;
}

const std::uint8_t* BuiltTrackLengths::find(const std::uint8_t* track, std::size_t length) {
    const auto in_block = [this, track] {
        return begin_ != nullptr && track >= begin_ + TRACK_LENGTH_BYTES && track < end_;
    };
    if (!in_block() && !shared_block_bounds(track, begin_, end_)) return nullptr;
    // A piece begins at least TRACK_LENGTH_BYTES into its block, and only helpers'
    // tracks lie in shared blocks.
    if (!in_block()) return nullptr;
    const std::uint8_t* at = track - TRACK_LENGTH_BYTES;
    return le16_at(at) == static_cast<std::uint16_t>(length) ? at : nullptr;
}

bool parallel_build_worth(std::size_t count) {
    return count >= PARALLEL_MIN_TRACKS && thread_setting.load(std::memory_order_relaxed) != 1 && processors() > 1;
}

int parallel_build_result(ParallelBuild build, bool everything, ErrorCode shortfall) {
    switch (build) {
    case ParallelBuild::NOT_RUN:
        return -1;
    case ParallelBuild::FAILED:
        return 0;
    case ParallelBuild::DONE:
        break;
    }
    return everything ? 1 : fail(shortfall);
}

bool start_thread_elsewhere(pthread_t& thread, void* (*function)(void*), void* context) {
    PlacedStarts starts;
    return starts.start(thread, function, context);
}

void set_track_threads(unsigned threads) { thread_setting.store(threads, std::memory_order_relaxed); }

TrackStream* set_track_stream(TrackStream* stream) {
    TrackStream* before = current_stream;
    current_stream = stream;
    return before;
}

TrackStream* track_stream() { return current_stream; }

ParallelBuild build_tracks_parallel(std::size_t count, std::size_t group, std::size_t capacity, std::uint8_t** tracks,
                                    TrackRunFunction function, void* context, MeanwhileFunction meanwhile,
                                    void* meanwhile_context) {
    // Without anything else to do, the loading thread takes a run of its own. A
    // streamed build has it hand the runs to the stream as they come, after it
    // converted runs of its own until the helpers got going (starting a thread takes
    // a hundred microseconds and more here).
    TrackStream* const stream =
        current_stream != nullptr && current_stream->open(tracks, count) ? current_stream : nullptr;
    const unsigned own = meanwhile == nullptr || stream != nullptr ? 1 : 0;
    const std::size_t per_helper = meanwhile != nullptr ? TRACKS_PER_PLANNED_HELPER : TRACKS_PER_HELPER;
    const unsigned helpers = claim_helpers(count, per_helper, stream != nullptr ? 0 : own, stream != nullptr);
    if (helpers == 0) {
        if (stream != nullptr) stream->close(false);
        return ParallelBuild::NOT_RUN;
    }
    TrackWork work;
    work.count = count;
    work.run_tracks = (RUN_TRACKS + group - 1) / group * group;
    work.runs = (count + work.run_tracks - 1) / work.run_tracks;
    work.capacity = capacity;
    work.function = function;
    work.context = context;
    // Written by the helpers track by track, and read only where written: the pages
    // of these tables are first touched by the helpers, not all here before any starts.
    work.pieces = std::make_unique_for_overwrite<TrackDigest[]>(count);
    work.owners = std::make_unique_for_overwrite<SharedBlock*[]>(count);
    work.message_ends = std::make_unique_for_overwrite<std::size_t[]>(count);
    work.run_owners.resize(work.runs);
    work.run_message_starts.resize(work.runs);
    if (stream != nullptr) {
        work.stream = stream;
        work.helpers = helpers;
        work.run_states.reset(new std::atomic<std::uint8_t>[work.runs]());
        work.run_chunks.resize(work.runs);
    }
    std::vector<TrackRun> runs(helpers + own);
    for (TrackRun& run : runs) run.work = &work;
    if (own != 0) runs[0].until_helpers_run = stream != nullptr;
    // A streamed build that must find what its runs need leaves that to the first
    // helper.
    TrackRun* const first_helper = runs.data() + own;
    TrackRun* const helpers_end = runs.data() + runs.size();
    const bool helper_meanwhile = stream != nullptr && meanwhile != nullptr && helpers >= 2;
    if (helper_meanwhile) {
        first_helper->meanwhile = meanwhile;
        first_helper->meanwhile_context = meanwhile_context;
    }
    // The loading thread starts every helper itself, one after another: a start costs
    // it some tens of microseconds, but a new thread begins to run only a hundred and
    // more later here, and a helper started by a helper waits for that twice.
    start_helpers(first_helper, helpers_end);
    if (meanwhile != nullptr && !(helper_meanwhile && first_helper->started)) meanwhile(meanwhile_context);
    if (own != 0) runs[0].convert_on_loading_thread();
    const bool streamed = stream != nullptr && work.stream_runs();
    // Every helper is joined, so their flags are settled.
    bool unavailable = false;
    for (TrackRun* run = first_helper; run != runs.data() + runs.size(); ++run) {
        if (run->started) pthread_join(run->thread, nullptr);
    }
    for (const TrackRun& run : runs) unavailable = unavailable || run.unavailable;
    helpers_running.fetch_sub(helpers, std::memory_order_relaxed);
    // A helper that did not start leaves its runs to the others; only a run that none
    // took before the first failure leaves tracks unconverted.
    for (std::size_t r = 0; r < work.runs && !unavailable; ++r) {
        const TrackRun* owner = work.run_owners[r];
        if (owner == nullptr) {
            unavailable = true;
        } else if (owner->failed && owner->next < work.run_last(r)) {
            break;
        }
    }

    // Every run converted whole was streamed: a build that is done streamed them all.
    const ParallelBuild result = unavailable ? ParallelBuild::NOT_RUN : take_tracks(work, tracks);
    if (stream != nullptr) {
        stream->close(result == ParallelBuild::DONE && streamed);
        drop_built_track_digests();
    } else if (result == ParallelBuild::DONE) {
        built_tracks.table = tracks;
        built_tracks.tables_freed = track_tables_freed();
        built_tracks.digests = std::move(work.pieces);
        built_tracks.count = count;
    } else {
        drop_built_track_digests();
    }
    for (TrackRun& run : runs) {
        for (SharedBlock* block : run.blocks) shared_block_release(block);
        std::free(run.text);
    }
    return result;
}

}  // namespace ruzizi
