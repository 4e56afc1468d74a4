// The in-memory module record and the loader frame.
//
// A player or converter calls load_module() on an open binary stream and owns the
// returned Module until it calls free_module(). Every function that can fail
// returns 1 on success and 0 (or a null pointer) on failure and leaves the reason
// in last_error; there are no exceptions. Only one module is loaded at a time:
// the frame's state (template, last_error, hooks) is module-level and not
// reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// --- Module record --------------------------------------------------------------

inline constexpr std::uint16_t SAMPLE_16BIT = 0x0001;   // frames of two bytes
inline constexpr std::uint16_t SAMPLE_SIGNED = 0x0004;  // two's complement data
inline constexpr std::uint16_t SAMPLE_LOOP = 0x0008;    // loop active

struct SampleInfo {
    // The first seven fields are persisted as 17 little-endian bytes
    // (sample_persist / sample_restore); the host layout is not that image.
    std::uint16_t base_rate;   // Hz at the reference pitch; 8363 without tuning
    std::uint8_t volume;       // default volume 0..64
    std::uint32_t length;      // in frames; a 16-bit frame is two bytes
    std::uint32_t loop_start;  // first frame of the loop
    std::uint32_t loop_end;    // frame at which the loop ends
    std::uint16_t flags;       // SAMPLE_* bits
    std::uint32_t seek_pos;    // absolute offset of the data, 0 = where the stream stands
    char* name;                // owned NUL-terminated copy, or null
    std::int16_t handle;       // sample-load hook result; -1 while not loaded
};

struct Module {
    // Persistent header: 299 bytes in the ORB file (header_persist / header_restore).
    std::uint8_t channel_count;   // at most 32
    std::uint16_t song_length;    // leading entries of positions that make up the song
    std::uint16_t pattern_count;
    std::uint16_t track_count;
    std::uint16_t sample_count;
    std::uint8_t initial_speed;   // ticks per row
    std::uint8_t initial_tempo;   // beats per minute
    std::uint8_t positions[256];  // order list
    std::uint8_t panning[32];     // 0 = hard left, 255 = hard right

    std::FILE* source;              // borrowed input stream, never closed by the module
    char* title;                    // owned, or null
    char* mod_type;                 // owned, or null when its copy failed
    SampleInfo* samples;            // sample_count records, owned
    // Taken from the file unchecked: a pattern_tracks entry may be >= track_count, a
    // positions entry >= pattern_count, and an ORB file may store a song_length above
    // 256; check before indexing.
    std::uint16_t* pattern_tracks;  // pattern_count x channel_count, pattern-major, owned
    std::uint8_t* pattern_rows;     // last row number of each pattern (63 = 64 rows), owned
    std::uint8_t** tracks;          // track_count owned track byte strings (may hold nulls)
};

inline constexpr std::size_t MODULE_HEADER_BYTES = 299;
inline constexpr std::size_t SAMPLE_PERSIST_BYTES = 17;

// Serialize the persistent header and the persisted sample fields field by field,
// little-endian, independent of the host's padding and byte order.
void header_persist(const Module& module, std::uint8_t out[MODULE_HEADER_BYTES]);
void header_restore(const std::uint8_t in[MODULE_HEADER_BYTES], Module& module);
void sample_persist(const SampleInfo& sample, std::uint8_t out[SAMPLE_PERSIST_BYTES]);
void sample_restore(const std::uint8_t in[SAMPLE_PERSIST_BYTES], SampleInfo& sample);

// Base rates in Hz for the finetune values 0..15 (8..15 stand for -8..-1).
inline constexpr std::uint16_t finetune_rates[16] = {8363, 8413, 8463, 8529, 8581, 8651, 8723, 8757,
                                                     7895, 7941, 7985, 8046, 8107, 8169, 8232, 8280};

// --- Errors ------------------------------------------------------------------------

enum ErrorCode : std::uint8_t {
    ERR_NONE,
    ERR_ALLOC,
    ERR_HEADER,
    ERR_UNKNOWN,
    ERR_TRACK,
    ERR_PATTERN,
    ERR_SAMPLEINFO,
    ERR_SAMPLE,
    ERR_WRITE,  // the converter's output could not be written
};

extern ErrorCode last_error;

// Text of the current last_error, e.g. "Unknown type of module".
const char* module_error_text();
const char* error_text(ErrorCode code);

// Set last_error and return 0, for `return fail(ERR_HEADER);`.
[[nodiscard]] inline int fail(ErrorCode why) {
    last_error = why;
    return 0;
}

// --- Console -----------------------------------------------------------------------

