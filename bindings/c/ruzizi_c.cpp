// The C interface over the loader, the converter and the player. A handle owns what its
// calls need (the module record, its sample frames, the player), so nothing here lives
// outside a handle and no process-wide setting is read or changed.
#include <ruzizi/ruzizi_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <ruzizi/player.h>
#include <ruzizi/ruzizi.h>

#include "loader/load_context.h"
#include "loader/module.h"
#include "readers/readers.h"
#include "track/cell_text.h"

namespace {

using ruzizi::Module;

static_assert(+RUZIZI_ERROR_ALLOC == +ruzizi::ERR_ALLOC && +RUZIZI_ERROR_HEADER == +ruzizi::ERR_HEADER &&
              +RUZIZI_ERROR_UNKNOWN == +ruzizi::ERR_UNKNOWN && +RUZIZI_ERROR_TRACK == +ruzizi::ERR_TRACK &&
              +RUZIZI_ERROR_PATTERN == +ruzizi::ERR_PATTERN && +RUZIZI_ERROR_SAMPLEINFO == +ruzizi::ERR_SAMPLEINFO &&
              +RUZIZI_ERROR_SAMPLE == +ruzizi::ERR_SAMPLE && +RUZIZI_ERROR_WRITE == +ruzizi::ERR_WRITE,
              "the loader's codes keep their numbers");
static_assert(+RUZIZI_FORMAT_MTM == +ruzizi::READER_MTM && +RUZIZI_FORMAT_669 == +ruzizi::READER_669 &&
              +RUZIZI_FORMAT_ULT == +ruzizi::READER_ULT && +RUZIZI_FORMAT_S3M == +ruzizi::READER_S3M &&
              +RUZIZI_FORMAT_FAR == +ruzizi::READER_FAR && +RUZIZI_FORMAT_ORB == +ruzizi::READER_ORB &&
              +RUZIZI_FORMAT_MOD == +ruzizi::READER_MOD,
              "formats are numbered as the readers' table is ordered");
static_assert(+RUZIZI_SAMPLE_16BIT == +ruzizi::SAMPLE_16BIT && +RUZIZI_SAMPLE_SIGNED == +ruzizi::SAMPLE_SIGNED &&
              +RUZIZI_SAMPLE_LOOP == +ruzizi::SAMPLE_LOOP);
static_assert(+RUZIZI_EFFECT_MOD == +ruzizi::OP_EFFECT_0 && +RUZIZI_EFFECT_S3M_C == +ruzizi::OP_S3M_C);

// The texts of the codes this interface adds after the loader's.
constexpr const char* interface_error_texts[] = {"Invalid argument", "Could not open the file", "Could not read the input"};
static_assert(sizeof interface_error_texts / sizeof interface_error_texts[0] == RUZIZI_ERROR_READ - RUZIZI_ERROR_WRITE);

constexpr std::size_t ORDER_LIST_ENTRIES = sizeof Module{}.positions;

int fail(int* error, int code) {
    if (error != nullptr) *error = code;
    return 0;
}

int succeed(int* error) {
    if (error != nullptr) *error = RUZIZI_OK;
    return 1;
}

template <class T>
T* fail_null(int* error, int code) {
    fail(error, code);
    return nullptr;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

namespace {

// What the opaque handles stand for. The C types are never defined: a handle is one of
// these cast, so the library defines no C++ symbol outside namespace ruzizi.
struct LoadedModule {
    ruzizi::Module* record = nullptr;
    int format = -1;
    // Each sample's frames as signed 16 bits, sample i at index i (null/0 when it has none).
    std::vector<ruzizi::SampleFrames> frames;

    LoadedModule() = default;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule();
};

struct OpenPlayer {
    std::unique_ptr<ruzizi::Player> player;
    bool stereo = true;
};

LoadedModule* from(ruzizi_module* handle) { return reinterpret_cast<LoadedModule*>(handle); }
const LoadedModule* from(const ruzizi_module* handle) { return reinterpret_cast<const LoadedModule*>(handle); }
OpenPlayer* from(ruzizi_player* handle) { return reinterpret_cast<OpenPlayer*>(handle); }
const OpenPlayer* from(const ruzizi_player* handle) { return reinterpret_cast<const OpenPlayer*>(handle); }

using ModuleBox = std::unique_ptr<LoadedModule>;

std::int16_t bank_from_source(void*, ruzizi::ByteSource& source, ruzizi::SampleInfo& sample) {
    return ruzizi::bank_sample(source.file(), &sample);
}
void unbank(void*, std::int16_t handle, ruzizi::SampleInfo& sample) { ruzizi::unbank_sample(handle, &sample); }
constexpr ruzizi::SampleSink bank_sink{bank_from_source, unbank, nullptr};

// The load itself: the format by the readers' probes, the module by that reader, then
// the sample data. Messages of the readers go nowhere: a C caller has no console.
ruzizi_module* load_from_stream(std::FILE* stream, unsigned flags, int* error) {
    ModuleBox box{new (std::nothrow) LoadedModule};
    if (!box) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ALLOC);
    ruzizi::ByteSource source(stream);
    ruzizi::LoadOptions options;
    options.untagged = (flags & RUZIZI_UNTAGGED_MOD) != 0;
    options.samples = bank_sink;
    box->format = ruzizi::probe_format(source, options.untagged);
    if (box->format < 0) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_UNKNOWN);
    if (!source.rewind()) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_HEADER);
    box->record = ruzizi::load_module_as(static_cast<std::size_t>(box->format), source, options);
    if (box->record == nullptr) return fail_null<ruzizi_module>(error, ruzizi::last_error);
    if (!ruzizi::load_samples_from(box->record, source, bank_sink)) return fail_null<ruzizi_module>(error, ruzizi::last_error);
    box->frames.assign(box->record->sample_count, ruzizi::SampleFrames{nullptr, 0});
    for (std::size_t i = 0; i < box->record->sample_count; ++i) {
        const std::int16_t handle = box->record->samples[i].handle;
        if (handle >= 0) box->frames[i] = ruzizi::banked_frames(handle);
    }
    succeed(error);
    return reinterpret_cast<ruzizi_module*>(box.release());
}

