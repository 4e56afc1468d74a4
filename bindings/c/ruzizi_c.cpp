// The C interface over the loader, the converter and the player. A handle owns what its
// calls need (the module record, its sample frames, the player), so nothing here lives
// outside a handle and no process-wide setting is read or changed.
#include <ruzizi/ruzizi_c.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <ruzizi/player.h>
#include <ruzizi/ruzizi.h>

#include "convert/convert_memory.h"
#include "loader/load_context.h"
#include "loader/module.h"
#include "player/sample_read.h"
#include "readers/readers.h"
#include "track/cell_text.h"

namespace {

using ruzizi::Module;

// The unary plus turns values of unrelated enums into plain integers before they are compared.
// Because the numbers agree, load_from and ruzizi_convert can hand ruzizi::last_error to a C
// caller without a translation table.
static_assert(+RUZIZI_ERROR_ALLOC == +ruzizi::ERR_ALLOC && +RUZIZI_ERROR_HEADER == +ruzizi::ERR_HEADER &&
              +RUZIZI_ERROR_UNKNOWN == +ruzizi::ERR_UNKNOWN && +RUZIZI_ERROR_TRACK == +ruzizi::ERR_TRACK &&
              +RUZIZI_ERROR_PATTERN == +ruzizi::ERR_PATTERN && +RUZIZI_ERROR_SAMPLEINFO == +ruzizi::ERR_SAMPLEINFO &&
              +RUZIZI_ERROR_SAMPLE == +ruzizi::ERR_SAMPLE && +RUZIZI_ERROR_WRITE == +ruzizi::ERR_WRITE,
              "the loader's codes keep their numbers");
// The index probe_format returns is stored and given out as the format number, and
// ruzizi_format_name uses that same number as an index into ruzizi::readers. Reordering the table
// would change public numbers, so it stops the build here.
static_assert(+RUZIZI_FORMAT_MTM == +ruzizi::READER_MTM && +RUZIZI_FORMAT_669 == +ruzizi::READER_669 &&
              +RUZIZI_FORMAT_ULT == +ruzizi::READER_ULT && +RUZIZI_FORMAT_S3M == +ruzizi::READER_S3M &&
              +RUZIZI_FORMAT_FAR == +ruzizi::READER_FAR && +RUZIZI_FORMAT_ORB == +ruzizi::READER_ORB &&
              +RUZIZI_FORMAT_MOD == +ruzizi::READER_MOD,
              "formats are numbered as the readers' table is ordered");
// ruzizi_module_sample copies a sample's flags out as they are, so the bits must mean the same on
// both sides.
static_assert(+RUZIZI_SAMPLE_16BIT == +ruzizi::SAMPLE_16BIT && +RUZIZI_SAMPLE_SIGNED == +ruzizi::SAMPLE_SIGNED &&
              +RUZIZI_SAMPLE_LOOP == +ruzizi::SAMPLE_LOOP);
// ruzizi_module_cell gives out raw track opcodes as effect kinds, so these public names must stay
// equal to the opcodes.
static_assert(+RUZIZI_EFFECT_MOD == +ruzizi::OP_EFFECT_0 && +RUZIZI_EFFECT_S3M_C == +ruzizi::OP_S3M_C);

// The texts of the codes this interface adds after the loader's.
constexpr const char* interface_error_texts[] = {"Invalid argument", "Could not open the file", "Could not read the input"};
// ruzizi_error_text finds a text by its distance from RUZIZI_ERROR_WRITE, so a code added without
// its text, or a text without its code, must not compile.
static_assert(sizeof interface_error_texts / sizeof interface_error_texts[0] == RUZIZI_ERROR_READ - RUZIZI_ERROR_WRITE);

// A size in bytes, used as a count of entries: right as long as one entry of positions takes one
// byte. The operand of sizeof is not evaluated, so no Module is built.
constexpr std::size_t ORDER_LIST_ENTRIES = sizeof Module{}.positions;

// Returns the 0 that the int functions use for failure, so that a caller can write `return
// fail(...)`. The error pointer is optional throughout the interface.
int fail(int* error, int code) {
    if (error != nullptr) *error = code;
    return 0;
}

// Success overwrites the caller's error too, so a code left by an earlier call is not mistaken for
// this one's.
int succeed(int* error) {
    if (error != nullptr) *error = RUZIZI_OK;
    return 1;
}

// The same for functions that return a handle; T appears in no argument, so each call has to name
// it.
template <class T>
T* fail_null(int* error, int code) {
    fail(error, code);
    return nullptr;
}

// Lets a C caller print a missing title or name without a null check. Nobody may free the result:
// it is either the pointer passed in or a literal.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// What the opaque handles stand for. The C types are never defined: a handle is one of
// these cast, so the library defines no C++ symbol outside namespace ruzizi.
struct LoadedModule {
    // Owned, and released by the destructor. It is still null when a load ends at the probe, so
    // the destructor passes null on in that case.
    ruzizi::Module* record = nullptr;
    // An index into ruzizi::readers once the probe has matched; negative before that and when no
    // reader knows the data.
    int format = -1;
    // Each sample's frames as signed 16 bits, sample i at index i ({null, 0} when it has
    // none), owned by frame_blocks[i].
    std::vector<ruzizi::SampleFrames> frames;
    // Parallel to frames: both have one entry for each sample of the record, and an entry here
    // owns what the same entry there points to.
    std::vector<std::unique_ptr<std::int16_t[]>> frame_blocks;