// Where the few in-run messages go ("Track overflow", "NULL track", progress lines).
// Standard output unless a caller installs another stream.
std::FILE* console();
void set_console(std::FILE* stream);

// --- Loading -----------------------------------------------------------------------

// Sample-load hook: gets the input stream positioned at the sample's data; returns a
// handle (negative = failure). It must consume exactly the sample's data, length
// bytes or twice that for SAMPLE_16BIT: a sample with seek_pos 0 is read from where
// the previous one ended. Sample-unload hook: gets a handle back on free_module.
using SampleLoader = std::int16_t (*)(std::FILE* stream, SampleInfo* sample);
using SampleUnloader = void (*)(std::int16_t handle, SampleInfo* sample);

void set_sample_loader(SampleLoader hook);
void set_sample_unloader(SampleUnloader hook);

// Accept untagged 15-sample MODs (off by default; the converter never sets it).
void allow_untagged_mod(std::uint16_t flag);
std::uint16_t untagged_mod_allowed();

// Read a module from an open binary stream. Returns a new Module owned by the caller,
// or null with last_error set; a failed load leaves nothing allocated.
[[nodiscard]] Module* load_module(std::FILE* stream);

// Read with one reader of the table (index into `readers`), skipping the probes. For
// fuzzing and tests that must reach a reader's body whatever the bytes hold.
[[nodiscard]] Module* load_module_as(std::size_t reader_index, std::FILE* stream);

// Hand every sample with data to the sample-load hook in table order, seeking to
// seek_pos where it is not 0. Returns 1, or 0 with last_error = ERR_SAMPLE. Call it
// right after load_module, before anything else moves the stream: samples with
// seek_pos 0 begin where the reader left it. Without a hook every sample fails.
[[nodiscard]] int load_samples(Module* module);

// Release a module and everything it owns; null is ignored. Calls the sample-unload
// hook installed at that time for every sample whose handle is 0 or more. The source
// stream stays open: it belongs to the caller.
void free_module(Module* module);

// Ownership in C++ callers: a module freed with free_module, a stream closed with fclose.
struct ModuleFree {
    void operator()(Module* m) const noexcept { free_module(m); }
};
using ModuleHandle = std::unique_ptr<Module, ModuleFree>;
struct FileClose {
    void operator()(std::FILE* f) const noexcept {
        if (f != nullptr) std::fclose(f);
    }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

// --- For readers: the template and shared helpers ----------------------------------

// The record the current reader fills; zeroed with the defaults before every load.
Module& module_template();
// The template's input stream.
std::FILE* source();

// Allocate like malloc/calloc; a request of 0 bytes or of more than 65535 bytes in one
// block, or a failed allocation, sets ERR_ALLOC and returns null.
[[nodiscard]] void* guarded_malloc(std::size_t size);
[[nodiscard]] void* guarded_calloc(std::size_t count, std::size_t size);
void guarded_free(void* block);
// A zero-filled table of count entries whose single-block limit is judged by
// entry_dos, the size an entry takes on the 16-bit platform the formats were made for
// (2 bytes a word, 4 a far pointer), while host_entry bytes are allocated for each.
[[nodiscard]] void* guarded_table(std::size_t count, std::size_t entry_dos, std::size_t host_entry);

// Table makers, sized by the template's counts. Each returns 1, or 0 with ERR_ALLOC.
// The single-block limit is counted in the sizes the tables take on the 16-bit
// platform the format was made for: 2 bytes a pattern_tracks entry, 4 bytes a track
// pointer, 27 bytes a sample record, so the same files load on every host.
[[nodiscard]] int make_pattern_tables();  // pattern_tracks numbered p*channels+c, rows 63
[[nodiscard]] int make_track_table();     // track_count null entries
[[nodiscard]] int make_sample_table();    // sample_count zeroed records, handle -1

// Fixed-width name field to an owned string: trailing bytes that are, as signed
// 8-bit values, at most 32 or at least 126 are dropped; null when nothing is left or
// the copy fails (last_error untouched).
[[nodiscard]] char* copy_name(const std::uint8_t* field, std::size_t width);
// Owned copy of a C string, or null when it fails (last_error untouched).
[[nodiscard]] char* copy_string(const char* text);

// --- Allocation accounting, for tests ------------------------------------------------

// Blocks handed out by the guarded helpers and not yet freed.
std::size_t live_blocks();
// Number of guarded allocation requests since the last reset.
std::size_t allocation_count();
// Make the n-th guarded allocation request from now fail (1 = the next one); 0 disarms.
void fail_allocation_at(std::size_t n);
