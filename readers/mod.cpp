// MOD: the four-channel tracker format and its many-channel descendants. There is
// no magic at the start; a four-letter tag at byte 1080 names the tracker and the
// channel count. Words are big-endian and count 16-bit units.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "loader/reader_kit.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {

namespace {
constexpr std::size_t MOD_HEADER_BYTES = 1084;
constexpr std::size_t MOD_TITLE_AT = 0;
constexpr std::size_t MOD_TITLE_BYTES = 20;
constexpr std::size_t MOD_SAMPLES_AT = 20;
constexpr std::size_t MOD_SAMPLE_RECORDS = 31;
constexpr std::size_t MOD_SAMPLE_RECORD_BYTES = 30;
constexpr std::size_t MOD_SONG_LENGTH_AT = 950;
constexpr std::size_t MOD_ORDERS_AT = 952;
constexpr std::size_t MOD_ORDER_BYTES = 128;
constexpr std::size_t MOD_TAG_AT = 1080;
constexpr std::size_t MOD_TAG_BYTES = 4;
static_assert(MOD_SAMPLES_AT + MOD_SAMPLE_RECORDS * MOD_SAMPLE_RECORD_BYTES == MOD_SONG_LENGTH_AT);
static_assert(MOD_ORDERS_AT + MOD_ORDER_BYTES == MOD_TAG_AT && MOD_TAG_AT + MOD_TAG_BYTES == MOD_HEADER_BYTES);

// The untagged 15-sample layout: song length, a byte that is not used, then the order
// list, and the patterns right behind it.
constexpr std::size_t MOD_OLD_RECORDS = 15;
constexpr std::size_t MOD_OLD_SONG_LENGTH_AT = 470;
constexpr std::size_t MOD_OLD_UNUSED_AT = 471;
constexpr std::size_t MOD_OLD_ORDERS_AT = 472;
constexpr long MOD_OLD_PATTERNS_AT = 600;
static_assert(MOD_SAMPLES_AT + MOD_OLD_RECORDS * MOD_SAMPLE_RECORD_BYTES == MOD_OLD_SONG_LENGTH_AT);
static_assert(MOD_OLD_ORDERS_AT + MOD_ORDER_BYTES == MOD_OLD_PATTERNS_AT);

constexpr std::size_t MOD_ROWS = 64;
constexpr std::size_t MOD_EVENT_BYTES = 4;
constexpr std::size_t MOD_MAX_CHANNELS = 32;
constexpr std::size_t MOD_MAX_PATTERN_BYTES = MOD_MAX_CHANNELS * MOD_ROWS * MOD_EVENT_BYTES;
// A row takes at most 7 bytes with its header, so 64 rows and the end take 449.
constexpr std::size_t MOD_TRACK_CAPACITY = 1024;

enum ModScratch : std::size_t { MOD_HEADER_SLOT, MOD_PATTERN_SLOT };
using ModHeader = std::span<std::uint8_t, MOD_HEADER_BYTES>;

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
constexpr std::size_t MOD_TAG_COUNT = 10;
constexpr std::size_t MOD_UNTAGGED_ENTRY = 10;
static_assert(sizeof mod_signatures / sizeof mod_signatures[0] == MOD_TAG_COUNT + 1);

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

// Index of the first tag equal to the four bytes, or MOD_TAG_COUNT when none is.
std::size_t mod_find_tag(std::span<const std::uint8_t, MOD_TAG_BYTES> tag) {
    for (std::size_t i = 0; i < MOD_TAG_COUNT; ++i) {
        if (std::memcmp(tag.data(), mod_signatures[i].tag, MOD_TAG_BYTES) == 0) return i;
    }
    return MOD_TAG_COUNT;
}

Record<MOD_SAMPLE_RECORD_BYTES> mod_sample_record(Record<MOD_HEADER_BYTES> header, std::size_t i) {
    return header.subspan(MOD_SAMPLES_AT + MOD_SAMPLE_RECORD_BYTES * i).first<MOD_SAMPLE_RECORD_BYTES>();
}

// The untagged layout carries no tag, so only plausible values admit it: every
// record's finetune byte 0 and volume at most 64, and the unused byte at most 127.
[[nodiscard]] int mod_old_header_valid(Record<MOD_HEADER_BYTES> header) {
    for (std::size_t i = 0; i < MOD_OLD_RECORDS; ++i) {
        const Record<MOD_SAMPLE_RECORD_BYTES> record = mod_sample_record(header, i);
        if (u8<24>(record) != 0 || u8<25>(record) > 64) return 0;
    }
    return u8<MOD_OLD_UNUSED_AT>(header) <= 127;
}

// Move the untagged header's fields to where a 31-sample header keeps them; records
// 16 to 31 end up empty.
void mod_widen_old_header(ModHeader header) {
    header[MOD_SONG_LENGTH_AT] = header[MOD_OLD_SONG_LENGTH_AT];
    header[MOD_SONG_LENGTH_AT + 1] = header[MOD_OLD_UNUSED_AT];
    const auto old_orders = field<MOD_OLD_ORDERS_AT, MOD_ORDER_BYTES>(header);
    std::memmove(field<MOD_ORDERS_AT, MOD_ORDER_BYTES>(header).data(), old_orders.data(), MOD_ORDER_BYTES);
    const auto tag = field<MOD_TAG_AT, MOD_TAG_BYTES>(header);
    std::fill(tag.begin(), tag.end(), std::uint8_t{0});
    const auto vacated = field<MOD_OLD_SONG_LENGTH_AT, MOD_SONG_LENGTH_AT - MOD_OLD_SONG_LENGTH_AT>(header);
    std::fill(vacated.begin(), vacated.end(), std::uint8_t{0});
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

[[nodiscard]] std::uint8_t* mod_convert_track(const std::uint8_t* event) {
    const std::size_t stride = std::size_t{module_template().channel_count} * MOD_EVENT_BYTES;
    return track_build(MOD_ROWS, [event, stride](std::size_t row) { return mod_convert_event(event + row * stride); });
}

[[nodiscard]] int mod_read_patterns(std::span<std::uint8_t, MOD_MAX_PATTERN_BYTES> pattern) {
    Module& m = module_template();
    if (!make_pattern_tables() || !make_track_table()) return 0;
    const std::size_t channels = m.channel_count;
    const std::size_t pattern_bytes = channels * MOD_ROWS * MOD_EVENT_BYTES;
    for (std::size_t p = 0; p < m.pattern_count; ++p) {
        if (!read_block(source(), pattern.data(), pattern_bytes)) return fail(ERR_PATTERN);
        for (std::size_t c = 0; c < channels; ++c) {
            std::uint8_t* track = mod_convert_track(pattern.data() + c * MOD_EVENT_BYTES);
            if (track == nullptr) return 0;
            m.tracks[p * channels + c] = track;
        }
    }
    return 1;
}

void mod_fill_sample(SampleInfo& s, Record<MOD_SAMPLE_RECORD_BYTES> rec) {
    s.name = copy_name(field<0, 22>(rec));
    s.base_rate = finetune_rates[u8<24>(rec) & 0x0F];
    s.volume = u8<25>(rec);
    const std::uint32_t loop_words = be16<28>(rec);
    s.length = 2u * be16<22>(rec);
    s.loop_start = 2u * be16<26>(rec);
    s.loop_end = s.loop_start + 2u * loop_words;
    s.seek_pos = 0;
    s.flags = SAMPLE_SIGNED;
    if (loop_words > 1) s.flags |= SAMPLE_LOOP;
    if (s.loop_end > s.length) s.loop_end = s.length;
}

int mod_probe() {
    std::uint8_t tag[MOD_TAG_BYTES];
    if (std::fseek(source(), MOD_TAG_AT, SEEK_SET) != 0 || !read_record(source(), tag)) return 0;
    if (mod_find_tag(std::span<const std::uint8_t, MOD_TAG_BYTES>{tag}) < MOD_TAG_COUNT) return 1;
    return untagged_mod_allowed();
}

int mod_read(ReaderScratch& scratch) {
    const ModHeader header = scratch.block<MOD_HEADER_BYTES>(MOD_HEADER_SLOT);
    std::rewind(source());
    if (!read_block(source(), header.data(), MOD_HEADER_BYTES)) return fail(ERR_HEADER);

    std::size_t entry = mod_find_tag(field<MOD_TAG_AT, MOD_TAG_BYTES>(Record<MOD_HEADER_BYTES>{header}));
    if (entry == MOD_TAG_COUNT) {
        if (!untagged_mod_allowed() || !mod_old_header_valid(header)) return fail(ERR_UNKNOWN);
        mod_widen_old_header(header);
        std::fseek(source(), MOD_OLD_PATTERNS_AT, SEEK_SET);  // a failed seek shows as a failed pattern read
        entry = MOD_UNTAGGED_ENTRY;
    }

    const Record<MOD_HEADER_BYTES> rec{header};
    Module& m = module_template();
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.channel_count = mod_signatures[entry].channels;
    m.mod_type = copy_string(mod_signatures[entry].tracker);
    m.title = copy_name(field<MOD_TITLE_AT, MOD_TITLE_BYTES>(rec));
    m.song_length = u8<MOD_SONG_LENGTH_AT>(rec);
    const auto orders = field<MOD_ORDERS_AT, MOD_ORDER_BYTES>(rec);
    std::memcpy(m.positions, orders.data(), MOD_ORDER_BYTES);
    m.pattern_count = static_cast<std::uint16_t>(*std::max_element(orders.begin(), orders.end()) + 1u);
    m.track_count = static_cast<std::uint16_t>(m.channel_count * m.pattern_count);
    m.sample_count = MOD_SAMPLE_RECORDS;

    if (!make_sample_table()) return 0;
    for (std::size_t i = 0; i < MOD_SAMPLE_RECORDS; ++i) mod_fill_sample(m.samples[i], mod_sample_record(rec, i));
    return mod_read_patterns(scratch.block<MOD_MAX_PATTERN_BYTES>(MOD_PATTERN_SLOT));
}
}  // namespace

// Whether the source looks like a MOD whatever the untagged flag says: a known tag, or
// an untagged header whose values are plausible. The converter asks it before it
// replaces a file, so that a song is not lost to a slip of the command line.
int mod_resembles() {
    std::uint8_t header[MOD_HEADER_BYTES];
    if (std::fseek(source(), 0, SEEK_SET) != 0 || !read_record(source(), header)) return 0;
    const Record<MOD_HEADER_BYTES> rec{header};
    return mod_find_tag(field<MOD_TAG_AT, MOD_TAG_BYTES>(rec)) < MOD_TAG_COUNT || mod_old_header_valid(rec);
}

const Reader mod_reader = {"MOD", mod_probe, mod_read, {MOD_HEADER_BYTES, MOD_MAX_PATTERN_BYTES, 0}, MOD_TRACK_CAPACITY};

}  // namespace ruzizi
