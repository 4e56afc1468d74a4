// MOD: the four-channel tracker format and its many-channel descendants. There is
// no magic at the start; a four-letter tag at byte 1080 names the tracker and the
// channel count. Words are big-endian and count 16-bit units.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "loader/load_context.h"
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
constexpr std::size_t MOD_RESTART_AT = 951;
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

// Digital Tracker's header is four bytes longer; what they hold is not used.
constexpr long MOD_GAP_PATTERNS_AT = 1088;
static_assert(MOD_GAP_PATTERNS_AT == MOD_HEADER_BYTES + 4);

constexpr std::size_t MOD_ROWS = 64;
constexpr std::size_t MOD_EVENT_BYTES = 4;
constexpr std::size_t MOD_MAX_CHANNELS = 32;
constexpr std::size_t MOD_MAX_PATTERN_BYTES = MOD_MAX_CHANNELS * MOD_ROWS * MOD_EVENT_BYTES;
constexpr std::size_t MOD_HALF_PATTERN_BYTES = 4 * MOD_ROWS * MOD_EVENT_BYTES;
constexpr std::size_t MOD_PAIRED_PATTERN_BYTES = 2 * MOD_HALF_PATTERN_BYTES;
static_assert(2 * MOD_PAIRED_PATTERN_BYTES <= MOD_MAX_PATTERN_BYTES, "the reordering needs room for a copy");
// A row takes at most 7 bytes with its header, so 64 rows and the end take 449.
constexpr std::size_t MOD_TRACK_CAPACITY = 1024;

enum ModScratch : std::size_t { MOD_HEADER_SLOT, MOD_PATTERN_SLOT };
using ModHeader = std::span<std::uint8_t, MOD_HEADER_BYTES>;

// How the patterns follow the header.
enum class ModLayout : std::uint8_t {
    PLAIN,   // right behind the header, every row holding all channels
    PAIRED,  // 8 channels stored as two 4-channel patterns, channels 0 to 3 first
    GAP,     // four more header bytes, not used, before the plain patterns
};

struct ModSignature {
    char tag[4];
    std::uint8_t channels;
    const char* tracker;
    ModLayout layout;
};

