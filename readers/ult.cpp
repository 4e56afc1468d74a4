// ULT: Ultra Tracker modules. The file opens with "MAS_UTrack_V00" and a version
// character; versions "1" to "4" are read. Tracks are stored one per channel and
// pattern, channel by channel, as runs of 5-byte events in which a repeat marker
// stands for several equal rows, and every event carries two effects. The sample
// data follow the last track and are left in place for the converter to copy.
#include <array>
#include <cstring>
#include <span>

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
constexpr std::uint8_t ULT_ORDER_END = 0xFF;
constexpr std::uint8_t ULT_FLAG_16BIT = 0x04;
constexpr std::uint8_t ULT_FLAG_LOOP = 0x08;

// A row takes at most 9 bytes and equal rows merge eight to a record, so even 63
// different rows followed by a repeat of 255 dense rows stay well below this.
constexpr std::size_t ULT_TRACK_CAPACITY = 1024;

constexpr char ult_signature[ULT_SIGNATURE_BYTES + 1] = "MAS_UTrack_V00";

// Indexed by the version character minus '1'.
constexpr const char* ult_version_names[] = {"Ultra Tracker V1.3", "Ultra Tracker V1.4", "Ultra Tracker V1.5",
                                             "Ultra Tracker V1.6"};
constexpr std::size_t ULT_VERSIONS = sizeof ult_version_names / sizeof ult_version_names[0];
static_assert(ULT_VERSIONS == 4);
// From version "3" on, the file stores a pan position per channel.
constexpr char ULT_PAN_VERSION = '3';
constexpr char ULT_WIDE_SAMPLE_VERSION = '4';

// What becomes of each of the sixteen effect numbers.
enum class UltEffect : std::uint8_t {
    KEEP,     // same number and parameter in the stream
    DROP,     // B sets a channel's balance here, while the stream's B is a position jump
    QUARTER,  // C sets the volume on a scale of 0..255; the stream's scale is 0..63
};
// Indexed by the effect number.
constexpr std::array<UltEffect, 16> ult_effect_map = [] {
    std::array<UltEffect, 16> map{};
    map.fill(UltEffect::KEEP);
    map[0xB] = UltEffect::DROP;
    map[0xC] = UltEffect::QUARTER;
    return map;
}();

// An event: note, instrument, two effect numbers, then the parameter of the second
// effect and that of the first.
using UltEvent = std::uint8_t[ULT_EVENT_BYTES];

bool ult_signature_ok(const std::uint8_t* bytes) { return std::memcmp(bytes, ult_signature, ULT_SIGNATURE_BYTES) == 0; }

// Reads the next event; returns the rows it stands for, or 0 when it is cut short or
// is a repeat of count 0.
[[nodiscard]] unsigned ult_read_event(UltEvent& event) {
    std::uint8_t first;
    if (!read_byte(source(), first)) return 0;
    if (first == ULT_REPEAT) {
        std::uint8_t count;
        if (!read_byte(source(), count) || !read_record(source(), event)) return 0;
        return count;
    }
    event[0] = first;
    if (!read_block(source(), event + 1, ULT_EVENT_BYTES - 1)) return 0;
    return 1;
}

void ult_emit_effect(std::uint8_t effect, std::uint8_t parameter) {
    if (effect == 0 && parameter == 0) return;
    switch (ult_effect_map[effect & 0x0F]) {
        case UltEffect::KEEP:
            track_effect(effect, parameter);
            break;
        case UltEffect::DROP:
            break;
        case UltEffect::QUARTER:
            track_effect(effect, static_cast<std::uint8_t>(parameter >> 2));
            break;
    }
}

void ult_emit_row(const UltEvent& event) {
    if (event[1] != 0) track_instrument(static_cast<std::uint8_t>(event[1] - 1));
    // Note 1 is the stream's note 24; the sum wraps in 8 bits.
    if (event[0] != 0) track_note(static_cast<std::uint8_t>(event[0] + 23));
    ult_emit_effect(static_cast<std::uint8_t>(event[2] >> 4), event[4]);
    ult_emit_effect(static_cast<std::uint8_t>(event[2] & 0x0F), event[3]);
    track_end_row();
}

