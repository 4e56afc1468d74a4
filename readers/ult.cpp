// ULT: Ultra Tracker modules. The file opens with "MAS_UTrack_V00" and a version
// character; versions "1" to "4" are read. Tracks are stored one per channel and
// pattern, channel by channel, as runs of 5-byte events in which a repeat marker
// stands for several equal rows, and every event carries two effects. The sample
// data follow the last track and are left in place for the converter to copy.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "loader/load_context.h"
#include "loader/reader_kit.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {

namespace {
constexpr std::size_t ULT_SIGNATURE_BYTES = 14;
constexpr std::size_t ULT_PROBE_BYTES = 15;
constexpr std::size_t ULT_HEADER_BYTES = 48;
constexpr std::size_t ULT_VERSION_AT = 14;
constexpr std::size_t ULT_TITLE_AT = 15;
constexpr std::size_t ULT_TITLE_BYTES = 32;
constexpr std::size_t ULT_SKIP_AT = 47;
constexpr long ULT_SKIP_PIECE = 32;
constexpr std::size_t ULT_SAMPLE_RECORD_BYTES = 64;
// Version "4" adds the sample's C2 frequency and a finetune value that is not used.
constexpr std::size_t ULT_WIDE_SAMPLE_RECORD_BYTES = 66;
constexpr std::size_t ULT_C2_FREQUENCY_AT = 62;
constexpr std::size_t ULT_ORDER_BYTES = 256;
constexpr std::size_t ULT_EVENT_BYTES = 5;
constexpr std::size_t ULT_ROWS = 64;
constexpr std::size_t ULT_MAX_CHANNELS = 32;
constexpr std::uint8_t ULT_REPEAT = 0xFC;
constexpr std::size_t ULT_REPEAT_BYTES = 2 + ULT_EVENT_BYTES;  // marker, count, event
constexpr std::uint8_t ULT_ORDER_END = 0xFF;
constexpr std::uint8_t ULT_FLAG_16BIT = 0x04;
constexpr std::uint8_t ULT_FLAG_LOOP = 0x08;

// A row takes at most 9 bytes and equal rows merge eight to a record, so even 63
// different rows followed by a repeat of 255 dense rows stay well below this.
constexpr std::size_t ULT_TRACK_CAPACITY = 1024;

// Tracks carry no length: their end shows only as their rows are counted, so they
// are read through the source's look-ahead.

constexpr char ult_signature[ULT_SIGNATURE_BYTES + 1] = "MAS_UTrack_V00";

// Indexed by the version character minus '1'.
constexpr const char* ult_version_names[] = {"Ultra Tracker V1.3", "Ultra Tracker V1.4", "Ultra Tracker V1.5",
                                             "Ultra Tracker V1.6"};
constexpr std::size_t ULT_VERSIONS = sizeof ult_version_names / sizeof ult_version_names[0];
static_assert(ULT_VERSIONS == 4);
// From version "3" on, the file stores a pan position per channel.
constexpr char ULT_PAN_VERSION = '3';
constexpr char ULT_WIDE_SAMPLE_VERSION = '4';

// What becomes of each of the sixteen effect numbers: most keep their number and
// parameter; B sets a channel's balance here, while the stream's B is a position
// jump, so it is dropped; C sets the volume on a scale of 0..255, the stream's on
// 0..63, so its parameter is divided by four.
struct UltEffectRule {
    bool kept;
    std::uint8_t shift;  // of the parameter, to the right
};
// Indexed by the effect number.
constexpr std::array<UltEffectRule, 16> ult_effect_rules = [] {
    std::array<UltEffectRule, 16> rules{};
    rules.fill({true, 0});
    rules[0xB] = {false, 0};
    rules[0xC] = {true, 2};
    return rules;
}();

// An event is note, instrument, two effect numbers, then the parameter of the second
// effect and that of the first.

bool ult_signature_ok(const std::uint8_t* bytes) { return std::memcmp(bytes, ult_signature, ULT_SIGNATURE_BYTES) == 0; }

struct UltEvent {
    const std::uint8_t* bytes;  // its five bytes, valid until the cursor is asked again
    unsigned rows;              // 0 when it is cut short or a repeat of count 0
    unsigned stored;            // bytes it takes in the file
};

// Inlined wherever it is used: a track's conversion calls it for every event.
[[nodiscard, gnu::always_inline]] inline UltEvent ult_next_event(ByteSource& cursor) {
    const std::span<const std::uint8_t> bytes = cursor.peek(ULT_REPEAT_BYTES);
    if (bytes.empty()) return {nullptr, 0, 0};
    if (bytes[0] == ULT_REPEAT) {
        if (bytes.size() < ULT_REPEAT_BYTES) return {nullptr, 0, 0};
        cursor.take(ULT_REPEAT_BYTES);
        return {bytes.data() + 2, bytes[1], ULT_REPEAT_BYTES};
    }
    if (bytes.size() < ULT_EVENT_BYTES) return {nullptr, 0, 0};
    cursor.take(ULT_EVENT_BYTES);
    return {bytes.data(), 1, ULT_EVENT_BYTES};
}

// An event part: its two bytes, the opcode lowest, and above them its width in the
// row's word, 16 bits, or 0 where the event has no such part (and the bytes are 0).
constexpr unsigned ULT_PART_WIDTH_AT = 16;
static_assert(4 * 2 <= 8, "the four parts fill the low word of a row at most");
constexpr std::uint32_t ult_part(unsigned opcode, unsigned operand) {
    return opcode | operand << 8 | 16u << ULT_PART_WIDTH_AT;
}

// The parts of every effect number (high four bits of the index) and parameter (low
// eight): effect 0 with parameter 0 is no effect, and a dropped effect is none either.
constexpr std::array<std::uint32_t, 4096> ult_effect_parts = [] {
    std::array<std::uint32_t, 4096> parts{};
    for (unsigned effect = 0; effect < 16; ++effect) {
        for (unsigned parameter = 0; parameter < 256; ++parameter) {
            const UltEffectRule rule = ult_effect_rules[effect];
            if (!rule.kept || (effect | parameter) == 0) continue;
            parts[effect << 8 | parameter] = ult_part(OP_EFFECT_0 + effect, parameter >> rule.shift);
        }
    }
    return parts;
}();

// The instrument part of every sample byte (sample 1 is the first, 0 none) and the
// note part of every note byte (note 1 is the stream's note 24, the sum wrapping in
// 8 bits; 0 none).
constexpr std::array<std::uint32_t, 256> ult_instrument_parts = [] {
    std::array<std::uint32_t, 256> parts{};
    for (unsigned s = 1; s < 256; ++s) parts[s] = ult_part(OP_INSTRUMENT, s - 1);
    return parts;
}();
constexpr std::array<std::uint32_t, 256> ult_note_parts = [] {
    std::array<std::uint32_t, 256> parts{};
    for (unsigned n = 1; n < 256; ++n) parts[n] = ult_part(OP_NOTE, (n + 23) & 0xFF);
    return parts;
}();

// Instrument, note and the two effects, each only where the event has it: at most
// eight bytes. The word is built from the last part down, each shifting
// those after it up by its own width, without a branch.
inline TrackRow ult_convert_event(const std::uint8_t* event) {
    const std::uint32_t instrument = ult_instrument_parts[event[1]];
    const std::uint32_t note = ult_note_parts[event[0]];
    const std::uint32_t first = ult_effect_parts[(event[2] & 0xF0u) << 4 | event[4]];
    const std::uint32_t second = ult_effect_parts[(event[2] & 0x0Fu) << 8 | event[3]];
    std::uint64_t bytes = second & 0xFFFFu;
    bytes = bytes << (first >> ULT_PART_WIDTH_AT) | (first & 0xFFFFu);
    bytes = bytes << (note >> ULT_PART_WIDTH_AT) | (note & 0xFFFFu);
    bytes = bytes << (instrument >> ULT_PART_WIDTH_AT) | (instrument & 0xFFFFu);
    const unsigned bits = (instrument >> ULT_PART_WIDTH_AT) + (note >> ULT_PART_WIDTH_AT) +
                          (first >> ULT_PART_WIDTH_AT) + (second >> ULT_PART_WIDTH_AT);
    return {bytes, 0, bits / 8};
}

// The next track of the cursor, or null with ERR_TRACK when it is cut short or holds a
// repeat of count 0 (ERR_ALLOC when it cannot be kept). The row limit is tested before
// each event only: a repeat that reaches past the last row is kept whole, since the
// next track begins after it. A row's events fit one word, and a repeated event is
// one run of equal rows.
[[nodiscard]] std::uint8_t* ult_convert_track(LoadContext& load) {
    ByteSource& cursor = load.source();
    TrackAssembler builder(load.builder());
    const bool whole = builder.add_runs<8>(ULT_ROWS, [&cursor] {
        const UltEvent event = ult_next_event(cursor);
        if (event.rows == 0) return TrackRowRun{};
        return TrackRowRun{ult_convert_event(event.bytes), event.rows};
    });
    if (!whole) {
        last_error = ERR_TRACK;
        return nullptr;
    }
    return builder.finish();
}

[[nodiscard]] int ult_read_tracks(LoadContext& load) {
    Module& m = load.module();
    for (std::size_t t = 0; t < m.track_count; ++t) {
        m.tracks[t] = ult_convert_track(load);
        if (m.tracks[t] == nullptr) return 0;  // ERR_TRACK, or ERR_ALLOC from the builder
    }
    return 1;
}

void ult_fill_sample(SampleInfo& s, Record<ULT_SAMPLE_RECORD_BYTES> rec) {
    s.name = copy_name(field<0, 32>(rec));
    s.seek_pos = 0;
    s.base_rate = 8363;
    // Unsigned 32-bit difference: an end below the start wraps to a huge length,
    // which the sample copy then finds missing.
    s.length = le32<56>(rec) - le32<52>(rec);
    s.volume = static_cast<std::uint8_t>(u8<60>(rec) >> 2);
    s.loop_start = le32<44>(rec);
    s.loop_end = le32<48>(rec);
    s.flags = SAMPLE_SIGNED;
    const std::uint8_t flags = u8<61>(rec);
    if ((flags & ULT_FLAG_LOOP) != 0) s.flags |= SAMPLE_LOOP;
    if ((flags & ULT_FLAG_16BIT) != 0) {
        // Data start and end count frames already; the loop points count bytes.
        s.flags |= SAMPLE_16BIT;
        s.loop_start /= 2;
        s.loop_end /= 2;
    }
}

[[nodiscard]] int ult_read_samples(LoadContext& load, bool wide) {
    Module& m = load.module();
    if (!load.make_sample_table()) return 0;
    std::uint8_t record[ULT_WIDE_SAMPLE_RECORD_BYTES];
    const Record<ULT_WIDE_SAMPLE_RECORD_BYTES> rec{record};
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        if (!load.source().read(record, wide ? ULT_WIDE_SAMPLE_RECORD_BYTES : ULT_SAMPLE_RECORD_BYTES)) {
            return fail(ERR_SAMPLEINFO);
        }
        ult_fill_sample(m.samples[i], rec.first<ULT_SAMPLE_RECORD_BYTES>());
        // A frequency of 0 was never set, and the sample plays at the common rate.
        if (wide && le16<ULT_C2_FREQUENCY_AT>(rec) != 0) m.samples[i].base_rate = le16<ULT_C2_FREQUENCY_AT>(rec);
    }
    return 1;
}

