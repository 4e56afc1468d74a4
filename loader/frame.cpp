// The loader frame: template, error codes, guarded heap, table makers, format
// detection, the readers' scratch, sample loading through hooks and the release of a
// module.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "loader/accounting.h"
#include "loader/reader_kit.h"
#include "loader/shared_block.h"
#include "readers/readers.h"
#include "track/track.h"

#ifndef RUZIZI_VERSION_STRING
#error "the build passes the project version as RUZIZI_VERSION_STRING"
#endif

namespace ruzizi {

thread_local ErrorCode last_error = ERR_NONE;

namespace {
// What one load touches is the calling thread's own, so threads load side by side.
thread_local Module the_template{};
thread_local std::FILE* console_stream = nullptr;
thread_local SampleLoader thread_loader = nullptr;
thread_local SampleUnloader thread_unloader = nullptr;

// Settings a player makes once for the whole process.
std::atomic<SampleLoader> sample_loader{nullptr};
std::atomic<SampleUnloader> sample_unloader{nullptr};
std::atomic<std::uint16_t> untagged_mod_flag{0};

// A module may be freed on another thread than the one that loaded it, so the count
// of live blocks is the process's; the refusal of a request is a test's own business.
std::atomic<std::size_t> blocks_live{0};
// The calling thread's own count while a HelperAccounting lives (it may go below 0).
thread_local bool count_locally = false;
thread_local long local_blocks = 0;

void count_block(long change) {
    if (count_locally) {
        local_blocks += change;
    } else if (change > 0) {
        blocks_live.fetch_add(1, std::memory_order_relaxed);
    } else {
        blocks_live.fetch_sub(1, std::memory_order_relaxed);
    }
}
thread_local std::size_t requests = 0;
thread_local std::size_t fail_at = 0;  // request number that is refused; 0 = none

constexpr const char* error_texts[] = {
    "No error",
    "Failed allocating structure",
    "Error loading module header",
    "Unknown type of module",
    "Error loading track",
    "Error loading pattern",
    "Error loading sampleinfo",
    "Error loading sample",
    "Error writing module",
    "Sample bank full",
};
static_assert(sizeof error_texts / sizeof error_texts[0] == ERR_BANK_FULL + 1);

// The largest block one request may take; the format's platform could not address more.
constexpr std::uint64_t BLOCK_LIMIT = 65535;

// Sizes of the table entries on that platform: a 16-bit word, a far pointer, and a
// sample record of 17 persisted bytes plus seek_pos, a far name pointer and the handle.
constexpr std::uint64_t DOS_TRACK_NUMBER = 2, DOS_TRACK_POINTER = 4, DOS_SAMPLE_RECORD = 27;

// Every request counts, and one of them may be the one to refuse.
[[nodiscard]] bool request_granted() {
    ++requests;
    if (fail_at != 0 && requests == fail_at) {
        last_error = ERR_ALLOC;
        return false;
    }
    return true;
}

// Every heap block of the library passes through here, so tests can count live
// blocks and refuse the n-th request.
void* alloc_block(std::size_t bytes, bool zeroed) {
    if (!count_locally && !request_granted()) return nullptr;
    void* block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block == nullptr) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    count_block(1);
    return block;
}

SampleLoader current_loader() {
    return thread_loader != nullptr ? thread_loader : sample_loader.load(std::memory_order_relaxed);
}
SampleUnloader current_unloader() {
    return thread_unloader != nullptr ? thread_unloader : sample_unloader.load(std::memory_order_relaxed);
}

void reset_template(std::FILE* stream) {
    last_error = ERR_NONE;
    the_template = Module{};
    for (unsigned i = 0; i < 32; ++i) the_template.panning[i] = ((i + 1) & 2) != 0 ? 255 : 0;
    the_template.source = stream;
}

[[nodiscard]] int prepare_scratch(const Reader& reader, ReaderScratch& scratch) {
    if (reader.track_capacity != 0 && !track_init(reader.track_capacity)) return 0;
    for (std::size_t i = 0; i < READER_SCRATCH_SLOTS; ++i) {
        if (reader.scratch_bytes[i] == 0) continue;
        scratch.blocks[i] = static_cast<std::uint8_t*>(guarded_calloc(reader.scratch_bytes[i], 1));
        if (scratch.blocks[i] == nullptr) return 0;
    }
    return 1;
}

void release_scratch(ReaderScratch& scratch) {
    track_done();
    for (std::uint8_t*& block : scratch.blocks) {
        guarded_free(block);
        block = nullptr;
    }
    guarded_free(scratch.sized_block);
    scratch.sized_block = nullptr;
}

Module* run_reader(const Reader& reader, Module* result) {
    ReaderScratch scratch;
    const int ok = prepare_scratch(reader, scratch) && reader.read(scratch);
    release_scratch(scratch);
    *result = the_template;
    the_template = Module{};  // the record owns the tables now
    if (ok) return result;
    free_module(result);
    return nullptr;
}
}  // namespace

