// 669: an eight-channel format with patterns of 64 rows. "Extended 669" files differ
// only in their marker. Each pattern carries the number of its last row in the
// header; events hold a note, an instrument and a volume, and their effect byte is
// not converted. The sample data follow the patterns, unsigned 8-bit.
#include <cstdint>
#include <cstring>
#include <span>

#include "loader/load_context.h"
#include "loader/reader_kit.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {

namespace {
constexpr std::size_t M669_HEADER_BYTES = 497;
constexpr std::size_t M669_SAMPLE_COUNT_AT = 110;
constexpr std::size_t M669_PATTERN_COUNT_AT = 111;
constexpr std::size_t M669_ORDERS_AT = 113;
constexpr std::size_t M669_LAST_ROWS_AT = 369;
constexpr std::size_t M669_LIST_ENTRIES = 128;
constexpr std::size_t M669_SAMPLE_RECORD_BYTES = 25;
constexpr std::size_t M669_CHANNELS = 8;
constexpr std::size_t M669_ROWS = 64;
constexpr std::size_t M669_EVENT_BYTES = 3;
constexpr std::size_t M669_PATTERN_BYTES = M669_ROWS * M669_CHANNELS * M669_EVENT_BYTES;
static_assert(M669_PATTERN_BYTES == 1536);
static_assert(M669_LAST_ROWS_AT + M669_LIST_ENTRIES == M669_HEADER_BYTES);

constexpr std::uint16_t M669_MARKER = 0x6669;           // "if"
constexpr std::uint16_t M669_EXTENDED_MARKER = 0x4E4A;  // "JN"
constexpr std::uint8_t M669_SONG_END = 0xFF;
constexpr std::uint8_t M669_NOTE_VOLUME_ONLY = 62;
constexpr std::uint8_t M669_NOTE_EMPTY = 63;

constexpr std::size_t M669_MARKER_AT = 0;
// Row 0 takes at most 11 bytes and every other row 7, so no track exceeds 453.
constexpr std::size_t M669_TRACK_CAPACITY = 1024;

using M669Header = Record<M669_HEADER_BYTES>;
using M669Record = Record<M669_SAMPLE_RECORD_BYTES>;

// Every read fills the pattern buffer whole.
enum M669Scratch : std::size_t { M669_PATTERN_SLOT };
using M669PatternBuffer = std::span<std::uint8_t, M669_PATTERN_BYTES>;

bool m669_marker_ok(std::uint16_t marker) { return marker == M669_MARKER || marker == M669_EXTENDED_MARKER; }

// The loop limit and the loop test compare the stored dwords as signed 32-bit
// numbers: a loop end that is negative that way counts as lying before the end of
// the sample and is kept as stored.
void m669_fill_sample(SampleInfo& s, M669Record rec) {
    s.name = copy_name(field<0, 13>(rec));
    s.seek_pos = 0;
    s.base_rate = 8363;
    s.volume = 64;
    s.length = le32<13>(rec);
    s.loop_start = le32<17>(rec);
    const std::uint32_t stored_end = le32<21>(rec);
    const auto length = static_cast<std::int32_t>(s.length);
    const auto start = static_cast<std::int32_t>(s.loop_start);
    const auto end = static_cast<std::int32_t>(stored_end);
    s.loop_end = end < length ? stored_end : s.length;
    s.flags = start < end ? SAMPLE_LOOP : 0;
}

// Byte 0 holds the note in its top six bits and the instrument's bits 5..4 in its
// low two; byte 1 holds the instrument's bits 3..0 and the volume. Byte 2 (the
// effect) is not converted.
//
// The module's speed and tempo are not taken from the file: row 0 of every track
// begins by setting tempo 78 (a speed value above 32 sets the tempo) and then speed
// 3, so that whichever pattern plays first sets both.
TrackRow m669_convert_event(const std::uint8_t* event) {
    const std::uint8_t note = event[0] >> 2;
    const auto instrument = static_cast<std::uint8_t>((event[0] & 0x03u) << 4 | event[1] >> 4);
    const auto volume = static_cast<std::uint8_t>(event[1] & 0x0Fu);
    TrackRow row;
    const std::uint64_t pitch = note + 24u;
    track_row_append(row, OP_INSTRUMENT | std::uint64_t{instrument} << 8 | std::uint64_t{OP_NOTE} << 16 | pitch << 24, 4,
                     note < M669_NOTE_VOLUME_ONLY);
    track_row_add(row, OP_EFFECT_C, static_cast<std::uint8_t>(volume * 4), note < M669_NOTE_EMPTY);
    return row;
}

constexpr TrackRow m669_first_row_events = [] {
    TrackRow row;
    track_row_add(row, OP_EFFECT_F, 78, true);
    track_row_add(row, OP_EFFECT_F, 3, true);
    return row;
}();

[[nodiscard]] std::uint8_t* m669_convert_track(LoadContext& load, const std::uint8_t* event) {
    constexpr std::size_t stride = M669_CHANNELS * M669_EVENT_BYTES;
    return track_build(load.builder(), M669_ROWS, [event](std::size_t row) {
        const TrackRow events = m669_convert_event(event + row * stride);
        return row == 0 ? track_row_join(m669_first_row_events, events) : events;
    });
}

[[nodiscard]] int m669_read_patterns(LoadContext& load, M669Header header, M669PatternBuffer events) {
    Module& m = load.module();
    if (!load.make_pattern_tables() || !load.make_track_table()) return 0;
    const auto last_rows = field<M669_LAST_ROWS_AT, M669_LIST_ENTRIES>(header);
    for (std::size_t p = 0; p < m.pattern_count; ++p) {
        m.pattern_rows[p] = last_rows[p];
        if (!load.source().read(events.data(), M669_PATTERN_BYTES)) return fail(ERR_PATTERN);
        for (std::size_t c = 0; c < M669_CHANNELS; ++c) {
            std::uint8_t* track = m669_convert_track(load, events.data() + c * M669_EVENT_BYTES);
            if (track == nullptr) return 0;
            m.tracks[p * M669_CHANNELS + c] = track;
        }
    }
    return 1;
}
int m669_probe(LoadContext& load) {
    std::uint8_t marker[2];
    (void)load.source().rewind();
    if (!load.source().read(marker)) return 0;
    return m669_marker_ok(le16_at(marker));
}

int m669_read(LoadContext& load) {
    std::uint8_t header_bytes[M669_HEADER_BYTES];
    (void)load.source().rewind();
    if (!load.source().read(header_bytes)) return fail(ERR_HEADER);
    const M669Header header{header_bytes};
    // The last-row list has 128 entries; a pattern beyond them has no row count.
    if (u8<M669_PATTERN_COUNT_AT>(header) > M669_LIST_ENTRIES) return fail(ERR_HEADER);

    Module& m = load.module();
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.mod_type = copy_string(le16<M669_MARKER_AT>(header) == M669_EXTENDED_MARKER ? "Extended 669" : "669");
    m.channel_count = M669_CHANNELS;
    m.pattern_count = u8<M669_PATTERN_COUNT_AT>(header);
    m.sample_count = u8<M669_SAMPLE_COUNT_AT>(header);
    m.track_count = static_cast<std::uint16_t>(M669_CHANNELS * m.pattern_count);
    // The whole list is kept, the end marker and whatever follows it included.
    const auto orders = field<M669_ORDERS_AT, M669_LIST_ENTRIES>(header);
    std::memcpy(m.positions, orders.data(), M669_LIST_ENTRIES);
    const void* end = std::memchr(orders.data(), M669_SONG_END, M669_LIST_ENTRIES);
    m.song_length = static_cast<std::uint16_t>(
        end == nullptr ? M669_LIST_ENTRIES
                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - orders.data()));

    if (!load.make_sample_table()) return 0;
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        std::uint8_t record[M669_SAMPLE_RECORD_BYTES];
        if (!load.source().read(record)) return fail(ERR_SAMPLEINFO);
        m669_fill_sample(m.samples[i], M669Record{record});
    }
    return m669_read_patterns(load, header, load.scratch().block<M669_PATTERN_BYTES>(M669_PATTERN_SLOT));
}
}  // namespace

constexpr std::string_view m669_names[] = {"669"};
constexpr TypeRules m669_types[] = {{"669", false, PlayRules{EffectRules::PROTRACKER, true, false, false, SpeedRule::PLAIN, 0, 0}}, {"Extended 669", false, PlayRules{EffectRules::PROTRACKER, true, false, false, SpeedRule::PLAIN, 0, 0}}};
const Reader m669_reader = {"669",      m669_probe, m669_read,  {M669_PATTERN_BYTES, 0, 0}, M669_TRACK_CAPACITY,
                            m669_names, m669_names, m669_types, nullptr,                    false};

}  // namespace ruzizi
