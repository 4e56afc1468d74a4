// FAR: Farandole modules. Sixteen channels; patterns of their own length stored one
// after another, each with a two-byte pattern header; a map of 64 sample slots, and
// each present sample's data directly after its header. Words are little-endian.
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
constexpr std::size_t FAR_HEADER_BYTES = 98;
constexpr std::size_t FAR_TITLE_AT = 4;
constexpr std::size_t FAR_TITLE_BYTES = 40;
constexpr std::size_t FAR_HEADER_LENGTH_AT = 47;
constexpr std::size_t FAR_SPEED_AT = 75;
constexpr std::size_t FAR_PAN_AT = 76;
constexpr std::size_t FAR_MESSAGE_BYTES_AT = 96;
constexpr std::size_t FAR_SONG_LENGTH_AT = 257;  // in the order block
constexpr std::size_t FAR_ORDER_BLOCK_BYTES = 771;
constexpr std::size_t FAR_CHANNELS = 16;
constexpr std::size_t FAR_EVENT_BYTES = 4;
constexpr std::size_t FAR_ROW_BYTES = FAR_CHANNELS * FAR_EVENT_BYTES;
constexpr std::size_t FAR_MAX_ROWS = 256;
constexpr std::size_t FAR_PATTERN_BYTES = FAR_MAX_ROWS * FAR_ROW_BYTES;
constexpr std::size_t FAR_PATTERN_HEADER_BYTES = 2;
constexpr std::size_t FAR_PATTERN_SLOTS = 256;
constexpr std::size_t FAR_LENGTHS_AT = 259;
constexpr std::size_t FAR_SAMPLE_SLOTS = 64;
constexpr std::size_t FAR_SAMPLE_HEADER_BYTES = 48;
// A sample record begins with its name; the bytes of data it stores follow the record.
constexpr std::size_t FAR_SAMPLE_NAME_BYTES = 32;
constexpr std::size_t FAR_SAMPLE_STORED_AT = 32;
constexpr std::uint8_t FAR_LAST_BREAK_ROW = 254;  // 256 rows, all the buffer holds
// A row takes at most 9 bytes in a track (header and four events), so a pattern of
// 256 rows needs 2305 bytes with the terminator: no FAR track can overflow.
constexpr std::size_t FAR_TRACK_CAPACITY = 4096;
static_assert(FAR_PATTERN_BYTES == 16384);
static_assert(FAR_MAX_ROWS * 9 + 1 < FAR_TRACK_CAPACITY);
static_assert(FAR_LENGTHS_AT + 2 * FAR_PATTERN_SLOTS == FAR_ORDER_BLOCK_BYTES);

enum FarScratch : std::size_t { FAR_PATTERN_SLOT };
using FarOrderBlock = Record<FAR_ORDER_BLOCK_BYTES>;
constexpr std::size_t FAR_PATTERN_BLOCK_BYTES = FAR_PATTERN_HEADER_BYTES + FAR_PATTERN_BYTES;
using FarPatternBlock = std::span<std::uint8_t, FAR_PATTERN_BLOCK_BYTES>;

bool far_magic_ok(const std::uint8_t* magic) {
    return magic[0] == 'F' && magic[1] == 'A' && magic[2] == 'R' && magic[3] == 0xFE;
}

// Bytes of the block of pattern p; 0 when the pattern is not stored.
std::uint16_t far_stored_length(FarOrderBlock order_block, std::size_t pattern) {
    return le16_at(field<FAR_LENGTHS_AT, 2 * FAR_PATTERN_SLOTS>(order_block).data() + 2 * (pattern % FAR_PATTERN_SLOTS));
}