const char* ruzizi_version() { return RUZIZI_VERSION_STRING; }

std::uint8_t* ReaderScratch::sized(std::size_t bytes) {
    guarded_free(sized_block);
    sized_block = static_cast<std::uint8_t*>(guarded_calloc(bytes, 1));
    return sized_block;
}

const char* error_text(ErrorCode code) {
    return code <= ERR_BANK_FULL ? error_texts[code] : "Unknown error";
}
const char* module_error_text() { return error_text(last_error); }

std::FILE* console() { return console_stream != nullptr ? console_stream : stdout; }
void set_console(std::FILE* stream) { console_stream = stream; }

void set_sample_loader(SampleLoader hook) { sample_loader.store(hook, std::memory_order_relaxed); }
void set_sample_unloader(SampleUnloader hook) { sample_unloader.store(hook, std::memory_order_relaxed); }
void allow_untagged_mod(std::uint16_t flag) { untagged_mod_flag.store(flag, std::memory_order_relaxed); }
std::uint16_t untagged_mod_allowed() { return untagged_mod_flag.load(std::memory_order_relaxed); }

void set_thread_sample_hooks(SampleLoader loader, SampleUnloader unloader) {
    thread_loader = loader;
    thread_unloader = unloader;
}

FrameScope::FrameScope(std::FILE* console_stream_to_use, SampleLoader loader, SampleUnloader unloader)
    : console_(console_stream), loader_(thread_loader), unloader_(thread_unloader) {
    console_stream = console_stream_to_use;
    set_thread_sample_hooks(loader, unloader);
}

FrameScope::~FrameScope() {
    console_stream = console_;
    set_thread_sample_hooks(loader_, unloader_);
}

Module& module_template() { return the_template; }
std::FILE* source() { return the_template.source; }

std::uint64_t source_bytes() {
    struct stat st {};
    const int fd = the_template.source != nullptr ? fileno(the_template.source) : -1;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.st_size);
}

void* guarded_malloc(std::size_t size) {
    if (size == 0 || size > BLOCK_LIMIT) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    return alloc_block(size, false);
}

void* guarded_calloc(std::size_t count, std::size_t size) {
    std::uint64_t bytes = std::uint64_t{count} * size;
    if (count != 0 && bytes / count != size) bytes = BLOCK_LIMIT + 1;
    if (bytes == 0 || bytes > BLOCK_LIMIT) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    return alloc_block(static_cast<std::size_t>(bytes), true);
}

void* guarded_table(std::size_t count, std::size_t entry_dos, std::size_t host_entry) {
    if (count == 0 || std::uint64_t{count} * entry_dos > BLOCK_LIMIT) {
        last_error = ERR_ALLOC;
        return nullptr;
    }
    return alloc_block(count * host_entry, true);
}

struct SharedBlock {
    std::uint8_t* bytes;
    std::size_t size;
    std::size_t pieces;  // adopted and not yet freed
    bool held;           // by its maker
};

