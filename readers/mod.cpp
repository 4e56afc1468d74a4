// MOD: the four-channel tracker format and its many-channel descendants. There is
// no magic at the start; a four-letter tag at byte 1080 names the tracker and the
// channel count. Words are big-endian and count 16-bit units.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "loader/bytes.h"
#include "loader/module.h"
#include "readers/readers.h"
#include "track/track.h"

namespace {
constexpr std::size_t MOD_HEADER_BYTES = 1084;
constexpr std::size_t MOD_TAG_AT = 1080;
constexpr std::size_t MOD_SAMPLE_RECORDS = 31;
constexpr std::size_t MOD_SAMPLE_RECORD_BYTES = 30;
constexpr std::size_t MOD_ROWS = 64;
constexpr std::size_t MOD_EVENT_BYTES = 4;

struct ModSignature {
    char tag[4];
    std::uint8_t channels;
    const char* tracker;
};

// Compared in this order; the last entry serves only the untagged 15-sample path
// and is never compared.
constexpr ModSignature mod_signatures[] = {
    {{'M', '.', 'K', '.'}, 4, "Protracker"},   {{'M', '!', 'K', '!'}, 4, "Protracker"},
    {{'F', 'L', 'T', '4'}, 4, "Startracker"},  {{'4', 'C', 'H', 'N'}, 4, "Fasttracker"},
    {{'6', 'C', 'H', 'N'}, 6, "Fasttracker"},  {{'8', 'C', 'H', 'N'}, 8, "Fasttracker"},
    {{'C', 'D', '8', '1'}, 8, "Oktalyzer"},    {{'O', 'K', 'T', 'A'}, 8, "Oktalyzer"},
    {{'1', '6', 'C', 'N'}, 16, "TakeTracker"}, {{'3', '2', 'C', 'N'}, 32, "TakeTracker"},
    {{' ', ' ', ' ', ' '}, 4, "15-instrument"},
};
constexpr std::size_t MOD_TAGGED = 10;
constexpr std::size_t MOD_UNTAGGED = 10;
static_assert(sizeof mod_signatures / sizeof mod_signatures[0] == MOD_TAGGED + 1);

// Five octaves of periods; entry k is note k + 24.
constexpr std::array<std::uint16_t, 60> mod_periods = {
    1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 906,  //
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,  //
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,  //
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,  //
    107,  101,  95,   90,   85,   80,   75,   71,   67,   63,   60,  56,
};

// The note event of every 12-bit period, as the two bytes OP_NOTE and the note, the
// first in the low bits: the note is the first table entry that is less than or equal
// to the period. 0, no event, for periods of 55 and less, and for 0 itself.
constexpr std::array<std::uint16_t, 4096> mod_note_of_period = [] {
    std::array<std::uint16_t, 4096> events{};
    for (std::size_t p = 1; p < events.size(); ++p) {
        for (std::size_t k = 0; k < mod_periods.size(); ++k) {
            if (mod_periods[k] <= p) {
                events[p] = static_cast<std::uint16_t>(OP_NOTE | (k + 24) << 8);
                break;
            }
        }
    }
    return events;
}();

// The instrument event of every 5-bit sample number, as the two bytes OP_INSTRUMENT
// and the sample counted from 0; 0, no event, for sample 0.
constexpr std::array<std::uint16_t, 32> mod_instrument_of_sample = [] {
    std::array<std::uint16_t, 32> events{};
    for (std::size_t s = 1; s < events.size(); ++s) events[s] = static_cast<std::uint16_t>(OP_INSTRUMENT | (s - 1) << 8);
    return events;
}();

std::uint8_t* mod_header = nullptr;
std::uint8_t* mod_pattern_buffer = nullptr;

// Index of the first tag equal to the four bytes, or MOD_TAGGED when none is.
std::size_t mod_find_tag(const std::uint8_t* tag) {
    for (std::size_t i = 0; i < MOD_TAGGED; ++i) {
        if (std::memcmp(tag, mod_signatures[i].tag, 4) == 0) return i;
    }
    return MOD_TAGGED;
}

[[nodiscard]] int mod_prepare() {
    mod_pattern_buffer = nullptr;
    mod_header = nullptr;
    if (!track_init(1024)) return 0;
    mod_header = static_cast<std::uint8_t*>(guarded_calloc(MOD_HEADER_BYTES, 1));
    return mod_header != nullptr;
}

// The untagged layout has 15 sample records, the song length at 470, a byte at 471
// and the order list at 472. It carries no tag, so only plausible values admit it.
[[nodiscard]] int mod_old_header_valid(const std::uint8_t* header) {
    for (std::size_t i = 0; i < 15; ++i) {
        const std::uint8_t* record = header + 20 + MOD_SAMPLE_RECORD_BYTES * i;
        if (record[24] != 0 || record[25] > 64) return 0;
    }
    return header[471] <= 127;
}

// Move the untagged header's fields to where a 31-sample header keeps them; records
// 16 to 31 end up empty.
void mod_widen_old_header(std::uint8_t* header) {
    header[950] = header[470];
    header[951] = header[471];
    std::memmove(header + 952, header + 472, 128);
    std::memset(header + MOD_TAG_AT, 0, 4);
    std::memset(header + 470, 0, 950 - 470);
}

// The events of one cell: instrument, note and effect, each only where the cell has
// it. Each event is two bytes and an absent one is 0, so the word is built from the
// last event down, each one shifting the others up only when it is there. No branch:
// the cells of a pattern follow no pattern a branch predictor could learn.
TrackRow mod_convert_event(const std::uint8_t* event) {
    const std::uint64_t instrument = mod_instrument_of_sample[(event[0] & 0x10u) | (event[2] >> 4)];
    const std::uint64_t note = mod_note_of_period[(event[0] & 0x0Fu) << 8 | event[1]];
    // The effect number and its parameter, where OP_EFFECT_0 + effect fits the low byte.
    const std::uint32_t effect = (event[2] & 0x0Fu) | std::uint32_t{event[3]} << 8;
    const unsigned has_instrument = instrument != 0;
    const unsigned has_note = note != 0;
    const unsigned has_effect = effect != 0;
    std::uint64_t bytes = (effect + OP_EFFECT_0) & (0 - has_effect);
    bytes = bytes << (16 * has_note) | note;
    bytes = bytes << (16 * has_instrument) | instrument;
    return {bytes, 2 * (has_instrument + has_note + has_effect)};
}

[[nodiscard]] std::uint8_t* mod_read_track(const std::uint8_t* event) {
    const std::size_t stride = std::size_t{module_template().channel_count} * MOD_EVENT_BYTES;
    return track_build(MOD_ROWS, [event, stride](std::size_t row) { return mod_convert_event(event + row * stride); });
}

[[nodiscard]] int mod_read_patterns() {
    Module& m = module_template();
    if (!make_pattern_tables() || !make_track_table()) return 0;
    const std::size_t channels = m.channel_count;
    const std::size_t pattern_bytes = channels * MOD_ROWS * MOD_EVENT_BYTES;
    mod_pattern_buffer = static_cast<std::uint8_t*>(guarded_calloc(channels * MOD_ROWS, MOD_EVENT_BYTES));
    if (mod_pattern_buffer == nullptr) return 0;
    for (std::size_t p = 0; p < m.pattern_count; ++p) {
        if (!read_block(source(), mod_pattern_buffer, pattern_bytes)) return fail(ERR_PATTERN);
        for (std::size_t c = 0; c < channels; ++c) {
            std::uint8_t* track = mod_read_track(mod_pattern_buffer + c * MOD_EVENT_BYTES);
            if (track == nullptr) return 0;
            m.tracks[p * channels + c] = track;
        }
    }
    return 1;
}

void mod_fill_sample(SampleInfo& s, const std::uint8_t* record) {
    std::span<const std::uint8_t, MOD_SAMPLE_RECORD_BYTES> rec{record, MOD_SAMPLE_RECORD_BYTES};
    s.name = copy_name(record, 22);
    s.base_rate = finetune_rates[rec[24] & 0x0F];
    s.volume = rec[25];
    const std::uint32_t loop_words = be16<28>(rec);
    s.length = 2u * be16<22>(rec);
    s.loop_start = 2u * be16<26>(rec);
    s.loop_end = s.loop_start + 2u * loop_words;
    s.seek_pos = 0;
    s.flags = SAMPLE_SIGNED;
    if (loop_words > 1) s.flags |= SAMPLE_LOOP;
    if (s.loop_end > s.length) s.loop_end = s.length;
}
}  // namespace