    // Has to be spelled out, since declaring the copy constructor, even as deleted, removes the
    // implicit default one. Copying is ruled out because two copies would free the same record.
    LoadedModule() = default;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    // The handles are the module's own; no process-wide hook may see them.
    ~LoadedModule() { ruzizi::free_module_with(record, ruzizi::SampleSink{}); }
};

// Holds the C++ player by unique_ptr, so that the delete in ruzizi_player_free destroys it as
// well.
struct OpenPlayer {
    std::unique_ptr<ruzizi::Player> player;
};

// The casts undo the ones made in load_from and ruzizi_player_open, so only a handle from there
// may come in. None of the four checks for null: a null handle stays null, and the caller must
// test before it dereferences.
LoadedModule* from(ruzizi_module* handle) { return reinterpret_cast<LoadedModule*>(handle); }
const LoadedModule* from(const ruzizi_module* handle) { return reinterpret_cast<const LoadedModule*>(handle); }
OpenPlayer* from(ruzizi_player* handle) { return reinterpret_cast<OpenPlayer*>(handle); }
const OpenPlayer* from(const ruzizi_player* handle) { return reinterpret_cast<const OpenPlayer*>(handle); }

using ModuleBox = std::unique_ptr<LoadedModule>;

// The sample sink of a C load: each sample's data decoded into frames the module keeps
// (a sample cut short keeps the frames that are there, as the bank does). The handle is
// the sample's own number; nothing needs it back, as the frames go with the module.
std::int16_t keep_sample_frames(void* user, ruzizi::ByteSource& source, ruzizi::SampleInfo& sample) {
    // The user pointer is the box that load_from put into options.samples.
    LoadedModule& box = *static_cast<LoadedModule*>(user);
    // The sink is not told the sample's number, so it is worked out from the address: &samples[3]
    // - samples is 3. This needs the sample to be an element of this record's own array, with the
    // record already stored in the box.
    const auto index = static_cast<std::size_t>(&sample - box.record->samples);
    ruzizi::ReadFrames read;
    if (!ruzizi::read_sample_frames(source, sample, read)) return -1;
    // The raw pointer is taken before the move in the next line, which leaves read.frames empty.
    // The move hands over ownership without moving the array, so the pointer stays good.
    box.frames[index] = {read.frames.get(), read.count};
    box.frame_blocks[index] = std::move(read.frames);
    // Capped because -1 is this function's failure value and a plain cast could turn negative:
    // index 40000 would become -25536, where the cap gives 32767.
    return static_cast<std::int16_t>(std::min<std::size_t>(index, INT16_MAX));
}

// A caller's input, remembering whether a read of it failed: the source sees a failed
// read as the end of the data, so that the readers stop as they do at an end.
struct CallerInput {
    // Borrowed from the caller of ruzizi_load_io and used only while that call runs.
    const ruzizi_io* io;
    bool failed = false;