namespace {
// The shared blocks in use, process-wide: a module's pieces may be freed on any
// thread. Only the blocks' bookkeeping is locked, and only while any exists.
// Both lists live as long as the process: a module may still be freed while static
// objects are destroyed, and the spare blocks stay reachable to the end.
std::mutex shared_lock;
std::vector<SharedBlock*>& shared_blocks = *new std::vector<SharedBlock*>;
std::atomic<std::size_t> shared_count{0};
// Blocks whose pieces are all gone, kept for the next loads: their pages are already
// there, and handing them back to the system would cost every processor that ran a
// helper a flush of its address cache.
std::vector<SharedBlock*>& spare_blocks = *new std::vector<SharedBlock*>;
constexpr std::size_t SPARE_BLOCKS_KEPT = 8;

// Under shared_lock.
void drop_shared(std::size_t index) {
    SharedBlock* block = shared_blocks[index];
    shared_blocks[index] = shared_blocks.back();
    shared_blocks.pop_back();
    shared_count.store(shared_blocks.size(), std::memory_order_release);
    if (spare_blocks.size() < SPARE_BLOCKS_KEPT) {
        spare_blocks.push_back(block);
        return;
    }
    std::free(block->bytes);
    delete block;
}

bool holds(const SharedBlock& block, const void* piece) {
    const auto at = reinterpret_cast<std::uintptr_t>(piece);
    const auto begin = reinterpret_cast<std::uintptr_t>(block.bytes);
    return at >= begin && at - begin < block.size;
}

// Under shared_lock: the index of the shared block that holds the piece, or the count
// of blocks when none does.
std::size_t find_shared(const void* piece) {
    for (std::size_t i = 0; i < shared_blocks.size(); ++i) {
        if (holds(*shared_blocks[i], piece)) return i;
    }
    return shared_blocks.size();
}

// Under shared_lock: releases a piece of block i.
void release_piece(std::size_t i) {
    count_block(-1);
    SharedBlock* block = shared_blocks[i];
    if (--block->pieces == 0 && !block->held) drop_shared(i);
}
}  // namespace

namespace {
// Under shared_lock: a spare block of that size, taken off the spares, or a new one.
SharedBlock* spare_or_new_block(std::size_t bytes) {
    for (std::size_t i = 0; i < spare_blocks.size(); ++i) {
        SharedBlock* spare = spare_blocks[i];
        if (spare->size != bytes) continue;
        spare_blocks[i] = spare_blocks.back();
        spare_blocks.pop_back();
        spare->held = true;
        return spare;
    }
    const bool power_of_two = (bytes & (bytes - 1)) == 0;
    auto* memory = static_cast<std::uint8_t*>(power_of_two ? std::aligned_alloc(bytes, bytes) : std::malloc(bytes));
    if (memory == nullptr) return nullptr;
    auto* block = new (std::nothrow) SharedBlock{memory, bytes, 0, true};
    if (block == nullptr) std::free(memory);
    return block;
}
}  // namespace

SharedBlock* shared_block_create(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(shared_lock);
    SharedBlock* block = spare_or_new_block(bytes);
    if (block == nullptr) return nullptr;
    shared_blocks.push_back(block);
    shared_count.store(shared_blocks.size(), std::memory_order_release);
    return block;
}

std::uint8_t* shared_block_bytes(SharedBlock* block) { return block->bytes; }

int guarded_request() { return request_granted() ? 1 : 0; }

int shared_block_adopt(SharedBlock* block) {
    if (!request_granted()) return 0;
    // Only the load that made the block has pieces of it, and they reach no other
    // thread before the load ends: nothing else counts its pieces meanwhile.
    ++block->pieces;
    count_block(1);
    return 1;
}

int shared_block_bounds(const void* piece, const std::uint8_t*& begin, const std::uint8_t*& end) {
    if (shared_count.load(std::memory_order_acquire) == 0) return 0;
    const std::lock_guard<std::mutex> lock(shared_lock);
    const std::size_t i = find_shared(piece);
    if (i == shared_blocks.size()) return 0;
    begin = shared_blocks[i]->bytes;
    end = begin + shared_blocks[i]->size;
    return 1;
}

void shared_block_release(SharedBlock* block) {
    const std::lock_guard<std::mutex> lock(shared_lock);
    block->held = false;
    if (block->pieces != 0) return;
    for (std::size_t i = 0; i < shared_blocks.size(); ++i) {
        if (shared_blocks[i] == block) {
            drop_shared(i);
            return;
        }
    }
}