int mod_probe() {
    std::uint8_t tag[4];
    if (std::fseek(source(), MOD_TAG_AT, SEEK_SET) != 0 || !read_block(source(), tag, 4)) return 0;
    if (mod_find_tag(tag) < MOD_TAGGED) return 1;
    return untagged_mod_allowed();
}

int mod_read() {
    if (!mod_prepare()) return 0;
    std::rewind(source());
    if (!read_block(source(), mod_header, MOD_HEADER_BYTES)) return fail(ERR_HEADER);

    std::size_t entry = mod_find_tag(mod_header + MOD_TAG_AT);
    if (entry == MOD_TAGGED) {
        if (!untagged_mod_allowed() || !mod_old_header_valid(mod_header)) return fail(ERR_UNKNOWN);
        mod_widen_old_header(mod_header);
        std::fseek(source(), 600, SEEK_SET);  // a failed seek shows as a failed pattern read
        entry = MOD_UNTAGGED;
    }

    Module& m = module_template();
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.channel_count = mod_signatures[entry].channels;
    m.mod_type = copy_string(mod_signatures[entry].tracker);
    m.title = copy_name(mod_header, 20);
    m.song_length = mod_header[950];
    std::memcpy(m.positions, mod_header + 952, 128);
    unsigned highest = 0;
    for (std::size_t i = 0; i < 128; ++i) highest = std::max<unsigned>(highest, mod_header[952 + i]);
    m.pattern_count = static_cast<std::uint16_t>(highest + 1);
    m.track_count = static_cast<std::uint16_t>(m.channel_count * m.pattern_count);
    m.sample_count = MOD_SAMPLE_RECORDS;

    if (!make_sample_table()) return 0;
    for (std::size_t i = 0; i < MOD_SAMPLE_RECORDS; ++i) {
        mod_fill_sample(m.samples[i], mod_header + 20 + MOD_SAMPLE_RECORD_BYTES * i);
    }
    return mod_read_patterns();
}

void mod_release() {
    track_done();
    guarded_free(mod_header);
    guarded_free(mod_pattern_buffer);
    mod_header = nullptr;
    mod_pattern_buffer = nullptr;
}