// The event's four bytes as one word, the first lowest: note, instrument, volume,
// command. Instrument and note come together, from the note byte: the instrument
// byte goes into the 0xFF of the entry's second byte. Stored notes sit 35 semitones
// below ours; the sum wraps in a byte by design. Bits 32 and up hold where the
// volume and tempo bytes go behind them: 32, or 0 without a note.
constexpr std::uint32_t FAR_INSTRUMENT_MASK = 0xFF00u;
constexpr std::uint32_t FAR_KEEP_INSTRUMENT = 0xFFFFFFFFu ^ FAR_INSTRUMENT_MASK;
constexpr std::array<std::uint64_t, 256> far_instrument_and_note = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned note = 1; note < table.size(); ++note) {
        table[note] = OP_INSTRUMENT | FAR_INSTRUMENT_MASK | OP_NOTE << 16 | ((note + 35) & 0xFFu) << 24 |
                      std::uint64_t{32} << 32;
    }
    return table;
}();
static_assert(far_instrument_and_note[0] == 0);
static_assert(far_instrument_and_note[1] == (0x24'01'FF'02u | std::uint64_t{32} << 32));

// The volume's low four bits and the command byte select the rest: the volume runs 0
// to 15 and its effect's parameter is four times that; of the commands only the
// tempo survives, as a set-speed effect. The bytes in the low half, above them their
// count and one for the record's header.
constexpr std::size_t FAR_TAIL_KEYS = 16 * 256;
constexpr std::array<std::uint64_t, FAR_TAIL_KEYS> far_volume_and_tempo = [] {
    std::array<std::uint64_t, FAR_TAIL_KEYS> table{};
    for (unsigned key = 0; key < table.size(); ++key) {
        const unsigned volume = key & 0x0Fu;
        const unsigned command = key >> 4;
        TrackRow row;
        track_row_add(row, OP_EFFECT_C, static_cast<std::uint8_t>(volume << 2), volume != 0);
        track_row_add(row, OP_EFFECT_F, static_cast<std::uint8_t>(command & 0x0Fu), command >= 0xF0);
        table[key] = row.low | std::uint64_t{row.count + 1} << 32;
    }
    return table;
}();
static_assert(far_volume_and_tempo[0] == std::uint64_t{1} << 32);
static_assert(far_volume_and_tempo[0xF31] == (0x03'12'04'0Fu | std::uint64_t{5} << 32));

TrackRow far_convert_event(const std::uint8_t* event) {
    const std::uint32_t bytes = le32_at(event);
    // Most rows of most songs are empty, and an empty row has no events to gather.
    if (bytes == 0) return {};
    const std::uint64_t head = far_instrument_and_note[bytes & 0xFFu];
    const std::uint64_t tail = far_volume_and_tempo[(bytes >> 16 & 0x0Fu) | (bytes >> 20 & 0x0FF0u)];
    const unsigned tail_at = static_cast<unsigned>(head >> 32);
    TrackRow row;
    // The mask keeps the instrument byte and drops the shift amount above the entry.
    // The tail's count holds one for the record's header.
    row.low = (head & (bytes | FAR_KEEP_INSTRUMENT)) | (tail & 0xFFFFFFFFu) << tail_at;
    row.count = tail_at / 8 + static_cast<unsigned>(tail >> 32) - 1;
    return row;
}

// events: row 0 of one channel in the pattern buffer; the rows of the other 15
// channels lie between one row of it and the next.
[[nodiscard]] std::uint8_t* far_convert_track(LoadContext& load, const std::uint8_t* events, std::size_t rows) {
    // Instrument, note, volume and tempo: at most 8 bytes a row.
    return track_build<8>(load.builder(), rows, [events](std::size_t row) { return far_convert_event(events + row * FAR_ROW_BYTES); });
}

// Whether a stored length can hold a pattern block: its two header bytes, at least
// one event byte, and no more event bytes than 256 rows take.
bool far_stored_length_ok(std::size_t stored) {
    return stored > FAR_PATTERN_HEADER_BYTES && stored - FAR_PATTERN_HEADER_BYTES <= FAR_PATTERN_BYTES;
}

// A pattern block of `stored` bytes into the buffer, its two
// header bytes (break row and tempo) with the events; the rows it has, or 0 when it
// fails: a block cut short fails whatever part of it is missing. A pattern that is
// not stored has two empty rows, and rows the block does not reach hold no events.
[[nodiscard]] std::size_t far_load_pattern(LoadContext& load, FarPatternBlock block, std::size_t stored) {
    if (stored != 0 && (!far_stored_length_ok(stored) || !load.source().read(block.data(), stored))) return 0;
    const std::uint8_t break_row = stored != 0 ? block[0] : 0;
    // 255 would mean 257 rows, more than the buffer holds and a row count byte says.
    if (break_row > FAR_LAST_BREAK_ROW) return 0;
    const std::size_t rows = std::size_t{break_row} + 2;
    const std::size_t event_bytes = stored != 0 ? stored - FAR_PATTERN_HEADER_BYTES : 0;
    const std::size_t used_bytes = rows * FAR_ROW_BYTES;
    std::uint8_t* const events = block.data() + FAR_PATTERN_HEADER_BYTES;
    if (event_bytes < used_bytes) std::memset(events + event_bytes, 0, used_bytes - event_bytes);
    return rows;
}

// One pattern into its 16 tracks, read from the stream.
[[nodiscard]] int far_read_pattern(LoadContext& load, FarOrderBlock order_block, FarPatternBlock block, std::size_t pattern) {
    Module& m = load.module();
    const std::size_t rows = far_load_pattern(load, block, far_stored_length(order_block, pattern));
    if (rows == 0) return fail(ERR_PATTERN);
    m.pattern_rows[pattern] = static_cast<std::uint8_t>(rows - 1);
    const std::uint8_t* const events = block.data() + FAR_PATTERN_HEADER_BYTES;
    for (std::size_t c = 0; c < FAR_CHANNELS; ++c) {
        std::uint8_t* track = far_convert_track(load, events + FAR_EVENT_BYTES * c, rows);
        if (track == nullptr) return 0;  // ERR_ALLOC from the builder
        m.tracks[FAR_CHANNELS * pattern + c] = track;
    }
    return 1;
}

bool far_slot_present(const std::uint8_t (&map)[8], std::size_t slot) {
    return ((unsigned{map[slot / 8]} >> (slot % 8)) & 1u) != 0;
}

[[nodiscard]] int far_read_patterns(LoadContext& load, FarOrderBlock order_block, FarPatternBlock block) {
    for (std::size_t p = 0; p < load.module().pattern_count; ++p) {
        if (!far_read_pattern(load, order_block, block, p)) return 0;
    }
    return 1;
}

[[nodiscard]] int far_read_sample(LoadContext& load, SampleInfo& s) {
    std::uint8_t record[FAR_SAMPLE_HEADER_BYTES];
    if (!load.source().read(record)) return fail(ERR_SAMPLEINFO);
    const Record<FAR_SAMPLE_HEADER_BYTES> rec{record};
    const std::uint32_t stored = le32<FAR_SAMPLE_STORED_AT>(rec);
    const bool wide = (u8<46>(rec) & 1u) != 0;
    // The stored length and loop points count bytes; a 16-bit sample counts frames
    // of two, so an odd last byte falls away.
    const unsigned to_frames = wide ? 1 : 0;
    s.name = copy_name(field<0, FAR_SAMPLE_NAME_BYTES>(rec));
    s.length = stored >> to_frames;
    s.loop_start = le32<38>(rec) >> to_frames;
    s.loop_end = le32<42>(rec) >> to_frames;
    s.volume = 64;
    s.base_rate = 8363;
    s.flags = SAMPLE_SIGNED;
    if (wide) s.flags |= SAMPLE_16BIT;
    if (u8<47>(rec) != 0) s.flags |= SAMPLE_LOOP;
    s.seek_pos = static_cast<std::uint32_t>(load.source().tell());
    // The next header follows the stored bytes; a move past the end of a cut file
    // shows as that header's short read, or when the data are copied.
    (void)load.source().skip(static_cast<std::int64_t>(stored));
    return 1;
}

[[nodiscard]] int far_read_samples(LoadContext& load) {
    Module& m = load.module();
    std::uint8_t map[8];
    if (!load.source().read(map)) return fail(ERR_HEADER);
    m.sample_count = 0;
    for (std::size_t k = 0; k < FAR_SAMPLE_SLOTS; ++k) {
        if (far_slot_present(map, k)) m.sample_count = static_cast<std::uint16_t>(k + 1);
    }
    if (!load.make_sample_table()) return 0;
    // Records are placed by slot: the instrument byte of the events is a slot number.
    for (std::size_t k = 0; k < FAR_SAMPLE_SLOTS; ++k) {
        if (far_slot_present(map, k) && !far_read_sample(load, m.samples[k])) return 0;
    }
    return 1;
}
int far_probe(LoadContext& load) {
    std::uint8_t magic[4];
    return load.source().seek(0) && load.source().read(magic) && far_magic_ok(magic);
}

int far_read(LoadContext& load) {
    std::uint8_t header_bytes[FAR_HEADER_BYTES];
    (void)load.source().rewind();
    if (!load.source().read(header_bytes)) return fail(ERR_HEADER);
    const Record<FAR_HEADER_BYTES> header{header_bytes};

    Module& m = load.module();
    m.mod_type = copy_string("Farandole");
    m.title = copy_name(field<FAR_TITLE_AT, FAR_TITLE_BYTES>(header));
    m.channel_count = FAR_CHANNELS;
    m.initial_speed = u8<FAR_SPEED_AT>(header);
    m.initial_tempo = 88;
    // Pan positions run 0 to 15; only their low four bits survive the scaling.
    const auto pans = field<FAR_PAN_AT, FAR_CHANNELS>(header);
    for (std::size_t i = 0; i < FAR_CHANNELS; ++i) m.panning[i] = static_cast<std::uint8_t>(pans[i] << 4);

    const std::uint16_t message_bytes = le16<FAR_MESSAGE_BYTES_AT>(header);
    (void)load.source().skip(message_bytes);  // a failed move shows as a short order block
    std::uint8_t order_bytes[FAR_ORDER_BLOCK_BYTES];
    if (!load.source().read(order_bytes)) return fail(ERR_HEADER);
    const FarOrderBlock order_block{order_bytes};

    m.song_length = u8<FAR_SONG_LENGTH_AT>(order_block);
    std::memcpy(m.positions, field<0, sizeof m.positions>(order_block).data(), sizeof m.positions);
    m.pattern_count = 0;
    for (std::size_t p = 0; p < FAR_PATTERN_SLOTS; ++p) {
        if (far_stored_length(order_block, p) != 0) m.pattern_count = static_cast<std::uint16_t>(p + 1);
    }
    m.track_count = static_cast<std::uint16_t>(FAR_CHANNELS * m.pattern_count);

    // The header names the offset of the first pattern block. The distance from the
    // end of the order block is taken in 16 bits, so an offset below it wraps forward.
    const auto gap = static_cast<std::uint16_t>(le16<FAR_HEADER_LENGTH_AT>(header) - message_bytes - FAR_HEADER_BYTES -
                                                FAR_ORDER_BLOCK_BYTES);
    (void)load.source().skip(gap);  // a move past the end shows as a short pattern block

    if (!load.make_track_table() || !load.make_pattern_tables()) return 0;
    if (!far_read_patterns(load, order_block, load.scratch().block<FAR_PATTERN_BLOCK_BYTES>(FAR_PATTERN_SLOT))) return 0;
    return far_read_samples(load);
}
}  // namespace

constexpr std::string_view far_names[] = {"far"};
// Farandole files store no tempo: the converter writes 88 into every one, and a song
// starting there plays at 80, the tempo at which a row of speed T lasts T/32 s as in
// Farandole itself.
constexpr TypeRules far_types[] = {
    {"Farandole", false, PlayRules{EffectRules::PROTRACKER, true, false, false, SpeedRule::PLAIN, 88, 80}}};
const Reader far_reader = {"FAR",     far_probe, far_read,  {FAR_PATTERN_BLOCK_BYTES, 0, 0}, FAR_TRACK_CAPACITY,
                           far_names, far_names, far_types, nullptr,                         false};

}  // namespace ruzizi