namespace {
// guarded_free for a block known to come from guarded_malloc or guarded_calloc, which
// need not be looked for among the shared blocks.
void guarded_free_unshared(void* block) {
    if (block == nullptr) return;
    count_block(-1);
    std::free(block);
}
}  // namespace

HelperAccounting::HelperAccounting() { count_locally = true; }

HelperAccounting::~HelperAccounting() {
    count_locally = false;
    if (local_blocks >= 0) {
        blocks_live.fetch_add(static_cast<std::size_t>(local_blocks), std::memory_order_relaxed);
    } else {
        blocks_live.fetch_sub(static_cast<std::size_t>(-local_blocks), std::memory_order_relaxed);
    }
    local_blocks = 0;
}

void guarded_free_all(std::uint8_t* const* blocks, std::size_t count) {
    if (shared_count.load(std::memory_order_acquire) == 0) {
        for (std::size_t i = 0; i < count; ++i) guarded_free_unshared(blocks[i]);
        return;
    }
    const std::lock_guard<std::mutex> lock(shared_lock);
    // Neighbouring pieces mostly share a block, so the last one found is asked first.
    // Its index stands while it lives: only a block that goes moves another in the list.
    constexpr std::size_t NONE = SIZE_MAX;
    std::size_t last = NONE;
    for (std::size_t i = 0; i < count; ++i) {
        if (blocks[i] == nullptr) continue;
        const std::size_t index =
            last != NONE && holds(*shared_blocks[last], blocks[i]) ? last : find_shared(blocks[i]);
        if (index == shared_blocks.size()) {
            last = NONE;
            guarded_free_unshared(blocks[i]);
            continue;
        }
        const SharedBlock& block = *shared_blocks[index];
        last = block.pieces == 1 && !block.held ? NONE : index;
        release_piece(index);
    }
}

void guarded_free(void* block) {
    if (block == nullptr) return;
    if (shared_count.load(std::memory_order_acquire) != 0) {
        const std::lock_guard<std::mutex> lock(shared_lock);
        const std::size_t index = find_shared(block);
        if (index != shared_blocks.size()) {
            release_piece(index);
            return;
        }
    }
    guarded_free_unshared(block);
}

std::size_t live_blocks() { return blocks_live.load(std::memory_order_relaxed); }
std::size_t allocation_count() { return requests; }
bool guarded_refusal_armed() { return fail_at > requests; }
void fail_allocation_at(std::size_t n) {
    requests = 0;
    fail_at = n;
}

int make_pattern_tables() {
    Module& m = the_template;
    std::uint64_t entries = std::uint64_t{m.pattern_count} * m.channel_count;
    auto* tracks = static_cast<std::uint16_t*>(guarded_table(entries, DOS_TRACK_NUMBER, sizeof(std::uint16_t)));
    if (tracks == nullptr) return 0;
    auto* rows = static_cast<std::uint8_t*>(guarded_calloc(m.pattern_count, 1));
    if (rows == nullptr) {
        guarded_free(tracks);
        return 0;
    }
    for (std::uint64_t i = 0; i < entries; ++i) tracks[i] = static_cast<std::uint16_t>(i);
    std::memset(rows, 63, m.pattern_count);
    m.pattern_tracks = tracks;
    m.pattern_rows = rows;
    return 1;
}

int make_track_table() {
    Module& m = the_template;
    m.tracks = static_cast<std::uint8_t**>(guarded_table(m.track_count, DOS_TRACK_POINTER, sizeof(std::uint8_t*)));
    return m.tracks != nullptr;
}

int make_sample_table() {
    Module& m = the_template;
    m.samples = static_cast<SampleInfo*>(guarded_table(m.sample_count, DOS_SAMPLE_RECORD, sizeof(SampleInfo)));
    if (m.samples == nullptr) return 0;
    for (std::size_t i = 0; i < m.sample_count; ++i) m.samples[i].handle = -1;
    return 1;
}

namespace {
// The bytes of the field up to its last printable one: trailing blanks and padding go.
std::size_t name_kept(const std::uint8_t* field, std::size_t width) {
    std::size_t kept = width;
    while (kept > 0) {
        auto last = static_cast<std::int8_t>(field[kept - 1]);
        if (last > 32 && last < 126) break;
        --kept;
    }
    return kept;
}
}  // namespace