    // The three callbacks are static so that they convert to plain function pointers; the object
    // itself travels through user.
    static std::size_t read(void* user, void* into, std::size_t bytes) {
        auto& in = *static_cast<CallerInput*>(user);
        // A failure is final: after it the caller's function is not called again, and later reads
        // see an end of data.
        if (in.failed) return 0;
        const std::size_t got = in.io->read(in.io->user, into, bytes);
        // A count above the request is treated as a failure as well, since the buffer holds only
        // `bytes`: 5000 returned for 4096 asked gives 0 and sets failed.
        if (got == RUZIZI_IO_ERROR || got > bytes) {
            in.failed = true;
            return 0;
        }
        return got;
    }
    // The result of a seek is passed through and does not set failed. A refused rewind in
    // load_from is therefore reported as a header error, not as a read error.
    static int seek(void* user, std::uint64_t offset) {
        auto& in = *static_cast<CallerInput*>(user);
        return in.io->seek(in.io->user, offset);
    }
    static std::int64_t tell(void* user) {
        auto& in = *static_cast<CallerInput*>(user);
        return in.io->tell(in.io->user);
    }
};

// The load itself: the format by the readers' probes, the module by that reader, then
// the sample data into the module's own frames. The readers' messages go nowhere: a C
// caller has no console. A failed read of a caller's input fails the load whatever was
// read until then.
ruzizi_module* load_from(ruzizi::ByteSource& source, unsigned flags, const CallerInput* caller, int* error) {
    // The nothrow form gives null in place of an exception. From here the box owns everything, so
    // each early return below releases what was loaded so far.
    ModuleBox box{new (std::nothrow) LoadedModule};
    if (!box) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ALLOC);
    // Asked before a stage's own result is judged. A failed read looks like an end of data, so the
    // probe might otherwise report an unknown format for a file that merely could not be read.
    auto failed_read = [&] { return caller != nullptr && caller->failed; };
    ruzizi::LoadOptions options;
    options.untagged = (flags & RUZIZI_UNTAGGED_MOD) != 0;
    // The box's address goes along as user, which is how keep_sample_frames finds the record and
    // its vectors.
    options.samples = {keep_sample_frames, nullptr, box.get()};
    box->format = ruzizi::probe_format(source, options.untagged);
    if (failed_read()) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_READ);
    if (box->format < 0) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_UNKNOWN);
    // The probe has read from the source, and the chosen reader has to start at the first byte
    // again.
    if (!source.rewind()) return fail_null<ruzizi_module>(error, failed_read() ? RUZIZI_ERROR_READ : RUZIZI_ERROR_HEADER);
    box->record = ruzizi::load_module_as(static_cast<std::size_t>(box->format), source, options);
    if (box->record == nullptr) {
        return fail_null<ruzizi_module>(error, failed_read() ? RUZIZI_ERROR_READ : static_cast<int>(ruzizi::last_error));
    }
    // Both vectors must have their full size before load_samples_from runs, because the sink
    // writes to them by index. The entries start as {null, 0}, which is what a sample without data
    // keeps.
    box->frames.assign(box->record->sample_count, ruzizi::SampleFrames{nullptr, 0});
    box->frame_blocks.resize(box->record->sample_count);
    const int samples_read = ruzizi::load_samples_from(box->record, source, options.samples);
    // Needed even when the samples seem to have loaded: the sink accepts a sample that is cut
    // short, so a read failing halfway would otherwise pass as a complete module.
    if (failed_read()) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_READ);
    if (!samples_read) return fail_null<ruzizi_module>(error, ruzizi::last_error);
    succeed(error);
    // release() gives up ownership, so the box no longer frees the module; ruzizi_module_free does
    // that from now on.
    return reinterpret_cast<ruzizi_module*>(box.release());
}