// Order list, channel and pattern counts, and the tables they size.
[[nodiscard]] int ult_read_layout(LoadContext& load) {
    Module& m = load.module();
    if (!load.source().read(m.positions, ULT_ORDER_BYTES)) return fail(ERR_HEADER);
    const void* end = std::memchr(m.positions, ULT_ORDER_END, ULT_ORDER_BYTES);
    m.song_length = static_cast<std::uint16_t>(
        end != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - m.positions)
                       : ULT_ORDER_BYTES);

    // Both counts are stored minus one.
    std::uint8_t channel_byte, pattern_byte;
    if (!load.source().read_byte(channel_byte) || !load.source().read_byte(pattern_byte)) return fail(ERR_HEADER);
    // More than 32 channels fit neither the panning table nor the module record.
    if (channel_byte >= ULT_MAX_CHANNELS) return fail(ERR_HEADER);
    m.channel_count = static_cast<std::uint8_t>(channel_byte + 1);
    m.pattern_count = static_cast<std::uint16_t>(pattern_byte + 1);
    m.track_count = static_cast<std::uint16_t>(m.channel_count * m.pattern_count);

    if (!load.make_track_table() || !load.make_pattern_tables()) return 0;
    // The file holds all tracks of channel 0 first, then those of channel 1, ...
    std::uint16_t stored = 0;
    for (std::size_t c = 0; c < m.channel_count; ++c) {
        for (std::size_t p = 0; p < m.pattern_count; ++p) m.pattern_tracks[p * m.channel_count + c] = stored++;
    }
    return 1;
}