std::size_t copied_name_length(const std::uint8_t* field, std::size_t width) {
    const std::size_t kept = name_kept(field, width);
    const void* nul = std::memchr(field, 0, kept);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field) : kept;
}

char* copy_name(const std::uint8_t* field, std::size_t width) {
    const std::size_t kept = name_kept(field, width);
    if (kept == 0) return nullptr;
    ErrorCode before = last_error;
    auto* text = static_cast<char*>(guarded_malloc(kept + 1));
    last_error = before;
    if (text == nullptr) return nullptr;
    std::memcpy(text, field, kept);
    text[kept] = '\0';
    return text;
}

char* copy_string(const char* text) {
    std::size_t n = std::strlen(text);
    ErrorCode before = last_error;
    auto* copy = static_cast<char*>(guarded_malloc(n + 1));
    last_error = before;
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n + 1);
    return copy;
}

Module* load_module(std::FILE* stream) {
    reset_template(stream);
    auto* result = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (result == nullptr) return nullptr;
    for (const Reader* reader : readers) {
        if (reader->probe()) return run_reader(*reader, result);
    }
    last_error = ERR_UNKNOWN;
    the_template = Module{};
    guarded_free(result);
    return nullptr;
}

int stream_holds_module(std::FILE* stream) {
    reset_template(stream);
    int verdict = 0;
    for (const Reader* reader : readers) {
        if (reader == &mod_reader) {
            verdict = mod_resembles();
            break;
        }
        if (reader->probe()) {
            verdict = reader != &orb_reader;
            break;
        }
    }
    the_template = Module{};
    last_error = ERR_NONE;
    return verdict;
}

Module* load_module_as(std::size_t reader_index, std::FILE* stream) {
    reset_template(stream);
    if (reader_index >= reader_count) {
        last_error = ERR_UNKNOWN;
        return nullptr;
    }
    auto* result = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (result == nullptr) return nullptr;
    return run_reader(*readers[reader_index], result);
}

int load_samples(Module* module) {
    for (std::size_t i = 0; i < module->sample_count; ++i) {
        SampleInfo& s = module->samples[i];
        if (s.length == 0) continue;
        bool placed = s.seek_pos == 0 || std::fseek(module->source, static_cast<long>(s.seek_pos), SEEK_SET) == 0;
        const SampleLoader loader = current_loader();
        last_error = ERR_NONE;
        std::int16_t handle = placed && loader != nullptr ? loader(module->source, &s) : -1;
        if (handle < 0) return last_error != ERR_NONE ? 0 : fail(ERR_SAMPLE);
        s.handle = handle;
    }
    return 1;
}

namespace {
std::atomic<std::uint64_t> freed_track_tables{0};
}  // namespace

std::uint64_t track_tables_freed() { return freed_track_tables.load(std::memory_order_acquire); }

void free_module(Module* module) {
    if (module == nullptr) return;
    guarded_free(module->mod_type);
    guarded_free(module->pattern_tracks);
    guarded_free(module->pattern_rows);
    if (module->tracks != nullptr) {
        guarded_free_all(module->tracks, module->track_count);
        guarded_free(module->tracks);
        freed_track_tables.fetch_add(1, std::memory_order_release);
    }
    if (module->samples != nullptr) {
        const SampleUnloader unloader = current_unloader();
        for (std::size_t i = 0; i < module->sample_count; ++i) {
            SampleInfo& s = module->samples[i];
            if (s.handle >= 0 && unloader != nullptr) unloader(s.handle, &s);
            guarded_free(s.name);
        }
        guarded_free(module->samples);
    }
    guarded_free(module->title);
    guarded_free(module);
}

const std::uint8_t* module_track(const Module& module, unsigned pattern, unsigned channel) {
    if (pattern >= module.pattern_count || channel >= module.channel_count || module.pattern_tracks == nullptr ||
        module.tracks == nullptr) {
        return nullptr;
    }
    const std::uint16_t number = module.pattern_tracks[std::size_t{pattern} * module.channel_count + channel];
    return number < module.track_count ? module.tracks[number] : nullptr;
}

}  // namespace ruzizi