// pattern_rows holds the number of the last row, hence the <=: a value of 63 allows rows 0 to 63.
// The pattern is tested first, as it is the index into pattern_rows.
bool cell_in_range(const ruzizi_module* module, unsigned pattern, unsigned row, unsigned channel) {
    if (module == nullptr) return false;
    const Module& m = *from(module)->record;
    return pattern < m.pattern_count && channel < m.channel_count && row <= m.pattern_rows[pattern];
}

// Values out of range are folded into valid ones here, so config_in_range has to look at the C
// struct itself and not only at this result.
ruzizi::PlayerConfig cpp_config(const ruzizi_player_config& c) {
    ruzizi::PlayerConfig config;
    config.rate = c.rate;
    config.stereo = c.stereo != 0;
    // Any value other than NONE becomes LINEAR.
    config.interpolation = c.interpolation == RUZIZI_INTERPOLATION_NONE ? ruzizi::Interpolation::NONE
                                                                        : ruzizi::Interpolation::LINEAR;
    config.loops = c.repeat;
    // Capped before narrowing to 8 bits: 356 would wrap to 100 and look like a proper setting,
    // while 255 remains visibly too large.
    config.separation = static_cast<std::uint8_t>(std::min(c.separation, 255u));
    config.fade_seconds = c.fade_seconds;
    config.forever = c.forever != 0;
    config.gain_db = c.gain_db;
    return config;
}

// The caller's settings, or the defaults when it gave none.
ruzizi_player_config settings_or_default(const ruzizi_player_config* config) {
    // A given config replaces all the fields; there is no merging by field. A caller who wants to
    // change one setting should start from ruzizi_player_config_default.
    ruzizi_player_config settings;
    ruzizi_player_config_default(&settings);
    if (config != nullptr) settings = *config;
    return settings;
}

// Interpolation and separation are tested on the raw values, which cpp_config would alter; the
// remaining checks are left to player_config_valid.
bool config_in_range(const ruzizi_player_config& c) {
    return (c.interpolation == RUZIZI_INTERPOLATION_NONE || c.interpolation == RUZIZI_INTERPOLATION_LINEAR) &&
           c.separation <= 100 && ruzizi::player_config_valid(cpp_config(c));
}

}  // namespace

extern "C" {

const char* ruzizi_version(void) { return ruzizi::ruzizi_version(); }

const char* ruzizi_error_text(int code) {
    // Codes from 0 to RUZIZI_ERROR_WRITE are the loader's and share its texts; the static_assert
    // above on equal numbers makes the cast right.
    if (code >= 0 && code <= RUZIZI_ERROR_WRITE) return ruzizi::error_text(static_cast<ruzizi::ErrorCode>(code));
    // The first code after RUZIZI_ERROR_WRITE maps to index 0, "Invalid argument", and
    // RUZIZI_ERROR_READ to the last entry.
    if (code > RUZIZI_ERROR_WRITE && code <= RUZIZI_ERROR_READ) return interface_error_texts[code - RUZIZI_ERROR_WRITE - 1];
    return "Unknown error";
}

// For the blocks of ruzizi_convert, which come from malloc in this library. Null is allowed, as it
// is for free. Module and player handles have their own functions.
void ruzizi_free(void* block) { std::free(block); }

ruzizi_module* ruzizi_load_memory(const void* data, size_t size, unsigned flags, int* error) {
    // Null with a size of 0 is let through as empty input, which is then judged by the probe like
    // any other data.
    if (data == nullptr && size != 0) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ARGUMENT);
    // Everything the module keeps is copied out during the load, so the caller's
    // buffer is free again when this returns.
    ruzizi::ByteSource source(static_cast<const std::uint8_t*>(data), size);
    return load_from(source, flags, nullptr, error);
}

