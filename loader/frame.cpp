// The loader frame: the load context, error codes, table makers, format detection, the
// readers' scratch, sample loading through a sink and the release of a module. The
// guarded heap is in heap.cpp, the name copies in names.cpp.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "loader/accounting.h"
#include "loader/load_context.h"
#include "loader/reader_kit.h"
#include "readers/readers.h"
#include "track/track.h"

#ifndef RUZIZI_VERSION_STRING
#error "the build passes the project version as RUZIZI_VERSION_STRING"
#endif

namespace ruzizi {

// Carries a load from an open source to a heap Module its caller owns. load_module_from asks the
// readers' probes in table order, and run_reader gives the first that claims the source its
// scratch, lets it fill the context's module and moves the result into the heap record. Failure
// comes back as null or 0, with the code in last_error, which each thread has to itself. The
// console, the sample hooks and the untagged flag are shared by the whole process instead.
// free_module_with takes apart finished and half-built modules alike.
thread_local ErrorCode last_error = ERR_NONE;

namespace {

// Settings a player makes once for the whole process.
std::atomic<std::FILE*> console_stream{nullptr};
// The hooks are read afresh at each sample load or unload, so replacing one also affects modules
// that are already loaded.
std::atomic<SampleLoader> sample_loader{nullptr};
std::atomic<SampleUnloader> sample_unloader{nullptr};
std::atomic<std::uint16_t> untagged_mod_flag{0};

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
// The texts are indexed by error code, so a change of ERR_BANK_FULL without a matching change in
// the table stops the build.
static_assert(sizeof error_texts / sizeof error_texts[0] == ERR_BANK_FULL + 1);

// Sizes of the table entries on that platform: a 16-bit word, a far pointer, and a
// sample record of 17 persisted bytes plus seek_pos, a far name pointer and the handle.
constexpr std::uint64_t DOS_TRACK_NUMBER = 2, DOS_TRACK_POINTER = 4, DOS_SAMPLE_RECORD = 27;

// A failure halfway leaves the blocks made so far in the scratch; run_reader releases them whether
// this succeeds or not.
[[nodiscard]] int prepare_scratch(const Reader& reader, LoadContext& load) {
    if (reader.track_capacity != 0 && !load.builder().init(reader.track_capacity)) return 0;
    ReaderScratch& scratch = load.scratch();
    for (std::size_t i = 0; i < READER_SCRATCH_SLOTS; ++i) {
        if (reader.scratch_bytes[i] == 0) continue;
        scratch.blocks[i] = static_cast<std::uint8_t*>(guarded_calloc(reader.scratch_bytes[i], 1));
        if (scratch.blocks[i] == nullptr) return 0;
    }
    return 1;
}

// The pointers are cleared as they are freed, so releasing twice does not free a block twice.
void release_scratch(LoadContext& load) {
    load.builder().done();
    ReaderScratch& scratch = load.scratch();
    for (std::uint8_t*& block : scratch.blocks) {
        guarded_free(block);
        block = nullptr;
    }
    guarded_free(scratch.sized_block);
    scratch.sized_block = nullptr;
}

// Scratch goes back on both outcomes, and the module's tables move to the heap record before the
// outcome is checked. A failed read can thus be cleaned up by free_module_with, including samples
// the sink had already loaded.
Module* run_reader(const Reader& reader, LoadContext& load, Module* result) {
    const int ok = prepare_scratch(reader, load) && reader.read(load);
    release_scratch(load);
    // The source then stands right after the last byte the reader took.
    load.source().settle();
    *result = load.module();
    load.module() = Module{};  // the record owns the tables now
    if (ok) return result;
    free_module_with(result, load.samples());
    return nullptr;
}

std::int16_t load_through_hook(void*, ByteSource& source, SampleInfo& sample) {
    const SampleLoader loader = sample_loader.load(std::memory_order_relaxed);
    // file() first returns peeked bytes to the stream, so the hook starts reading where the source
    // logically stands. Sources that are not streams give null here, and the sample fails with -1.
    std::FILE* stream = source.file();
    return loader != nullptr && stream != nullptr ? loader(stream, &sample) : std::int16_t{-1};
}

void unload_through_hook(void*, std::int16_t handle, SampleInfo& sample) {
    const SampleUnloader unloader = sample_unloader.load(std::memory_order_relaxed);
    if (unloader != nullptr) unloader(handle, &sample);
}
}  // namespace

SampleSink process_sample_sink() { return {load_through_hook, unload_through_hook, nullptr}; }

LoadOptions default_load_options() {
    return {untagged_mod_allowed() != 0, process_sample_sink(), messages_to(console())};
}

LoadContext::LoadContext(ByteSource& source, const LoadOptions& options)
    : source_(source), options_(options), builder_(options.messages) {
    // Clears the code of an earlier load on this thread, so that a later failure is not mistaken
    // for it.
    last_error = ERR_NONE;
    // Channels 0 to 3 get 0, 255, 255, 0, and the pattern repeats every four channels: for i = 1,
    // 2 & 2 is set and gives 255; for i = 3, 4 & 2 is clear and gives 0.
    for (unsigned i = 0; i < 32; ++i) module_.panning[i] = ((i + 1) & 2) != 0 ? 255 : 0;
}

const char* ruzizi_version() { return RUZIZI_VERSION_STRING; }

// There is one such block at a time: a new request frees the previous one, so pointers into it
// must no longer be used. The block is zeroed, is null on failure, and goes away with the rest of
// the scratch after the read.
std::uint8_t* ReaderScratch::sized(std::size_t bytes) {
    guarded_free(sized_block);
    sized_block = static_cast<std::uint8_t*>(guarded_calloc(bytes, 1));
    return sized_block;
}

const char* error_text(ErrorCode code) {
    return code <= ERR_BANK_FULL ? error_texts[code] : "Unknown error";
}
const char* module_error_text() { return error_text(last_error); }

// Without a stream set, output goes to stdout; setting null restores that.
std::FILE* console() {
    std::FILE* stream = console_stream.load(std::memory_order_relaxed);
    return stream != nullptr ? stream : stdout;
}
void set_console(std::FILE* stream) { console_stream.store(stream, std::memory_order_relaxed); }

void set_sample_loader(SampleLoader hook) { sample_loader.store(hook, std::memory_order_relaxed); }
void set_sample_unloader(SampleUnloader hook) { sample_unloader.store(hook, std::memory_order_relaxed); }
void allow_untagged_mod(std::uint16_t flag) { untagged_mod_flag.store(flag, std::memory_order_relaxed); }
std::uint16_t untagged_mod_allowed() { return untagged_mod_flag.load(std::memory_order_relaxed); }

// pattern_count and channel_count must be set before this call. Both tables are attached to the
// module together or not at all, so a failure leaves no half-made pair behind.
int LoadContext::make_pattern_tables() {
    Module& m = module_;
    // At most 65535 patterns of 32 channels: the count fits any size_t.
    const std::size_t entries = std::size_t{m.pattern_count} * m.channel_count;
    auto* tracks = static_cast<std::uint16_t*>(guarded_table(entries, DOS_TRACK_NUMBER, sizeof(std::uint16_t)));
    if (tracks == nullptr) return 0;
    auto* rows = static_cast<std::uint8_t*>(guarded_calloc(m.pattern_count, 1));
    if (rows == nullptr) {
        guarded_free(tracks);
        return 0;
    }
    // Tracks are numbered in pattern order to begin with: with 4 channels, pattern 2 and channel 3
    // get track 2 * 4 + 3 = 11. module_track uses the same index formula.
    for (std::size_t i = 0; i < entries; ++i) tracks[i] = static_cast<std::uint16_t>(i);
    std::memset(rows, 63, m.pattern_count);
    m.pattern_tracks = tracks;
    m.pattern_rows = rows;
    return 1;
}

// track_count must be set first; free_module_with later frees that many entries, so the count must
// not grow afterwards.
int LoadContext::make_track_table() {
    Module& m = module_;
    m.tracks = static_cast<std::uint8_t**>(guarded_table(m.track_count, DOS_TRACK_POINTER, sizeof(std::uint8_t*)));
    return m.tracks != nullptr;
}

int LoadContext::make_sample_table() {
    Module& m = module_;
    m.samples = static_cast<SampleInfo*>(guarded_table(m.sample_count, DOS_SAMPLE_RECORD, sizeof(SampleInfo)));
    if (m.samples == nullptr) return 0;
    // 0 is a valid handle, so -1 marks a sample that was not loaded. If loading stops partway,
    // free_module_with unloads just the samples that got a handle.
    for (std::size_t i = 0; i < m.sample_count; ++i) m.samples[i].handle = -1;
    return 1;
}

Module* load_module_from(ByteSource& source, const LoadOptions& options) {
    LoadContext load(source, options);
    auto* result = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (result == nullptr) return nullptr;
    // The first probe to claim the source wins, so the table's order decides between formats whose
    // probes would both accept a file.
    for (const Reader* reader : readers) {
        if (reader->probe(load)) return run_reader(*reader, load, result);
    }
    last_error = ERR_UNKNOWN;
    guarded_free(result);
    return nullptr;
}

// Skips the probes and trusts the caller's choice of reader. The index is checked before the
// record is allocated, so that early return has nothing to free.
Module* load_module_as(std::size_t reader_index, ByteSource& source, const LoadOptions& options) {
    LoadContext load(source, options);
    if (reader_index >= reader_count) {
        last_error = ERR_UNKNOWN;
        return nullptr;
    }
    auto* result = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
    if (result == nullptr) return nullptr;
    return run_reader(*readers[reader_index], load, result);
}

// The result is an index into the readers table, the same numbering load_module_as takes, or -1
// when no probe claims the source.
int probe_format(ByteSource& source, bool untagged) {
    LoadOptions options;
    options.untagged = untagged;
    LoadContext load(source, options);
    for (std::size_t i = 0; i < reader_count; ++i) {
        if (readers[i]->probe(load)) return static_cast<int>(i);
    }
    return -1;
}

Module* load_module(std::FILE* stream) {
    ByteSource source(stream);
    Module* module = load_module_from(source, default_load_options());
    // The stream is remembered for load_samples, which reads from it again; the caller must keep
    // it open until then.
    if (module != nullptr) module->source = stream;
    return module;
}

Module* load_module_as(std::size_t reader_index, std::FILE* stream) {
    ByteSource source(stream);
    Module* module = load_module_as(reader_index, source, default_load_options());
    if (module != nullptr) module->source = stream;
    return module;
}

// Walks the readers until one has a resembles test or claims the stream. A resembles test ends the
// walk whatever it answers, so readers placed after it are not asked. A claimed file counts as a
// module unless its reader is marked as converter output.
int stream_holds_module(std::FILE* stream) {
    ByteSource source(stream);
    const LoadOptions options;
    LoadContext load(source, options);
    int verdict = 0;
    for (const Reader* reader : readers) {
        if (reader->resembles != nullptr) {
            verdict = reader->resembles(load);
            break;
        }
        if (reader->probe(load)) {
            verdict = !reader->converter_output;
            break;
        }
    }
    // The answer is the return value alone; codes noted by the probes are not left for the caller
    // to find.
    last_error = ERR_NONE;
    return verdict;
}

// Loads the samples in table order and stops at the first failure. Handles obtained until then
// stay in the table for free_module_with to unload.
int load_samples_from(Module* module, ByteSource& source, const SampleSink& sink) {
    for (std::size_t i = 0; i < module->sample_count; ++i) {
        SampleInfo& s = module->samples[i];
        // Empty samples are not passed to the sink and keep their handle of -1.
        if (s.length == 0) continue;
        // A seek_pos of 0 means no offset is given, so the sample is read from where the source
        // stands, for instance right after the previous one.
        const bool placed = s.seek_pos == 0 || source.seek(s.seek_pos);
        // Cleared for each sample so that the check below can tell whether the sink set a code of
        // its own. That code is kept; otherwise the failure is reported as ERR_SAMPLE.
        last_error = ERR_NONE;
        std::int16_t handle = placed && sink.load != nullptr ? sink.load(sink.user, source, s) : -1;
        if (handle < 0) return last_error != ERR_NONE ? 0 : fail(ERR_SAMPLE);
        s.handle = handle;
    }
    return 1;
}

int load_samples(Module* module) {
    ByteSource source(module->source);
    return load_samples_from(module, source, process_sample_sink());
}

// Pass the sink that loaded the samples, since their handles go back to it. Tables that were never
// made are null and are passed over, which lets a failed load end here too.
void free_module_with(Module* module, const SampleSink& sink) {
    if (module == nullptr) return;
    guarded_free(module->mod_type);
    guarded_free(module->pattern_tracks);
    guarded_free(module->pattern_rows);
    if (module->tracks != nullptr) {
        for (std::size_t i = 0; i < module->track_count; ++i) guarded_free(module->tracks[i]);
        guarded_free(module->tracks);
    }
    if (module->samples != nullptr) {
        for (std::size_t i = 0; i < module->sample_count; ++i) {
            SampleInfo& s = module->samples[i];
            // The sink receives the sample record as well, so it is called before the name is
            // freed.
            if (s.handle >= 0 && sink.unload != nullptr) sink.unload(sink.user, s.handle, s);
            guarded_free(s.name);
        }
        guarded_free(module->samples);
    }
    guarded_free(module->title);
    guarded_free(module);
}

// Uses the process-wide unload hook; a module loaded through another sink needs free_module_with
// and that sink.
void free_module(Module* module) { free_module_with(module, process_sample_sink()); }

// Looks up the track through the pattern table: with 4 channels, pattern 2 and channel 1 read
// entry 9. The number found there is checked against track_count as well, so one that names no
// track gives null, as does a place outside the tables.
const std::uint8_t* module_track(const Module& module, unsigned pattern, unsigned channel) {
    if (pattern >= module.pattern_count || channel >= module.channel_count || module.pattern_tracks == nullptr ||
        module.tracks == nullptr) {
        return nullptr;
    }
    const std::uint16_t number = module.pattern_tracks[std::size_t{pattern} * module.channel_count + channel];
    return number < module.track_count ? module.tracks[number] : nullptr;
}

}  // namespace ruzizi