// The ten tags every MOD reader knows come first, in the order they have always been
// compared; the tags of other trackers and of other channel counts follow. No two
// tags are equal, so the order decides nothing else.
constexpr std::size_t MOD_TAG_COUNT = 83;
constexpr std::array<ModSignature, MOD_TAG_COUNT> mod_signatures = [] {
    std::array<ModSignature, MOD_TAG_COUNT> table{};
    std::size_t n = 0;
    auto add = [&](const char* tag, unsigned channels, const char* tracker, ModLayout layout = ModLayout::PLAIN) {
        ModSignature& s = table[n++];
        for (std::size_t i = 0; i < 4; ++i) s.tag[i] = tag[i];
        s.channels = static_cast<std::uint8_t>(channels);
        s.tracker = tracker;
        s.layout = layout;
    };
    auto digit = [](unsigned d) { return static_cast<char>('0' + d); };
    add("M.K.", 4, "Protracker");
    add("M!K!", 4, "Protracker");
    add("FLT4", 4, "Startracker");
    add("4CHN", 4, "Fasttracker");
    add("6CHN", 6, "Fasttracker");
    add("8CHN", 8, "Fasttracker");
    add("CD81", 8, "Oktalyzer");
    add("OKTA", 8, "Oktalyzer");
    add("16CN", 16, "TakeTracker");
    add("32CN", 32, "TakeTracker");
    for (unsigned k = 1; k <= 9; ++k) {
        const char tag[] = {digit(k), 'C', 'H', 'N'};
        if (k != 4 && k != 6 && k != 8) add(tag, k, "Fasttracker");
    }
    for (unsigned k = 10; k <= 32; ++k) {
        const char tag[] = {digit(k / 10), digit(k % 10), 'C', 'H'};
        add(tag, k, "Fasttracker");
    }
    for (unsigned k = 10; k <= 32; ++k) {
        const char tag[] = {digit(k / 10), digit(k % 10), 'C', 'N'};
        if (k != 16 && k != 32) add(tag, k, "TakeTracker");
    }
    for (unsigned k = 1; k <= 9; ++k) {
        const char tag[] = {'T', 'D', 'Z', digit(k)};
        add(tag, k, "TakeTracker");
    }
    add("CD61", 6, "Oktalyzer");
    add("OCTA", 8, "Oktalyzer");
    add("N.T.", 4, "Noisetracker");
    add("NSMS", 4, "Protracker");
    add("LARD", 4, "Protracker");
    add("PATT", 4, "Protracker");
    add("EXO4", 4, "Startracker");
    add("FLT8", 8, "Startracker", ModLayout::PAIRED);
    add("EXO8", 8, "Startracker", ModLayout::PAIRED);
    for (unsigned k = 4; k <= 8; ++k) {
        const char tag[] = {'F', 'A', '0', digit(k)};
        add(tag, k, "Digital Tracker", ModLayout::GAP);
    }
    return table;
}();
// A table the generator left short would end in an empty entry.
static_assert(mod_signatures[MOD_TAG_COUNT - 1].tag[3] == '8' && mod_signatures[MOD_TAG_COUNT - 1].channels == 8);
static_assert([] {
    for (std::size_t i = 0; i < MOD_TAG_COUNT; ++i) {
        for (std::size_t j = i + 1; j < MOD_TAG_COUNT; ++j) {
            bool same = true;
            for (std::size_t b = 0; b < 4; ++b) same = same && mod_signatures[i].tag[b] == mod_signatures[j].tag[b];
            if (same) return false;
        }
    }
    return true;
}());
constexpr std::size_t MOD_TAG_MK = 0;
static_assert(mod_signatures[MOD_TAG_MK].tag[0] == 'M' && mod_signatures[MOD_TAG_MK].tag[1] == '.');

// Neither is compared: the untagged 15-sample path has no tag, and Mod's Grave writes
// its 8-channel files under "M.K.".
constexpr ModSignature mod_untagged_signature = {{' ', ' ', ' ', ' '}, 4, "15-instrument", ModLayout::PLAIN};
constexpr ModSignature mod_grave_signature = {{'M', '.', 'K', '.'}, 8, "Mod's Grave", ModLayout::PLAIN};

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
// it, in one row word. Each event is two bytes and an absent one is 0, so the word is
// built from the last event down, each one shifting the others up only when it is
// there. No branch: the cells of a pattern follow no pattern a branch predictor could
// learn.
[[gnu::always_inline]] inline TrackRow mod_convert_event(const std::uint8_t* event) {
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
    return {bytes, 0, 2 * (has_instrument + has_note + has_effect)};
}

[[nodiscard]] std::uint8_t* mod_convert_track(LoadContext& load, const std::uint8_t* event, std::size_t channels) {
    const std::size_t stride = channels * MOD_EVENT_BYTES;
    // Instrument, note and effect: at most 6 bytes a row.
    return track_build<6>(load.builder(), MOD_ROWS, [event, stride](std::size_t row) { return mod_convert_event(event + row * stride); });
}

// Rebuild a paired pattern in the plain 8-channel layout: each row takes its
// channels 0 to 3 from the first half and 4 to 7 from the second. The halves are
// copied behind the pattern first, into scratch that only wider patterns use.
void mod_unpair_pattern(std::span<std::uint8_t, MOD_MAX_PATTERN_BYTES> pattern) {
    std::uint8_t* const halves = pattern.data() + MOD_PAIRED_PATTERN_BYTES;
    std::memcpy(halves, pattern.data(), MOD_PAIRED_PATTERN_BYTES);
    constexpr std::size_t half_row = 4 * MOD_EVENT_BYTES;
    for (std::size_t row = 0; row < MOD_ROWS; ++row) {
        std::memcpy(pattern.data() + 2 * half_row * row, halves + half_row * row, half_row);
        std::memcpy(pattern.data() + 2 * half_row * row + half_row, halves + MOD_HALF_PATTERN_BYTES + half_row * row,
                    half_row);
    }
}