ruzizi_module* ruzizi_load_path(const char* path, unsigned flags, int* error) {
    if (path == nullptr) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ARGUMENT);
    // Declared before the source that reads from it, so it is destroyed after it.
    ruzizi::FileHandle file{std::fopen(path, "rb")};
    if (!file) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_OPEN);
    ruzizi::ByteSource source(file.get());
    return load_from(source, flags, nullptr, error);
}

ruzizi_module* ruzizi_load_io(const ruzizi_io* io, unsigned flags, int* error) {
    // All three callbacks are required, since CallerInput calls them without a check.
    if (io == nullptr || io->read == nullptr || io->seek == nullptr || io->tell == nullptr) {
        return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ARGUMENT);
    }
    // Lives on this stack frame while the source holds its address, which is enough because the
    // source ends with this call too.
    CallerInput input{io};
    ruzizi::ByteSource source(CallerInput::read, CallerInput::seek, CallerInput::tell, &input, io->size);
    // Passing the input as well lets load_from see that a read failed, which the source alone does
    // not tell.
    return load_from(source, flags, &input, error);
}

// The LoadedModule destructor frees the record, then the vectors free the sample frames. Deleting
// null does nothing.
void ruzizi_module_free(ruzizi_module* module) { delete from(module); }

int ruzizi_probe(const void* data, size_t size, unsigned flags, int* format, int* error) {
    if ((data == nullptr && size != 0) || format == nullptr) return fail(error, RUZIZI_ERROR_ARGUMENT);
    ruzizi::ByteSource source(static_cast<const std::uint8_t*>(data), size);
    *format = ruzizi::probe_format(source, (flags & RUZIZI_UNTAGGED_MOD) != 0);
    // The format has been written by now, so after an unknown file the caller finds a negative
    // number there.
    if (*format < 0) return fail(error, RUZIZI_ERROR_UNKNOWN);
    return succeed(error);
}

const char* ruzizi_format_name(int format) {
    // Null, not an empty text, marks a number outside the table, so a caller can list the formats
    // by counting up from 0 until null.
    if (format < 0 || static_cast<std::size_t>(format) >= ruzizi::reader_count) return nullptr;
    return ruzizi::readers[format]->name;
}

// This and the plain getters below dereference the handle at once, so it must not be null. The
// text belongs to the module and ends with it.
const char* ruzizi_module_title(const ruzizi_module* module) { return text_or_empty(from(module)->record->title); }
const char* ruzizi_module_type(const ruzizi_module* module) { return text_or_empty(from(module)->record->mod_type); }
int ruzizi_module_format(const ruzizi_module* module) { return from(module)->format; }
unsigned ruzizi_module_channels(const ruzizi_module* module) { return from(module)->record->channel_count; }
unsigned ruzizi_module_initial_speed(const ruzizi_module* module) { return from(module)->record->initial_speed; }
unsigned ruzizi_module_initial_tempo(const ruzizi_module* module) { return from(module)->record->initial_tempo; }

unsigned ruzizi_module_orders(const ruzizi_module* module) {
    // song_length may exceed the array, so the count is capped at what positions can hold;
    // ruzizi_module_order relies on this for its bounds.
    return static_cast<unsigned>(std::min<std::size_t>(from(module)->record->song_length, ORDER_LIST_ENTRIES));
}

int ruzizi_module_order(const ruzizi_module* module, unsigned order) {
    return order < ruzizi_module_orders(module) ? from(module)->record->positions[order] : -1;
}

unsigned ruzizi_module_patterns(const ruzizi_module* module) { return from(module)->record->pattern_count; }