ruzizi_module* load_from_bytes(const std::uint8_t* data, std::size_t size, unsigned flags, int* error) {
    ruzizi::FileHandle file{std::tmpfile()};
    if (!file) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ALLOC);
    if (size != 0 && std::fwrite(data, 1, size, file.get()) != size) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ALLOC);
    std::rewind(file.get());
    return load_from_stream(file.get(), flags, error);
}

bool cell_in_range(const ruzizi_module* module, unsigned pattern, unsigned row, unsigned channel) {
    if (module == nullptr) return false;
    const Module& m = *from(module)->record;
    return pattern < m.pattern_count && channel < m.channel_count && row <= m.pattern_rows[pattern];
}

ruzizi::PlayerConfig cpp_config(const ruzizi_player_config& c) {
    ruzizi::PlayerConfig config;
    config.rate = c.rate;
    config.stereo = c.stereo != 0;
    config.interpolation = c.interpolation == RUZIZI_INTERPOLATION_NONE ? ruzizi::Interpolation::NONE
                                                                        : ruzizi::Interpolation::LINEAR;
    config.loops = c.repeat;
    config.separation = static_cast<std::uint8_t>(std::min(c.separation, 255u));
    config.fade_seconds = c.fade_seconds;
    return config;
}

bool config_in_range(const ruzizi_player_config& c) {
    return (c.interpolation == RUZIZI_INTERPOLATION_NONE || c.interpolation == RUZIZI_INTERPOLATION_LINEAR) &&
           c.separation <= 100 && std::isfinite(c.gain_db) && ruzizi::player_config_valid(cpp_config(c));
}

