// Track conversion on helper threads. Each helper converts one run of tracks with a
// builder of its own, keeps the finished tracks in shared blocks and its console
// messages in memory; the loading thread then takes the runs in track order, writes
// each track's messages and makes the guarded request for each track, as converting
// them one by one would have.
#include "track/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loader/module.h"
#include "loader/reader_kit.h"
#include "loader/shared_block.h"
#include "track/track.h"

namespace ruzizi {

namespace {
// Below this many tracks the threads cost more than they save.
constexpr std::size_t PARALLEL_MIN_TRACKS = 1024;
// Tracks a helper takes at the least, and helpers a load takes at the most.
constexpr std::size_t TRACKS_PER_HELPER = 1024;
constexpr unsigned MOST_HELPERS = 8;
// Finished tracks are gathered in blocks of this size: one or two a helper hold the
// tracks of a large module, against a heap block for every track. The system maps a
// block's pages as they are first written, under a lock for each 2 MiB of addresses,
// so each helper writes to blocks of its own 2 MiB.
constexpr std::size_t SHARED_BLOCK_BYTES = 2 * 1024 * 1024;

std::atomic<unsigned> thread_setting{0};
// Helpers running for all loads of the process; loads at once share the processors.
std::atomic<unsigned> helpers_running{0};

unsigned processors() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}
}  // namespace

// One helper's run and what became of it.
struct TrackRun {
    std::size_t capacity = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    std::uint8_t** pieces = nullptr;     // by track number, shared by all runs
    SharedBlock** owners = nullptr;      // the block each piece lies in
    std::size_t* message_ends = nullptr; // the end of each track's messages in `text`
    TrackRunFunction function = nullptr;
    void* context = nullptr;

    std::size_t next = 0;           // the track the sink takes next
    bool failed = false;            // the track `next` failed, with `error`
    bool unavailable = false;       // memory or a stream could not be had
    ErrorCode error = ERR_NONE;
    std::vector<SharedBlock*> blocks;
    std::size_t used = 0;           // bytes of the last block in use
    // The run's console: unbuffered, so that what a track printed is in `text` as soon
    // as it is printed, and the end of a track's messages is the text's size.
    std::FILE* messages = nullptr;
    char* text = nullptr;
    std::size_t text_size = 0;
    std::size_t text_room = 0;
    pthread_t thread{};
    bool started = false;
    cpu_set_t affinity{};  // where the helper may run once started

    void convert();
    void convert_on_loading_thread();
    [[nodiscard]] std::uint8_t* room(std::size_t bytes);
};

std::uint8_t* TrackRun::room(std::size_t bytes) {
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

int TrackSink::put(std::uint8_t* track) {
    TrackRun& run = run_;
    if (track == nullptr) {
        run.failed = true;
        run.error = last_error;
        run.message_ends[run.next] = run.text_size;
        return 0;
    }
    // track_finish copies the builder's bytes up to the terminator after its last
    // record, and the builder still stands there.
    const std::size_t bytes = track_state.current_row + 1;
    std::uint8_t* piece = bytes <= SHARED_BLOCK_BYTES ? run.room(bytes) : nullptr;
    if (piece == nullptr) {
        guarded_free_unshared(track);
        run.unavailable = true;
        return 0;
    }
    std::memcpy(piece, track, bytes);
    guarded_free_unshared(track);
    run.pieces[run.next] = piece;
    run.owners[run.next] = run.blocks.back();
    run.message_ends[run.next] = run.text_size;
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
        if (track_init(capacity)) {
            TrackSink sink(*this);
            next = first;
            function(context, first, last, sink);
            // A run that stopped short of its end without a failure lost its memory.
            if (!failed && next != last) unavailable = true;
        } else {
            unavailable = true;
        }
        track_done();
    }
    std::fclose(messages);
    messages = nullptr;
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

// The processors the loading thread may use, which its helpers take once started.
cpu_set_t loading_affinity() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) CPU_ZERO(&all);
    return all;
}

void* run_helper(void* run) {
    const cpu_set_t anywhere = static_cast<TrackRun*>(run)->affinity;
    if (CPU_COUNT(&anywhere) > 0) pthread_setaffinity_np(pthread_self(), sizeof anywhere, &anywhere);
    static_cast<TrackRun*>(run)->convert();
    return nullptr;
}