unsigned ruzizi_module_pattern_rows(const ruzizi_module* module, unsigned pattern) {
    const Module& m = *from(module)->record;
    // The stored value is the last row's number, so 63 gives 64 rows. An existing pattern thus has
    // at least one row, and 0 can only mean that there is no such pattern.
    return pattern < m.pattern_count ? m.pattern_rows[pattern] + 1u : 0u;
}

unsigned ruzizi_module_samples(const ruzizi_module* module) { return from(module)->record->sample_count; }

// Measures the song anew on each call, so a caller that needs the figure often should keep it.
double ruzizi_module_duration(const ruzizi_module* module) { return ruzizi::song_length_of(*from(module)->record).seconds; }

int ruzizi_module_sample(const ruzizi_module* module, unsigned index, ruzizi_sample_info* info, int* error) {
    if (module == nullptr || info == nullptr || index >= from(module)->record->sample_count) {
        return fail(error, RUZIZI_ERROR_ARGUMENT);
    }
    // The info carries both the length the module states and the count of frames decoded, which
    // differ when the data was cut short. The name still points into the module.
    const ruzizi::SampleInfo& s = from(module)->record->samples[index];
    *info = ruzizi_sample_info{text_or_empty(s.name), s.length,    s.loop_start, s.loop_end,
                               from(module)->frames[index].count, s.base_rate, s.volume, s.flags};
    return succeed(error);
}