LoadedModule::~LoadedModule() { ruzizi::free_module_with(record, bank_sink); }

}  // namespace

extern "C" {

const char* ruzizi_version(void) { return ruzizi::ruzizi_version(); }

const char* ruzizi_error_text(int code) {
    if (code >= 0 && code <= RUZIZI_ERROR_WRITE) return ruzizi::error_text(static_cast<ruzizi::ErrorCode>(code));
    if (code > RUZIZI_ERROR_WRITE && code <= RUZIZI_ERROR_READ) return interface_error_texts[code - RUZIZI_ERROR_WRITE - 1];
    return "Unknown error";
}

void ruzizi_free(void* block) { std::free(block); }

ruzizi_module* ruzizi_load_memory(const void* data, size_t size, unsigned flags, int* error) {
    if (data == nullptr && size != 0) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ARGUMENT);
    return load_from_bytes(static_cast<const std::uint8_t*>(data), size, flags, error);
}

ruzizi_module* ruzizi_load_path(const char* path, unsigned flags, int* error) {
    if (path == nullptr) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ARGUMENT);
    ruzizi::FileHandle file{std::fopen(path, "rb")};
    if (!file) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_OPEN);
    return load_from_stream(file.get(), flags, error);
}

ruzizi_module* ruzizi_load_io(const ruzizi_io* io, unsigned flags, int* error) {
    if (io == nullptr || io->read == nullptr || io->seek == nullptr || io->tell == nullptr) {
        return fail_null<ruzizi_module>(error, RUZIZI_ERROR_ARGUMENT);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[8192];
    while (std::size_t got = io->read(io->user, chunk, sizeof chunk)) {
        if (got == RUZIZI_IO_ERROR || got > sizeof chunk) return fail_null<ruzizi_module>(error, RUZIZI_ERROR_READ);
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return load_from_bytes(bytes.data(), bytes.size(), flags, error);
}

void ruzizi_module_free(ruzizi_module* module) { delete from(module); }

int ruzizi_probe(const void* data, size_t size, unsigned flags, int* format, int* error) {
    if ((data == nullptr && size != 0) || format == nullptr) return fail(error, RUZIZI_ERROR_ARGUMENT);
    ruzizi::ByteSource source(static_cast<const std::uint8_t*>(data), size);
    *format = ruzizi::probe_format(source, (flags & RUZIZI_UNTAGGED_MOD) != 0);
    if (*format < 0) return fail(error, RUZIZI_ERROR_UNKNOWN);
    return succeed(error);
}

const char* ruzizi_format_name(int format) {
    if (format < 0 || static_cast<std::size_t>(format) >= ruzizi::reader_count) return nullptr;
    return ruzizi::readers[format]->name;
}

const char* ruzizi_module_title(const ruzizi_module* module) { return text_or_empty(from(module)->record->title); }
const char* ruzizi_module_type(const ruzizi_module* module) { return text_or_empty(from(module)->record->mod_type); }
int ruzizi_module_format(const ruzizi_module* module) { return from(module)->format; }
unsigned ruzizi_module_channels(const ruzizi_module* module) { return from(module)->record->channel_count; }
unsigned ruzizi_module_initial_speed(const ruzizi_module* module) { return from(module)->record->initial_speed; }
unsigned ruzizi_module_initial_tempo(const ruzizi_module* module) { return from(module)->record->initial_tempo; }

unsigned ruzizi_module_orders(const ruzizi_module* module) {
    return static_cast<unsigned>(std::min<std::size_t>(from(module)->record->song_length, ORDER_LIST_ENTRIES));
}

int ruzizi_module_order(const ruzizi_module* module, unsigned order) {
    return order < ruzizi_module_orders(module) ? from(module)->record->positions[order] : -1;
}

unsigned ruzizi_module_patterns(const ruzizi_module* module) { return from(module)->record->pattern_count; }

unsigned ruzizi_module_pattern_rows(const ruzizi_module* module, unsigned pattern) {
    const Module& m = *from(module)->record;
    return pattern < m.pattern_count ? m.pattern_rows[pattern] + 1u : 0u;
}

unsigned ruzizi_module_samples(const ruzizi_module* module) { return from(module)->record->sample_count; }

double ruzizi_module_duration(const ruzizi_module* module) { return ruzizi::song_length_of(*from(module)->record).seconds; }

int ruzizi_module_sample(const ruzizi_module* module, unsigned index, ruzizi_sample_info* info, int* error) {
    if (module == nullptr || info == nullptr || index >= from(module)->record->sample_count) {
        return fail(error, RUZIZI_ERROR_ARGUMENT);
    }
    const ruzizi::SampleInfo& s = from(module)->record->samples[index];
    *info = ruzizi_sample_info{text_or_empty(s.name), s.length,    s.loop_start, s.loop_end,
                               from(module)->frames[index].count, s.base_rate, s.volume, s.flags};
    return succeed(error);
}

int ruzizi_module_cell(const ruzizi_module* module, unsigned pattern, unsigned row, unsigned channel,
                       ruzizi_cell* cell, int* error) {
    if (cell == nullptr || !cell_in_range(module, pattern, row, channel)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    *cell = ruzizi_cell{-1, -1, 0, {}};
    const std::uint8_t* track = ruzizi::module_track(*from(module)->record, pattern, channel);
    const std::uint8_t* record = track != nullptr ? ruzizi::row_find(track, row) : nullptr;
    if (record == nullptr) return succeed(error);
    ruzizi::row_begin(record);
    for (std::uint8_t opcode = ruzizi::row_next_byte(); opcode != 0; opcode = ruzizi::row_next_byte()) {
        if (opcode >= ruzizi::OPCODE_COUNT || ruzizi::opcode_operand_counts[opcode] != 1) {
            ruzizi::row_skip_operands(opcode);
            continue;
        }
        const std::uint8_t operand = ruzizi::row_next_byte();
        if (opcode == ruzizi::OP_NOTE) {
            if (cell->note < 0) cell->note = operand;
        } else if (opcode == ruzizi::OP_INSTRUMENT) {
            if (cell->instrument < 0) cell->instrument = operand;
        } else if (cell->effect_count < RUZIZI_CELL_EFFECTS) {
            cell->effects[cell->effect_count++] = ruzizi_effect{opcode, operand};
        }
    }
    return succeed(error);
}

int ruzizi_module_cell_text(const ruzizi_module* module, unsigned pattern, unsigned row, unsigned channel, char* text,
                            size_t size, int* error) {
    if (text == nullptr || !cell_in_range(module, pattern, row, channel)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    try {
        std::vector<std::string> extra;
        std::string cell = ruzizi::cell_text(*from(module)->record, pattern, row, channel, extra);
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        if (cell.size() >= size) return fail(error, RUZIZI_ERROR_ARGUMENT);
        std::memcpy(text, cell.c_str(), cell.size() + 1);
    } catch (...) {  // std::string found no memory: nothing may unwind into a C caller
        return fail(error, RUZIZI_ERROR_ALLOC);
    }
    return succeed(error);
}

int ruzizi_convert(const void*, size_t, unsigned, void** orb, size_t* orb_size, char** console, int* error) {
    if (orb != nullptr) *orb = nullptr;
    if (orb_size != nullptr) *orb_size = 0;
    if (console != nullptr) *console = nullptr;
    return fail(error, RUZIZI_ERROR_ARGUMENT);
}

void ruzizi_player_config_default(ruzizi_player_config* config) {
    *config = ruzizi_player_config{44100, 1, RUZIZI_INTERPOLATION_LINEAR, 1, 0, 100, 0.0, 0.0};
}

ruzizi_player* ruzizi_player_open(const ruzizi_module* module, const ruzizi_player_config* config, int* error) {
    ruzizi_player_config settings;
    ruzizi_player_config_default(&settings);
    if (config != nullptr) settings = *config;
    if (module == nullptr || !config_in_range(settings)) return fail_null<ruzizi_player>(error, RUZIZI_ERROR_ARGUMENT);
    std::unique_ptr<OpenPlayer> player{new (std::nothrow) OpenPlayer};
    if (!player) return fail_null<ruzizi_player>(error, RUZIZI_ERROR_ALLOC);
    player->player = ruzizi::open_player(*from(module)->record, cpp_config(settings));
    player->stereo = settings.stereo != 0;
    if (!player->player) return fail_null<ruzizi_player>(error, RUZIZI_ERROR_ALLOC);
    succeed(error);
    return reinterpret_cast<ruzizi_player*>(player.release());
}

void ruzizi_player_free(ruzizi_player* player) { delete from(player); }

size_t ruzizi_player_render(ruzizi_player* player, int16_t* out, size_t frames) {
    return from(player)->player->render(out, frames);
}

size_t ruzizi_player_render_float(ruzizi_player* player, float* out, size_t frames) {
    const std::size_t width = from(player)->stereo ? 2 : 1;
    std::int16_t mix[2 * 1024];
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t n = from(player)->player->render(mix, std::min<std::size_t>(frames - done, 1024));
        for (std::size_t i = 0; i < n * width; ++i) out[done * width + i] = static_cast<float>(mix[i]) / 32768.0f;
        done += n;
        if (n == 0) break;
    }
    return done;
}

int ruzizi_player_ended(const ruzizi_player* player) { return from(player)->player->ended() ? 1 : 0; }

int ruzizi_player_seek_seconds(ruzizi_player*, double, int* error) { return fail(error, RUZIZI_ERROR_ARGUMENT); }

int ruzizi_player_seek_order(ruzizi_player* player, unsigned order, unsigned row, int* error) {
    if (row != 0 || !from(player)->player->seek_order(order)) return fail(error, RUZIZI_ERROR_ARGUMENT);
    return succeed(error);
}

void ruzizi_player_position(const ruzizi_player* player, ruzizi_position* position) {
    const ruzizi::PlayPosition p = from(player)->player->position();
    *position = ruzizi_position{p.order, p.pattern, p.row, p.tick, 0, 0, p.seconds};
}

unsigned ruzizi_player_channels(const ruzizi_player* player) { return from(player)->player->channel_count(); }

int ruzizi_player_set_mute(ruzizi_player*, unsigned, int, int* error) { return fail(error, RUZIZI_ERROR_ARGUMENT); }
int ruzizi_player_set_volume(ruzizi_player*, unsigned, double, int* error) { return fail(error, RUZIZI_ERROR_ARGUMENT); }
int ruzizi_player_set_gain(ruzizi_player*, double, int* error) { return fail(error, RUZIZI_ERROR_ARGUMENT); }

int ruzizi_player_channel(const ruzizi_player* player, unsigned channel, ruzizi_channel_view* view, int* error) {
    if (view == nullptr || channel >= from(player)->player->channel_count()) return fail(error, RUZIZI_ERROR_ARGUMENT);
    const ruzizi::ChannelView c = from(player)->player->channel(channel);
    *view = ruzizi_channel_view{c.note, c.sample, c.volume, 0.0};
    return succeed(error);
}

uint64_t ruzizi_render_length(const ruzizi_module* module, const ruzizi_player_config* config, uint64_t limit) {
    ruzizi_player_config settings;
    ruzizi_player_config_default(&settings);
    if (config != nullptr) settings = *config;
    if (module == nullptr || !config_in_range(settings)) return 0;
    return ruzizi::render_length_of(*from(module)->record, cpp_config(settings), limit);
}

}  // extern "C"