// A pan position 0 (left) .. 15 per channel.
[[nodiscard]] int ult_read_panning(LoadContext& load) {
    Module& m = load.module();
    std::uint8_t pans[ULT_MAX_CHANNELS];
    if (!load.source().read(pans, m.channel_count)) return fail(ERR_HEADER);
    for (std::size_t c = 0; c < m.channel_count; ++c) m.panning[c] = static_cast<std::uint8_t>(pans[c] << 4);
    return 1;
}
int ult_probe(LoadContext& load) {
    std::uint8_t start[ULT_PROBE_BYTES];
    (void)load.source().rewind();
    return load.source().read(start) && ult_signature_ok(start);
}

int ult_read(LoadContext& load) {
    std::uint8_t header_bytes[ULT_HEADER_BYTES];
    (void)load.source().rewind();
    if (!load.source().read(header_bytes)) return fail(ERR_HEADER);
    const Record<ULT_HEADER_BYTES> header{header_bytes};

    const unsigned version = u8<ULT_VERSION_AT>(header) - unsigned{'1'};  // wraps for characters below '1'
    if (version >= ULT_VERSIONS) {
        load.messages().put("This version is not yet supported\n");
        return fail(ERR_UNKNOWN);
    }

    Module& m = load.module();
    m.mod_type = copy_string(ult_version_names[version]);
    m.initial_speed = 6;
    m.initial_tempo = 125;
    // A failed seek shows as a short read of what follows.
    (void)load.source().skip(ULT_SKIP_PIECE * u8<ULT_SKIP_AT>(header));

    std::uint8_t sample_count;
    if (!load.source().read_byte(sample_count)) return fail(ERR_HEADER);
    m.title = copy_name(field<ULT_TITLE_AT, ULT_TITLE_BYTES>(header));
    m.sample_count = sample_count;

    const char version_char = static_cast<char>(u8<ULT_VERSION_AT>(header));
    if (!ult_read_samples(load, version_char >= ULT_WIDE_SAMPLE_VERSION) || !ult_read_layout(load)) return 0;
    if (version_char >= ULT_PAN_VERSION && !ult_read_panning(load)) return 0;
    // The stream then stands at the first sample's data.
    return ult_read_tracks(load);
}

}  // namespace

constexpr std::string_view ult_names[] = {"ult"};
// Every version's type begins "Ultra Tracker".
constexpr TypeRules ult_types[] = {
    {"Ultra Tracker", true, PlayRules{EffectRules::PROTRACKER, true, false, false, SpeedRule::ULT, 0, 0, ChannelLevel::FIXED}}};
const Reader ult_reader = {"ULT",     ult_probe, ult_read,  {0, 0, 0}, ULT_TRACK_CAPACITY,
                           ult_names, ult_names, ult_types, nullptr,          false};

}  // namespace ruzizi