// Helper threads for count tracks, taken from what the process has free, beside the
// `own` run of the loading thread; 0 means none.
unsigned claim_helpers(std::size_t count, unsigned own) {
    const unsigned setting = thread_setting.load(std::memory_order_relaxed);
    if (setting == 1 || count < PARALLEL_MIN_TRACKS) return 0;
    unsigned want = setting != 0 ? setting : processors();
    if (want > MOST_HELPERS) want = MOST_HELPERS;
    if (want > count / TRACKS_PER_HELPER) want = static_cast<unsigned>(count / TRACKS_PER_HELPER);
    want -= own;
    const unsigned running = helpers_running.fetch_add(want, std::memory_order_relaxed);
    const unsigned free = running < processors() ? processors() - running : 0;
    if (free < want) {
        helpers_running.fetch_sub(want - free, std::memory_order_relaxed);
        want = free;
    }
    if (want + own < 2) {
        helpers_running.fetch_sub(want, std::memory_order_relaxed);
        return 0;
    }
    return want;
}

// The tracks of the runs in order: each track's messages, then its guarded request;
// the first failure ends the walk as it would have ended the conversion.
[[nodiscard]] ParallelBuild take_runs(std::vector<TrackRun>& runs, std::uint8_t** tracks) {
    for (TrackRun& run : runs) {
        std::size_t said = 0;
        const std::size_t end = run.failed ? run.next + 1 : run.last;
        for (std::size_t t = run.first; t < end; ++t) {
            const std::size_t upto = run.message_ends[t];
            if (upto > said) std::fwrite(run.text + said, 1, upto - said, console());
            said = upto;
            if (run.failed && t == run.next) {
                last_error = run.error;
                return ParallelBuild::FAILED;
            }
            if (!shared_block_adopt(run.owners[t])) return ParallelBuild::FAILED;
            tracks[t] = run.pieces[t];
        }
    }
    return ParallelBuild::DONE;
}
}  // namespace

bool parallel_build_worth(std::size_t count) {
    return count >= PARALLEL_MIN_TRACKS && thread_setting.load(std::memory_order_relaxed) != 1 && processors() > 1;
}

void set_track_threads(unsigned threads) { thread_setting.store(threads, std::memory_order_relaxed); }

ParallelBuild build_tracks_parallel(std::size_t count, std::size_t group, std::size_t capacity, std::uint8_t** tracks,
                                    TrackRunFunction function, void* context, MeanwhileFunction meanwhile,
                                    void* meanwhile_context) {
    // Without anything else to do, the loading thread takes a run of its own.
    const unsigned own = meanwhile == nullptr ? 1 : 0;
    const unsigned helpers = claim_helpers(count, own);
    if (helpers == 0) return ParallelBuild::NOT_RUN;
    const std::size_t run_count = helpers + own;
    std::vector<std::uint8_t*> pieces(count);
    std::vector<SharedBlock*> owners(count);
    std::vector<std::size_t> message_ends(count);
    std::vector<TrackRun> runs(run_count);
    const cpu_set_t affinity = loading_affinity();
    const std::size_t groups = (count + group - 1) / group;
    for (std::size_t h = 0; h < run_count; ++h) {
        TrackRun& run = runs[h];
        run.capacity = capacity;
        run.first = std::min(count, groups * h / run_count * group);
        run.last = std::min(count, groups * (h + 1) / run_count * group);
        run.pieces = pieces.data();
        run.owners = owners.data();
        run.message_ends = message_ends.data();
        run.function = function;
        run.context = context;
        run.affinity = affinity;
    }
    bool unavailable = false;
    const HelperPlacement placement;
    for (std::size_t h = own; h < run_count; ++h) {
        TrackRun& run = runs[h];
        run.started = pthread_create(&run.thread, placement.attributes(), run_helper, &run) == 0;
        unavailable = unavailable || !run.started;
    }
    if (meanwhile != nullptr) meanwhile(meanwhile_context);
    if (own != 0) runs[0].convert_on_loading_thread();
    for (std::size_t h = own; h < run_count; ++h) {
        if (runs[h].started) pthread_join(runs[h].thread, nullptr);
    }
    for (const TrackRun& run : runs) unavailable = unavailable || run.unavailable;
    helpers_running.fetch_sub(helpers, std::memory_order_relaxed);

    const ParallelBuild result = unavailable ? ParallelBuild::NOT_RUN : take_runs(runs, tracks);
    for (TrackRun& run : runs) {
        for (SharedBlock* block : run.blocks) shared_block_release(block);
        std::free(run.text);
    }
    return result;
}

}  // namespace ruzizi