int ruzizi_module_cell(const ruzizi_module* module, unsigned pattern, unsigned row, unsigned channel,
                       ruzizi_cell* cell, int* error) {
    if (cell == nullptr || !cell_in_range(module, pattern, row, channel)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    *cell = ruzizi_cell{-1, -1, 0, {}};
    // A missing track or a row without a record is an empty cell, not an error: the call succeeds
    // with note and instrument at -1 and no effects.
    const std::uint8_t* track = ruzizi::module_track(*from(module)->record, pattern, channel);
    const std::uint8_t* record = track != nullptr ? ruzizi::row_find(track, row) : nullptr;
    if (record == nullptr) return succeed(error);
    // row_next_byte takes no argument, so the reading position is kept by the row reader between
    // calls. It has to be set here first, and no other row may be begun until the loop ends.
    ruzizi::row_begin(record);
    for (std::uint8_t opcode = ruzizi::row_next_byte(); opcode != 0; opcode = ruzizi::row_next_byte()) {
        // The cell has room for one operand per entry, so other opcodes are left out. Their
        // operands must still be skipped, or the next one would be read as an opcode. The bound is
        // tested first because the opcode indexes the table.
        if (opcode >= ruzizi::OPCODE_COUNT || ruzizi::opcode_operand_counts[opcode] != 1) {
            ruzizi::row_skip_operands(opcode);
            continue;
        }
        const std::uint8_t operand = ruzizi::row_next_byte();
        if (opcode == ruzizi::OP_NOTE) {
            // The first note of a row counts and later ones are dropped; the -1 set above marks
            // that none has been seen. The instrument follows the same rule.
            if (cell->note < 0) cell->note = operand;
        } else if (opcode == ruzizi::OP_INSTRUMENT) {
            if (cell->instrument < 0) cell->instrument = operand;
        } else if (cell->effect_count < RUZIZI_CELL_EFFECTS) {
            // Effects beyond RUZIZI_CELL_EFFECTS are dropped without an error. Their operand has
            // already been read, so the loop stays in step.
            cell->effects[cell->effect_count++] = ruzizi_effect{opcode, operand};
        }
    }
    return succeed(error);
}

int ruzizi_module_cell_text(const ruzizi_module* module, unsigned pattern, unsigned row, unsigned channel, char* text,
                            size_t size, int* error) {
    if (text == nullptr || !cell_in_range(module, pattern, row, channel)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    try {
        // Required by cell_text; what it collects here is not passed on to the caller.
        std::vector<std::string> extra;
        std::string cell = ruzizi::cell_text(*from(module)->record, pattern, row, channel, extra);
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        // Equal is already too small, as the closing zero needs a byte: a text of 10 characters
        // needs a size of 11. On failure the caller's buffer is left untouched.
        if (cell.size() >= size) return fail(error, RUZIZI_ERROR_ARGUMENT);
        std::memcpy(text, cell.c_str(), cell.size() + 1);
    } catch (...) {  // std::string found no memory: nothing may unwind into a C caller
        return fail(error, RUZIZI_ERROR_ALLOC);
    }
    return succeed(error);
}

int ruzizi_convert(const void* data, size_t size, unsigned flags, void** orb, size_t* orb_size, char** console,
                   int* error) {
    // The outputs are cleared before the arguments are checked, so even a refused call leaves no
    // stale pointer that the caller might free.
    if (orb != nullptr) *orb = nullptr;
    if (orb_size != nullptr) *orb_size = 0;
    if (console != nullptr) *console = nullptr;
    if ((data == nullptr && size != 0) || orb == nullptr || orb_size == nullptr) return fail(error, RUZIZI_ERROR_ARGUMENT);
    int code = RUZIZI_OK;
    std::vector<std::uint8_t> bytes;
    std::string text;
    try {
        const std::span<const std::uint8_t> module{static_cast<const std::uint8_t*>(data), size};
        if (!ruzizi::convert_bytes(module, (flags & RUZIZI_UNTAGGED_MOD) != 0, bytes, console != nullptr ? &text : nullptr)) {
            // Only noted here, because the console text still has to be handed over before the
            // function returns.
            code = ruzizi::last_error;
        }
    } catch (...) {  // a std::vector or std::string found no memory: nothing may unwind into a C caller
        code = RUZIZI_ERROR_ALLOC;
    }
    // The caller's blocks come from malloc, so that ruzizi_free releases both; the
    // text is asked for on failure too, as it ends with the error line.
    if (console != nullptr) {
        auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
        // A finished conversion is given up as well in this case; orb and console are both still
        // null.
        if (copy == nullptr) return fail(error, RUZIZI_ERROR_ALLOC);
        std::memcpy(copy, text.c_str(), text.size() + 1);
        *console = copy;
    }
    // The console text stays with the caller on this path and has to be freed, although the call
    // failed and orb is null.
    if (code != RUZIZI_OK) return fail(error, code);
    // One byte more, so that an empty result is still a block.
    auto* out = static_cast<std::uint8_t*>(std::malloc(bytes.size() + 1));
    if (out == nullptr) {
        // The text was already handed over, so it is taken back: after this failure the caller has
        // nothing to release.
        if (console != nullptr) {
            std::free(*console);
            *console = nullptr;
        }
        return fail(error, RUZIZI_ERROR_ALLOC);
    }
    // An empty vector may have a null data pointer, which memcpy does not permit even for 0 bytes.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    // The added byte is set to zero but not counted in orb_size.
    out[bytes.size()] = 0;
    *orb = out;
    *orb_size = bytes.size();
    return succeed(error);
}

// The values are given by position, so they have to follow the order of the struct's fields. The
// pointer must not be null.
void ruzizi_player_config_default(ruzizi_player_config* config) {
    *config = ruzizi_player_config{44100, 1, RUZIZI_INTERPOLATION_LINEAR, 1, 0, 100, 0.0, 0.0};
}

ruzizi_player* ruzizi_player_open(const ruzizi_module* module, const ruzizi_player_config* config, int* error) {
    const ruzizi_player_config settings = settings_or_default(config);
    // Checked before anything is allocated, so a null from open_player further down can be
    // reported as lack of memory rather than bad settings.
    if (module == nullptr || !config_in_range(settings)) return fail_null<ruzizi_player>(error, RUZIZI_ERROR_ARGUMENT);
    std::unique_ptr<OpenPlayer> player{new (std::nothrow) OpenPlayer};
    if (!player) return fail_null<ruzizi_player>(error, RUZIZI_ERROR_ALLOC);
    const LoadedModule& m = *from(module);
    // The frames come from the module's own vectors, with entry i belonging to sample i of the
    // record.
    player->player = ruzizi::open_player(*m.record, m.frames.data(), m.frames.size(), cpp_config(settings));
    if (!player->player) return fail_null<ruzizi_player>(error, RUZIZI_ERROR_ALLOC);
    succeed(error);
    return reinterpret_cast<ruzizi_player*>(player.release());
}

void ruzizi_player_free(ruzizi_player* player) { delete from(player); }

// Counts are in frames, not values, so stereo output needs room for two values per frame. The
// result is the number of frames made, which can be less than asked.
size_t ruzizi_player_render(ruzizi_player* player, int16_t* out, size_t frames) {
    return from(player)->player->render(out, frames);
}

size_t ruzizi_player_render_float(ruzizi_player* player, float* out, size_t frames) {
    return from(player)->player->render_float(out, frames);
}

int ruzizi_player_ended(const ruzizi_player* player) { return from(player)->player->ended() ? 1 : 0; }

int ruzizi_player_seek_seconds(ruzizi_player* player, double seconds, int* error) {
    // The player itself judges the target, and its refusal becomes an argument error; the same
    // holds for the seek by order and the mute, volume and gain setters.
    if (!from(player)->player->seek_seconds(seconds)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    return succeed(error);
}

int ruzizi_player_seek_order(ruzizi_player* player, unsigned order, unsigned row, int* error) {
    if (!from(player)->player->seek_order(order, row)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    return succeed(error);
}

void ruzizi_player_position(const ruzizi_player* player, ruzizi_position* position) {
    // Copied field by field into the C struct, so the result is a snapshot that does not follow
    // the player as it goes on.
    const ruzizi::PlayPosition p = from(player)->player->position();
    *position = ruzizi_position{p.order, p.pattern, p.row, p.tick, p.speed, p.tempo, p.seconds};
}

unsigned ruzizi_player_channels(const ruzizi_player* player) { return from(player)->player->channel_count(); }

int ruzizi_player_set_mute(ruzizi_player* player, unsigned channel, int mute, int* error) {
    if (!from(player)->player->set_channel_mute(channel, mute != 0)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    return succeed(error);
}

int ruzizi_player_set_volume(ruzizi_player* player, unsigned channel, double volume, int* error) {
    if (!from(player)->player->set_channel_volume(channel, volume)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    return succeed(error);
}

int ruzizi_player_set_gain(ruzizi_player* player, double gain_db, int* error) {
    if (!from(player)->player->set_gain_db(gain_db)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    return succeed(error);
}

int ruzizi_player_channel(const ruzizi_player* player, unsigned channel, ruzizi_channel_view* view, int* error) {
    // The channel is compared with the player's own count before channel() is asked for it.
    if (view == nullptr || channel >= from(player)->player->channel_count()) return fail(error, RUZIZI_ERROR_ARGUMENT);
    const ruzizi::ChannelView c = from(player)->player->channel(channel);
    *view = ruzizi_channel_view{c.note, c.sample, c.volume, c.level};
    return succeed(error);
}

uint64_t ruzizi_render_length(const ruzizi_module* module, const ruzizi_player_config* config, uint64_t limit) {
    const ruzizi_player_config settings = settings_or_default(config);
    // There is no error parameter, so 0 is the only sign of a null module or settings out of
    // range. A null config is fine and means the defaults.
    if (module == nullptr || !config_in_range(settings)) return 0;
    // Works from the record and the settings alone, with no open player and no sample frames.
    return ruzizi::render_length_of(*from(module)->record, cpp_config(settings), limit);
}

}  // extern "C"
