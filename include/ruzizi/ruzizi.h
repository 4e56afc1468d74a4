// RUZIZI: read tracker modules (MOD, MTM, S3M, ULT, FAR, 669) and ORB files into one
// module record whose note data are tracks in a single compact event stream.
//
// A player calls load_module() on an open binary stream and owns the returned Module
// until it calls free_module(). Every function that can fail returns 1 on success and
// 0 (or a null pointer) on failure and leaves the reason in last_error; there are no
// exceptions.
//
// Threads: each thread has its own last_error and row cursor, and several threads may
// load, read and free different modules at the same time. The sample hooks and the
// untagged-MOD flag are process-wide settings: make them once, before loading on any
// thread.
//
// This header is valid C++17 and needs nothing beyond the standard library.
#ifndef RUZIZI_RUZIZI_H
#define RUZIZI_RUZIZI_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace ruzizi {

// "X.Y.Z", the version of the library.
const char* ruzizi_version();

// --- Module record --------------------------------------------------------------

inline constexpr std::uint16_t SAMPLE_16BIT = 0x0001;   // frames of two bytes, little-endian
inline constexpr std::uint16_t SAMPLE_SIGNED = 0x0004;  // two's complement data, else unsigned
inline constexpr std::uint16_t SAMPLE_LOOP = 0x0008;    // loop active

struct SampleInfo {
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
    // 256 or loop points past a sample's end; check before indexing, or use
    // module_track().
    std::uint16_t* pattern_tracks;  // pattern_count x channel_count, pattern-major, owned
    std::uint8_t* pattern_rows;     // last row number of each pattern (63 = 64 rows), owned
    std::uint8_t** tracks;          // track_count owned track byte strings (may hold nulls)
};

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
    ERR_BANK_FULL,  // the player's sample bank holds as many samples as it can (see bank_sample)
};

// The reason of the calling thread's last failure.
extern thread_local ErrorCode last_error;

// Text of the current last_error, e.g. "Unknown type of module".
const char* module_error_text();
const char* error_text(ErrorCode code);

// --- Loading -----------------------------------------------------------------------

// Sample-load hook: gets the input stream positioned at the sample's data; returns a
// handle (negative = failure). It must consume exactly the sample's data, length
// bytes or twice that for SAMPLE_16BIT: a sample with seek_pos 0 is read from where
// the previous one ended. A hook that fails may leave its own reason in last_error,
// else the load fails with ERR_SAMPLE. Sample-unload hook: gets a handle back on free_module.
using SampleLoader = std::int16_t (*)(std::FILE* stream, SampleInfo* sample);
using SampleUnloader = void (*)(std::int16_t handle, SampleInfo* sample);

void set_sample_loader(SampleLoader hook);
void set_sample_unloader(SampleUnloader hook);

// Accept untagged 15-sample MODs (off by default).
void allow_untagged_mod(std::uint16_t flag);
std::uint16_t untagged_mod_allowed();

// Read a module from an open binary stream. Returns a new Module owned by the caller,
// or null with last_error set; a failed load leaves nothing allocated.
[[nodiscard]] Module* load_module(std::FILE* stream);

// Hand every sample with data to the sample-load hook in table order, seeking to
// seek_pos where it is not 0. Returns 1, or 0 with last_error = ERR_SAMPLE (or the
// failing hook's own reason, such as ERR_BANK_FULL). Call it
// right after load_module, before anything else moves the stream: samples with
// seek_pos 0 begin where the reader left it. Without a hook every sample fails.
[[nodiscard]] int load_samples(Module* module);

// Release a module and everything it owns; null is ignored. Calls the sample-unload
// hook for every sample whose handle is 0 or more. The source stream stays open: it
// belongs to the caller.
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

// --- The track stream ----------------------------------------------------------------
//
// One byte string per channel and pattern, row records ended by 0. A row record is a
// header byte H and the row's events. H & 0x1F is the size of the whole record
// (header included, 1..31); H >> 5 is a repeat count r, the record standing for r + 1
// equal rows. The header 0 ends the track; 0x01 is an empty row. An event is an
// opcode byte followed by its operands (one byte for every opcode).

enum Opcode : std::uint8_t {
    OP_NOTE = 1,        // note in semitones, 48 = C in octave 4 (period 428)
    OP_INSTRUMENT = 2,  // sample number from 0
    OP_EFFECT_0 = 3,    // OP_EFFECT_0 + e carries effect e of the MOD effect column
    OP_EFFECT_1, OP_EFFECT_2, OP_EFFECT_3, OP_EFFECT_4, OP_EFFECT_5, OP_EFFECT_6, OP_EFFECT_7,
    OP_EFFECT_8, OP_EFFECT_9, OP_EFFECT_A, OP_EFFECT_B, OP_EFFECT_C, OP_EFFECT_D, OP_EFFECT_E,
    OP_EFFECT_F,        // set speed; values above 32 set the tempo
    OP_S3M_C,           // S3M commands C, D, E, F with their parameter unchanged
    OP_S3M_D,
    OP_S3M_E,
    OP_S3M_F,
};
static_assert(OP_EFFECT_F == 18 && OP_S3M_F == 22, "opcodes are numbered without gaps");

inline constexpr std::uint8_t opcode_operand_counts[23] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
inline constexpr std::size_t OPCODE_COUNT = sizeof opcode_operand_counts;

// The track of a pattern's channel, or null when the pattern, the channel or the
// pattern_tracks entry names nothing the module holds (or the track is null).
const std::uint8_t* module_track(const Module& module, unsigned pattern, unsigned channel);

// Bytes of a finished track, terminator included (repeat bits do not count).
std::size_t track_length(const std::uint8_t* track);

// --- Row access: reading a finished track back --------------------------------------

// The record that holds row `row` (from 0), or null when the track ends first. The
// track must not be null.
const std::uint8_t* row_find(const std::uint8_t* track, unsigned row);
// Make the record current; returns its size (H & 0x1F). The current row is one cursor
// per thread: read one row at a time, and keep the track alive meanwhile.
int row_begin(const std::uint8_t* record);
// The next byte of the current row, or 0 at its end.
std::uint8_t row_next_byte();
// Read past the operands of opcode (an opcode outside the table has none).
void row_skip_operands(std::uint8_t opcode);

}  // namespace ruzizi

#endif