[[nodiscard]] int ult_read_tracks() {
    Module& m = module_template();
    for (std::size_t t = 0; t < m.track_count; ++t) {
        track_reset();
        // The row limit is tested before each event only: a repeat that reaches past
        // the last row is kept whole, since the next track begins after it.
        for (std::size_t row = 0; row < ULT_ROWS;) {
            UltEvent event;
            unsigned rows = ult_read_event(event);
            if (rows == 0) return fail(ERR_TRACK);
            for (unsigned r = 0; r < rows; ++r) ult_emit_row(event);
            row += rows;
        }
        m.tracks[t] = track_finish();
        if (m.tracks[t] == nullptr) return 0;  // the builder has set ERR_ALLOC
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

[[nodiscard]] int ult_read_samples(bool wide) {
    Module& m = module_template();
    if (!make_sample_table()) return 0;
    std::uint8_t record[ULT_WIDE_SAMPLE_RECORD_BYTES];
    const Record<ULT_WIDE_SAMPLE_RECORD_BYTES> rec{record};
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        if (!read_block(source(), record, wide ? ULT_WIDE_SAMPLE_RECORD_BYTES : ULT_SAMPLE_RECORD_BYTES)) {
            return fail(ERR_SAMPLEINFO);
        }
        ult_fill_sample(m.samples[i], rec.first<ULT_SAMPLE_RECORD_BYTES>());
        // A frequency of 0 was never set, and the sample plays at the common rate.
        if (wide && le16<ULT_C2_FREQUENCY_AT>(rec) != 0) m.samples[i].base_rate = le16<ULT_C2_FREQUENCY_AT>(rec);
    }
    return 1;
}

// Order list, channel and pattern counts, and the tables they size.
[[nodiscard]] int ult_read_layout() {
    Module& m = module_template();
    if (!read_block(source(), m.positions, ULT_ORDER_BYTES)) return fail(ERR_HEADER);
    const void* end = std::memchr(m.positions, ULT_ORDER_END, ULT_ORDER_BYTES);
    m.song_length = static_cast<std::uint16_t>(
        end != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - m.positions)
                       : ULT_ORDER_BYTES);

    // Both counts are stored minus one.
    std::uint8_t channel_byte, pattern_byte;
    if (!read_byte(source(), channel_byte) || !read_byte(source(), pattern_byte)) return fail(ERR_HEADER);
    // More than 32 channels fit neither the panning table nor the module record.
    if (channel_byte >= ULT_MAX_CHANNELS) return fail(ERR_HEADER);
    m.channel_count = static_cast<std::uint8_t>(channel_byte + 1);
    m.pattern_count = static_cast<std::uint16_t>(pattern_byte + 1);
    m.track_count = static_cast<std::uint16_t>(m.channel_count * m.pattern_count);

    if (!make_track_table() || !make_pattern_tables()) return 0;
    // The file holds all tracks of channel 0 first, then those of channel 1, ...
    std::uint16_t stored = 0;
    for (std::size_t c = 0; c < m.channel_count; ++c) {
        for (std::size_t p = 0; p < m.pattern_count; ++p) m.pattern_tracks[p * m.channel_count + c] = stored++;
    }
    return 1;
}

// A pan position 0 (left) .. 15 per channel.
[[nodiscard]] int ult_read_panning() {
    Module& m = module_template();
    std::uint8_t pans[ULT_MAX_CHANNELS];
    if (!read_block(source(), pans, m.channel_count)) return fail(ERR_HEADER);
    for (std::size_t c = 0; c < m.channel_count; ++c) m.panning[c] = static_cast<std::uint8_t>(pans[c] << 4);
    return 1;
}
int ult_probe() {
    std::uint8_t start[ULT_PROBE_BYTES];
    std::rewind(source());
    return read_record(source(), start) && ult_signature_ok(start);
}

int ult_read(ReaderScratch&) {
    std::uint8_t header_bytes[ULT_HEADER_BYTES];
    std::rewind(source());
    if (!read_record(source(), header_bytes)) return fail(ERR_HEADER);
    const Record<ULT_HEADER_BYTES> header{header_bytes};

    const unsigned version = u8<ULT_VERSION_AT>(header) - unsigned{'1'};  // wraps for characters below '1'
    if (version >= ULT_VERSIONS) {
        std::fputs("This version is not yet supported\n", console());
        return fail(ERR_UNKNOWN);
    }

    Module& m = module_template();
    m.mod_type = copy_string(ult_version_names[version]);
    m.initial_speed = 6;
    m.initial_tempo = 125;
    // A failed seek shows as a short read of what follows.
    std::fseek(source(), ULT_SKIP_PIECE * u8<ULT_SKIP_AT>(header), SEEK_CUR);

    std::uint8_t sample_count;
    if (!read_byte(source(), sample_count)) return fail(ERR_HEADER);
    m.title = copy_name(field<ULT_TITLE_AT, ULT_TITLE_BYTES>(header));
    m.sample_count = sample_count;

    const char version_char = static_cast<char>(u8<ULT_VERSION_AT>(header));
    if (!ult_read_samples(version_char >= ULT_WIDE_SAMPLE_VERSION) || !ult_read_layout()) return 0;
    if (version_char >= ULT_PAN_VERSION && !ult_read_panning()) return 0;
    return ult_read_tracks();  // the stream now stands at the first sample's data
}

}  // namespace

const Reader ult_reader = {"ULT", ult_probe, ult_read, {0, 0, 0}, ULT_TRACK_CAPACITY};

}  // namespace ruzizi