[[nodiscard]] int mod_read_patterns(LoadContext& load, std::span<std::uint8_t, MOD_MAX_PATTERN_BYTES> pattern, ModLayout layout) {
    Module& m = load.module();
    if (!load.make_pattern_tables() || !load.make_track_table()) return 0;
    const std::size_t channels = m.channel_count;
    const std::size_t pattern_bytes = channels * MOD_ROWS * MOD_EVENT_BYTES;
    for (std::size_t p = 0; p < m.pattern_count; ++p) {
        if (!load.source().read(pattern.data(), pattern_bytes)) return fail(ERR_PATTERN);
        if (layout == ModLayout::PAIRED) mod_unpair_pattern(pattern);
        for (std::size_t c = 0; c < channels; ++c) {
            std::uint8_t* track = mod_convert_track(load, pattern.data() + c * MOD_EVENT_BYTES, channels);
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

// Mod's Grave saves 8-channel songs under the 4-channel tag "M.K.". Such a file has
// restart byte 0, every sample that has data at finetune 0 and volume 64, and a size
// that the 8-channel patterns and the samples fill exactly; a 4-channel file of the
// same header would be 1024 bytes a pattern short. The size check leaves the stream
// behind the header, where the patterns begin.
[[nodiscard]] bool mod_is_grave(LoadContext& load, Record<MOD_HEADER_BYTES> header, std::size_t pattern_count) {
    if (u8<MOD_RESTART_AT>(header) != 0) return false;
    std::uint64_t sample_bytes = 0;
    for (std::size_t i = 0; i < MOD_SAMPLE_RECORDS; ++i) {
        const Record<MOD_SAMPLE_RECORD_BYTES> record = mod_sample_record(header, i);
        const std::uint64_t words = be16<22>(record);
        if (words == 0) continue;
        if (u8<24>(record) != 0 || u8<25>(record) != 64) return false;
        sample_bytes += 2 * words;
    }
    const std::uint64_t size = load.source().size();
    (void)load.source().seek(MOD_HEADER_BYTES);  // a failed seek shows as a failed pattern read
    const std::uint64_t expected = MOD_HEADER_BYTES + 8 * MOD_ROWS * MOD_EVENT_BYTES * pattern_count + sample_bytes;
    return size != UINT64_MAX && size == expected;
}

int mod_probe(LoadContext& load) {
    std::uint8_t tag[MOD_TAG_BYTES];
    if (!load.source().seek(MOD_TAG_AT) || !load.source().read(tag)) return 0;
    if (mod_find_tag(std::span<const std::uint8_t, MOD_TAG_BYTES>{tag}) < MOD_TAG_COUNT) return 1;
    return load.untagged();
}

int mod_read(LoadContext& load) {
    const ModHeader header = load.scratch().block<MOD_HEADER_BYTES>(MOD_HEADER_SLOT);
    (void)load.source().rewind();
    if (!load.source().read(header.data(), MOD_HEADER_BYTES)) return fail(ERR_HEADER);

    const Record<MOD_HEADER_BYTES> rec{header};
    const std::size_t entry = mod_find_tag(field<MOD_TAG_AT, MOD_TAG_BYTES>(rec));
    const ModSignature* signature = entry < MOD_TAG_COUNT ? &mod_signatures[entry] : &mod_untagged_signature;
    if (entry == MOD_TAG_COUNT) {
        if (!load.untagged() || !mod_old_header_valid(header)) return fail(ERR_UNKNOWN);
        mod_widen_old_header(header);
        (void)load.source().seek(MOD_OLD_PATTERNS_AT);  // a failed seek shows as a failed pattern read
    }

    Module& m = load.module();
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.title = copy_name(field<MOD_TITLE_AT, MOD_TITLE_BYTES>(rec));
    m.song_length = u8<MOD_SONG_LENGTH_AT>(rec);
    const auto orders = field<MOD_ORDERS_AT, MOD_ORDER_BYTES>(rec);
    std::memcpy(m.positions, orders.data(), MOD_ORDER_BYTES);
    // A paired file counts its patterns in 4-channel halves, so every order byte is twice the pattern.
    if (signature->layout == ModLayout::PAIRED) {
        for (std::size_t i = 0; i < MOD_ORDER_BYTES; ++i) {
            m.positions[i] = static_cast<std::uint8_t>(m.positions[i] >> 1);
        }
    }
    m.pattern_count = static_cast<std::uint16_t>(*std::max_element(m.positions, m.positions + MOD_ORDER_BYTES) + 1u);
    if (entry == MOD_TAG_MK && mod_is_grave(load, rec, m.pattern_count)) signature = &mod_grave_signature;
    if (signature->layout == ModLayout::GAP) {
        (void)load.source().seek(MOD_GAP_PATTERNS_AT);  // a failed seek shows as a failed pattern read
    }
    m.channel_count = signature->channels;
    m.mod_type = copy_string(signature->tracker);
    m.track_count = static_cast<std::uint16_t>(m.channel_count * m.pattern_count);
    m.sample_count = MOD_SAMPLE_RECORDS;

    if (!load.make_sample_table()) return 0;
    for (std::size_t i = 0; i < MOD_SAMPLE_RECORDS; ++i) mod_fill_sample(m.samples[i], mod_sample_record(rec, i));
    return mod_read_patterns(load, load.scratch().block<MOD_MAX_PATTERN_BYTES>(MOD_PATTERN_SLOT), signature->layout);
}

// Whether the source looks like a MOD whatever the untagged flag says: a known tag, or
// an untagged header whose values are plausible. The converter asks it before it
// replaces a file, so that a song is not lost to a slip of the command line.
int mod_resembles(LoadContext& load) {
    std::uint8_t header[MOD_HEADER_BYTES];
    if (!load.source().seek(0) || !load.source().read(header)) return 0;
    const Record<MOD_HEADER_BYTES> rec{header};
    return mod_find_tag(field<MOD_TAG_AT, MOD_TAG_BYTES>(rec)) < MOD_TAG_COUNT || mod_old_header_valid(rec);
}
}  // namespace

constexpr std::string_view mod_names[] = {"mod"};
// ProTracker's own limits hold for its own 4-channel songs; the trackers whose songs may
// be timed by the vertical blank are those that once were. Every MOD's channels share
// full scale by their count.
constexpr PlayRules MOD_PLAIN{EffectRules::PROTRACKER, false, false, false, SpeedRule::PLAIN, 0, 0, ChannelLevel::INVERSE};
constexpr PlayRules MOD_VBLANK{EffectRules::PROTRACKER, false, false, true, SpeedRule::PLAIN, 0, 0, ChannelLevel::INVERSE};
constexpr PlayRules MOD_PROTRACKER{EffectRules::PROTRACKER, false, true, true, SpeedRule::PLAIN, 0, 0, ChannelLevel::INVERSE};
constexpr TypeRules mod_types[] = {
    {"Protracker", false, MOD_PROTRACKER},   {"Startracker", false, MOD_VBLANK},    {"Fasttracker", false, MOD_VBLANK},
    {"Oktalyzer", false, MOD_VBLANK},        {"TakeTracker", false, MOD_VBLANK},    {"15-instrument", false, MOD_VBLANK},
    {"Noisetracker", false, MOD_PLAIN},      {"Digital Tracker", false, MOD_PLAIN}, {"Mod's Grave", false, MOD_PLAIN}};
const Reader mod_reader = {"MOD",     mod_probe, mod_read,  {MOD_HEADER_BYTES, MOD_MAX_PATTERN_BYTES, 0}, MOD_TRACK_CAPACITY,
                           mod_names, mod_names, mod_types, mod_resembles,                               false};

}  // namespace ruzizi
