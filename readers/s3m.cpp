// S3M: 32 source channels, each with a setting byte; instruments and patterns reached
// through paragraph pointers (a file offset divided by 16); patterns packed so that
// only the channels with events in a row are stored. Sample data stay in the file
// and are copied later from each sample's seek_pos.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

#include "loader/load_context.h"
#include "loader/reader_kit.h"
#include "readers/readers.h"
#include "track/track.h"

namespace ruzizi {

namespace {
constexpr std::size_t S3M_HEADER_BYTES = 96;
constexpr std::size_t S3M_TITLE_AT = 0;
constexpr std::size_t S3M_TITLE_BYTES = 28;
constexpr std::size_t S3M_ORDER_COUNT_AT = 32;
constexpr std::size_t S3M_INSTRUMENT_COUNT_AT = 34;
constexpr std::size_t S3M_PATTERN_COUNT_AT = 36;
constexpr std::size_t S3M_SAMPLE_FORMAT_AT = 42;
constexpr long S3M_MAGIC_AT = 44;
constexpr std::size_t S3M_MAGIC_BYTES = 4;
constexpr std::size_t S3M_SPEED_AT = 49;
constexpr std::size_t S3M_TEMPO_AT = 50;
constexpr std::size_t S3M_SETTINGS_AT = 64;
constexpr std::size_t S3M_SOURCE_CHANNELS = 32;
constexpr std::size_t S3M_KEPT_CHANNELS = 16;
constexpr std::size_t S3M_ROWS = 64;
constexpr std::size_t S3M_CELL_BYTES = 5;  // note, instrument, volume, command, info
constexpr std::size_t S3M_CHANNEL_BYTES = S3M_ROWS * S3M_CELL_BYTES;
constexpr std::size_t S3M_GRID_BYTES = S3M_KEPT_CHANNELS * S3M_CHANNEL_BYTES;
constexpr std::size_t S3M_INSTRUMENT_BYTES = 80;
constexpr std::size_t S3M_TRACK_CAPACITY = 2048;  // 64 rows of at most 9 bytes and the end
constexpr std::uint64_t S3M_TRACK_LIMIT = 65535;  // track numbers are 16 bits wide

constexpr std::uint8_t S3M_EMPTY = 255;     // in any cell field: the field carries nothing
constexpr std::uint8_t S3M_NOTE_OFF = 254;
constexpr std::uint8_t S3M_DROPPED = 255;   // rewritten setting of a channel that is not kept
constexpr std::uint8_t S3M_MAX_VOLUME = 64;
constexpr std::uint8_t S3M_SET_VOLUME = 0x0C;  // the classic effect C; a note off is volume 0
constexpr std::uint8_t S3M_SIGNED_FORMAT = 1;  // file format information of signed sample data

constexpr std::uint8_t S3M_FLAG_CHANNEL = 0x1F;
constexpr std::uint8_t S3M_FLAG_NOTE = 0x20;  // note and instrument follow
constexpr std::uint8_t S3M_FLAG_VOLUME = 0x40;
constexpr std::uint8_t S3M_FLAG_COMMAND = 0x80;  // command and info follow

enum class S3mEmit : std::uint8_t {
    NOTHING,   // the command and its info are dropped
    INFO,      // the opcode with the info byte
    ZERO,      // the opcode with 0, whatever the info holds
    ABOVE_32,  // the opcode with the info byte, only when the info is above 32
    UP_TO_32,  // the opcode with the info byte, or with 32 when the info is above 32
};
struct S3mCommand {
    S3mEmit emit;
    std::uint8_t opcode;
};

// Indexed by the command byte: 1 = A up to 20 = T. 0 is no command; every byte past
// the table, the empty field 255 included, is dropped too.
constexpr S3mCommand s3m_commands[] = {
    {S3mEmit::NOTHING, 0},              // none
    {S3mEmit::UP_TO_32, OP_EFFECT_F},   // A set speed: 32 is the slowest an ORB speed can be, above it sets the tempo
    {S3mEmit::INFO, OP_EFFECT_B},       // B jump to order
    {S3mEmit::INFO, OP_S3M_C},          // C break to row
    {S3mEmit::INFO, OP_S3M_D},          // D volume slide
    {S3mEmit::INFO, OP_S3M_E},          // E slide down
    {S3mEmit::INFO, OP_S3M_F},          // F slide up
    {S3mEmit::INFO, OP_EFFECT_3},       // G tone portamento
    {S3mEmit::INFO, OP_EFFECT_4},       // H vibrato
    {S3mEmit::NOTHING, 0},              // I tremor
    {S3mEmit::INFO, OP_EFFECT_0},       // J arpeggio
    {S3mEmit::ZERO, OP_EFFECT_4},       // K vibrato and volume slide: the vibrato goes on
    {S3mEmit::INFO, OP_EFFECT_5},       // L tone portamento and volume slide
    {S3mEmit::NOTHING, 0},              // M
    {S3mEmit::NOTHING, 0},              // N
    {S3mEmit::INFO, OP_EFFECT_9},       // O sample offset
    {S3mEmit::NOTHING, 0},              // P
    {S3mEmit::NOTHING, 0},              // Q retrigger
    {S3mEmit::INFO, OP_EFFECT_6},       // R tremolo
    {S3mEmit::NOTHING, 0},              // S special
    {S3mEmit::ABOVE_32, OP_EFFECT_F},   // T tempo: the classic speed effect sets the tempo above 32
};
static_assert(sizeof s3m_commands / sizeof s3m_commands[0] == 21);

enum S3mScratch : std::size_t { S3M_HEADER_SLOT, S3M_GRID_SLOT, S3M_SEEN_SLOT };
// One bit for each value a pattern's paragraph pointer can take.
constexpr std::size_t S3M_SEEN_BYTES = 65536 / 8;
// The packed bytes all patterns together may read: patterns can share their bytes,
// but no honest file makes its patterns read the file over more than a few times.
constexpr std::uint64_t S3M_PACKED_MARGIN = 1024 * 1024;
constexpr std::uint64_t S3M_PACKED_PER_FILE_BYTE = 4;
// Packed patterns end only where their 64th row ends, so they are read through the
// source's look-ahead.

// The read's scratch: the header, whose channel settings the channel map rewrites to
// the new channel numbers; one unpacked pattern, 64 cells per channel; the u16
// paragraph pointers of all instruments, then all patterns.
struct S3mBuffers {
    std::span<std::uint8_t, S3M_HEADER_BYTES> header;
    std::span<std::uint8_t, S3M_GRID_BYTES> grid;
    std::span<std::uint8_t, S3M_SEEN_BYTES> seen;  // pattern pointers met so far
    const std::uint8_t* pointers = nullptr;
    std::uint64_t packed_allowance = 0;            // packed bytes the patterns may still read
};

[[nodiscard]] bool s3m_magic_ok(std::span<const std::uint8_t, S3M_MAGIC_BYTES> magic) {
    return std::memcmp(magic.data(), "SCRM", S3M_MAGIC_BYTES) == 0;
}

// Kept channels are numbered by ascending setting value, not by their position, and
// source channels with the same setting feed one channel. Each setting byte is
// replaced by its channel number, or by S3M_DROPPED. Returns the channel count.
std::uint8_t s3m_map_channels(std::span<std::uint8_t, S3M_HEADER_BYTES> header) {
    const auto settings = field<S3M_SETTINGS_AT, S3M_SOURCE_CHANNELS>(header);
    std::uint8_t setting_map[S3M_KEPT_CHANNELS] = {};
    for (std::size_t i = 0; i < S3M_SOURCE_CHANNELS; ++i) {
        if (settings[i] < S3M_KEPT_CHANNELS) setting_map[settings[i]] = 1;
    }
    std::uint8_t count = 0;
    for (std::uint8_t& entry : setting_map) entry = entry != 0 ? count++ : S3M_DROPPED;
    for (std::size_t i = 0; i < S3M_SOURCE_CHANNELS; ++i) {
        settings[i] = settings[i] < S3M_KEPT_CHANNELS ? setting_map[settings[i]] : S3M_DROPPED;
    }
    return count;
}

void s3m_fill_sample(SampleInfo& s, Record<S3M_INSTRUMENT_BYTES> rec, bool signed_data) {
    // Bits 23 to 16 of the data's paragraph pointer stand before its low 16 bits.
    const std::uint32_t paragraph = std::uint32_t{u8<13>(rec)} << 16 | le16<14>(rec);
    s.seek_pos = paragraph * 16;
    s.length = le32<16>(rec);
    s.loop_start = le32<20>(rec);
    s.loop_end = le32<24>(rec);
    s.volume = u8<28>(rec);
    const std::uint8_t flags = u8<31>(rec);
    s.flags = 0;
    if ((flags & 0x01) != 0) s.flags |= SAMPLE_LOOP;
    if ((flags & 0x04) != 0) s.flags |= SAMPLE_16BIT;
    if (signed_data) s.flags |= SAMPLE_SIGNED;
    s.base_rate = static_cast<std::uint16_t>(le32<32>(rec));  // only the low 16 bits are kept
    s.name = copy_name(field<48, 28>(rec));
    // Only a sampled instrument has data in the file; any other kind keeps its fields
    // but has nothing to copy.
    if (std::memcmp(field<76, 4>(rec).data(), "SCRS", 4) != 0) s.length = 0;
}

// A flag byte and at most five field bytes.
constexpr std::size_t S3M_MOST_ENTRY_BYTES = 1 + S3M_CELL_BYTES;

// Where one pattern is unpacked: the header, whose settings map source channels to
// kept ones, and the grid of the kept channels' cells.
struct S3mUnpackTarget {
    std::span<const std::uint8_t, S3M_HEADER_BYTES> header;
    std::uint8_t* grid;
    std::size_t channels;
};

// The rows of one pattern into the grid, reading at most `budget` packed bytes and
// taking what it reads off it.
[[nodiscard]] int s3m_unpack_rows(const S3mUnpackTarget& target, ByteSource& packed, std::size_t& budget) {
    // Cells of channels past the kept ones are never converted, so they need no reset.
    for (std::size_t c = 0; c < target.channels; ++c) {
        std::memset(target.grid + c * S3M_CHANNEL_BYTES, S3M_EMPTY, S3M_CHANNEL_BYTES);
    }
    std::uint8_t discard[S3M_CELL_BYTES];
    std::size_t row = 0;
    while (row < S3M_ROWS) {
        const std::span<const std::uint8_t> bytes = packed.peek(S3M_MOST_ENTRY_BYTES);
        if (budget == 0 || bytes.empty()) return fail(ERR_PATTERN);
        const std::uint8_t flags = bytes[0];
        if (flags == 0) {
            packed.take(1);
            --budget;
            ++row;
            continue;
        }
        const std::size_t takes = ((flags & S3M_FLAG_NOTE) != 0 ? 2U : 0U) +
                                  ((flags & S3M_FLAG_VOLUME) != 0 ? 1U : 0U) +
                                  ((flags & S3M_FLAG_COMMAND) != 0 ? 2U : 0U);
        // A field cut short by the end of the file leaves the pattern without its row
        // ends, which fails it as surely as a budget run out.
        if (1 + takes > budget || 1 + takes > bytes.size()) return fail(ERR_PATTERN);
        budget -= 1 + takes;
        const std::uint8_t channel = target.header[S3M_SETTINGS_AT + (flags & S3M_FLAG_CHANNEL)];
        std::uint8_t* cell =
            channel < S3M_KEPT_CHANNELS ? target.grid + (channel * S3M_ROWS + row) * S3M_CELL_BYTES : discard;
        const std::uint8_t* field = bytes.data() + 1;
        if ((flags & S3M_FLAG_NOTE) != 0) {
            cell[0] = field[0];
            cell[1] = field[1];
            field += 2;
        }
        if ((flags & S3M_FLAG_VOLUME) != 0) cell[2] = *field++;
        if ((flags & S3M_FLAG_COMMAND) != 0) {
            cell[3] = field[0];
            cell[4] = field[1];
        }
        packed.take(1 + takes);
    }
    return 1;
}

// A pattern's packed data are at most 65535 bytes, as its 16-bit length word says.
constexpr std::size_t S3M_MOST_PACKED_BYTES = 65535;

[[nodiscard]] int s3m_unpack_pattern(LoadContext& load, S3mBuffers& buffers) {
    // Reading no further than a pattern can hold keeps a damaged file from sending
    // every pattern through the rest of the file in search of its row ends, and the
    // allowance of all patterns together keeps many patterns from doing so one after
    // another.
    const auto limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(S3M_MOST_PACKED_BYTES, buffers.packed_allowance));
    std::size_t budget = limit;
    const S3mUnpackTarget target{buffers.header, buffers.grid.data(), load.module().channel_count};
    const int ok = s3m_unpack_rows(target, load.source(), budget);
    buffers.packed_allowance -= limit - budget;
    return ok;
}

// The converted event of one cell field: its opcode and operand in the low 16 bits,
// and above them the bits it takes in a row word, 16, or 0 for no event.
constexpr std::uint32_t s3m_part(unsigned opcode, unsigned operand, bool present) {
    return present ? opcode | (operand & 0xFFu) << 8 | 16u << 16 : 0;
}
using S3mPartTable = std::array<std::uint32_t, 256>;

constexpr S3mPartTable s3m_instrument_parts = [] {
    S3mPartTable table{};
    for (unsigned i = 0; i < table.size(); ++i) table[i] = s3m_part(OP_INSTRUMENT, i - 1, i != 0 && i != S3M_EMPTY);
    return table;
}();
// A note off is a set volume of 0. High nibble octave, low nibble semitone; a
// semitone above 11 is taken as it stands.
constexpr S3mPartTable s3m_note_parts = [] {
    S3mPartTable table{};
    for (unsigned n = 0; n < table.size(); ++n) {
        table[n] = n == S3M_NOTE_OFF ? s3m_part(OP_EFFECT_0 + S3M_SET_VOLUME, 0, true)
                                     : s3m_part(OP_NOTE, (n >> 4) * 12 + (n & 0x0Fu), n != S3M_EMPTY);
    }
    return table;
}();
constexpr S3mPartTable s3m_volume_parts = [] {
    S3mPartTable table{};
    for (unsigned v = 0; v < table.size(); ++v) {
        table[v] = s3m_part(OP_EFFECT_0 + S3M_SET_VOLUME, v, v <= S3M_MAX_VOLUME);
    }
    return table;
}();
// By command and info byte. The command goes to its opcode as the table of commands
// says; the opcodes of the classic effects and of the S3M commands alike carry the
// info byte as their operand.
constexpr std::size_t S3M_COMMAND_KEYS = std::size(s3m_commands) * 256;
constexpr std::array<std::uint32_t, S3M_COMMAND_KEYS> s3m_command_parts = [] {
    std::array<std::uint32_t, S3M_COMMAND_KEYS> table{};
    for (unsigned key = 0; key < table.size(); ++key) {
        const S3mCommand& c = s3m_commands[key >> 8];
        const unsigned info = key & 0xFFu;
        const bool kept = c.emit != S3mEmit::NOTHING && (c.emit != S3mEmit::ABOVE_32 || info > 32);
        const unsigned operand = c.emit == S3mEmit::ZERO ? 0 : c.emit == S3mEmit::UP_TO_32 ? std::min(info, 32u) : info;
        table[key] = s3m_part(c.opcode, operand, kept);
    }
    return table;
}();
static_assert(s3m_instrument_parts[0] == 0 && s3m_instrument_parts[S3M_EMPTY] == 0);
static_assert(s3m_note_parts[0x41] == (OP_NOTE | 49u << 8 | 16u << 16));
// T (20) keeps only an info above 32.
static_assert(s3m_command_parts[20 << 8 | 32] == 0);
static_assert(s3m_command_parts[20 << 8 | 33] == (OP_EFFECT_F | 33u << 8 | 16u << 16));
// A (1) above 32 is the slowest speed.
static_assert(s3m_command_parts[1 << 8 | 33] == (OP_EFFECT_F | 32u << 8 | 16u << 16));

// The events of one cell, in the order instrument, note, volume, command; every byte
// past the table of commands, the empty field 255 included, is no command.
TrackRow s3m_convert_cell(const std::uint8_t* cell) {
    const std::uint8_t command = cell[3];
    const std::uint32_t parts[4] = {
        s3m_instrument_parts[cell[1]],
        s3m_note_parts[cell[0]],
        s3m_volume_parts[cell[2]],
        s3m_command_parts[command < std::size(s3m_commands) ? unsigned{command} << 8 | cell[4] : 0],
    };
    TrackRow row;
    unsigned at = 0;
    for (const std::uint32_t part : parts) {
        row.low |= std::uint64_t{part & 0xFFFFu} << at;
        at += part >> 16;
    }
    row.count = at / 8;
    return row;
}

// The 64 consecutive cells of one channel of the grid, as one finished track.
[[nodiscard]] std::uint8_t* s3m_convert_track(LoadContext& load, const std::uint8_t* cells) {
    // Instrument, note, volume and command: at most 8 bytes a row.
    return track_build<8>(load.builder(), S3M_ROWS, [cells](std::size_t row) {
        // Most cells of most songs are empty: the pattern never named them. Testing
        // that apart from the conversion keeps the loop over them short.
        const std::uint8_t* cell = cells + row * S3M_CELL_BYTES;
        constexpr std::uint32_t untouched = 0x01010101u * S3M_EMPTY;
        std::uint32_t first_four;
        std::memcpy(&first_four, cell, 4);
        if (first_four == untouched && cell[4] == S3M_EMPTY) return TrackRow{};
        return s3m_convert_cell(cell);
    });
}

[[nodiscard]] int s3m_read_instruments(LoadContext& load, const S3mBuffers& buffers, bool signed_data) {
    Module& m = load.module();
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        const long offset = long{le16_at(buffers.pointers + 2 * i)} * 16;
        (void)load.source().seek(static_cast<std::uint64_t>(offset));  // a failed seek shows as a short read
        std::uint8_t rec[S3M_INSTRUMENT_BYTES];
        if (!load.source().read(rec)) return fail(ERR_HEADER);
        s3m_fill_sample(m.samples[i], Record<S3M_INSTRUMENT_BYTES>{rec}, signed_data);
    }
    return 1;
}

// The tracks of an earlier pattern that has the same pointer, copied: its bytes were
// unpacked once already, and unpacking them again would give the same tracks.
[[nodiscard]] int s3m_copy_pattern(LoadContext& load, const S3mBuffers& buffers, std::size_t p, std::size_t& k) {
    Module& m = load.module();
    const std::uint8_t* pointer = buffers.pointers + 2 * (m.sample_count + p);
    std::size_t first = 0;
    while (std::memcmp(buffers.pointers + 2 * (m.sample_count + first), pointer, 2) != 0) ++first;
    for (std::size_t c = 0; c < m.channel_count; ++c) {
        const std::uint8_t* original = m.tracks[first * m.channel_count + c];
        const std::size_t bytes = track_length(original);
        auto* copy = static_cast<std::uint8_t*>(guarded_malloc(bytes));
        if (copy == nullptr) return 0;
        std::memcpy(copy, original, bytes);
        m.tracks[k++] = copy;
    }
    return 1;
}

// Whether an earlier pattern has this paragraph pointer; marks it as met.
bool s3m_seen_before(S3mBuffers& buffers, std::uint16_t paragraph) {
    std::uint8_t& seen = buffers.seen[paragraph >> 3];
    const auto bit = static_cast<std::uint8_t>(1u << (paragraph & 7));
    const bool before = (seen & bit) != 0;
    seen = static_cast<std::uint8_t>(seen | bit);
    return before;
}

[[nodiscard]] int s3m_read_patterns(LoadContext& load, S3mBuffers& buffers) {
    Module& m = load.module();
    std::size_t k = 0;
    for (std::size_t p = 0; p < m.pattern_count; ++p) {
        const std::uint16_t paragraph = le16_at(buffers.pointers + 2 * (m.sample_count + p));
        if (s3m_seen_before(buffers, paragraph)) {
            if (!s3m_copy_pattern(load, buffers, p, k)) return 0;
            continue;
        }
        // The packed length word before the rows is not needed: the rows end themselves.
        const long offset = long{paragraph} * 16 + 2;
        (void)load.source().seek(static_cast<std::uint64_t>(offset));  // a failed seek shows as a short pattern
        if (!s3m_unpack_pattern(load, buffers)) return 0;
        for (std::size_t c = 0; c < m.channel_count; ++c) {
            std::uint8_t* track = s3m_convert_track(load, buffers.grid.data() + c * S3M_CHANNEL_BYTES);
            m.tracks[k++] = track;
            if (track == nullptr) return 0;
        }
    }
    return 1;
}
int s3m_probe(LoadContext& load) {
    std::uint8_t magic[S3M_MAGIC_BYTES];
    return load.source().seek(S3M_MAGIC_AT) && load.source().read(magic) &&
           s3m_magic_ok(std::span<const std::uint8_t, S3M_MAGIC_BYTES>{magic});
}

int s3m_read(LoadContext& load) {
    S3mBuffers buffers{load.scratch().block<S3M_HEADER_BYTES>(S3M_HEADER_SLOT), load.scratch().block<S3M_GRID_BYTES>(S3M_GRID_SLOT),
                       load.scratch().block<S3M_SEEN_BYTES>(S3M_SEEN_SLOT)};
    buffers.packed_allowance = std::min(load.source().size(), UINT64_MAX / S3M_PACKED_PER_FILE_BYTE) * S3M_PACKED_PER_FILE_BYTE +
                               S3M_PACKED_MARGIN;
    (void)load.source().rewind();
    if (!load.source().read(buffers.header.data(), S3M_HEADER_BYTES)) return fail(ERR_HEADER);
    const Record<S3M_HEADER_BYTES> header{buffers.header};

    Module& m = load.module();
    m.mod_type = copy_string("Screamtracker 3");
    m.title = copy_name(field<S3M_TITLE_AT, S3M_TITLE_BYTES>(header));
    const std::uint16_t order_count = le16<S3M_ORDER_COUNT_AT>(header);
    m.song_length = order_count;
    m.sample_count = le16<S3M_INSTRUMENT_COUNT_AT>(header);
    m.pattern_count = le16<S3M_PATTERN_COUNT_AT>(header);
    m.initial_speed = u8<S3M_SPEED_AT>(header);
    m.initial_tempo = u8<S3M_TEMPO_AT>(header);
    const bool signed_data = le16<S3M_SAMPLE_FORMAT_AT>(header) == S3M_SIGNED_FORMAT;

    m.channel_count = s3m_map_channels(buffers.header);
    const std::uint64_t track_count = std::uint64_t{m.channel_count} * m.pattern_count;
    if (track_count > S3M_TRACK_LIMIT) return fail(ERR_ALLOC);
    m.track_count = static_cast<std::uint16_t>(track_count);

    // The whole order list must fit the 256 positions: a longer one is refused rather
    // than cut, since the paragraph pointers stand behind all of it.
    if (order_count == 0 || order_count > sizeof m.positions) return fail(ERR_HEADER);
    if (!load.source().read(m.positions, order_count)) return fail(ERR_HEADER);
    for (std::uint16_t i = 0; i < order_count; ++i) {
        if (m.positions[i] >= 254) {  // 254 and 255 are markers, not pattern numbers
            m.song_length = i;
            break;
        }
    }

    const std::size_t pointer_count = std::size_t{m.sample_count} + m.pattern_count;
    std::uint8_t* pointers = load.scratch().sized(2 * pointer_count);
    if (pointers == nullptr) return 0;
    if (!load.source().read(pointers, 2 * pointer_count)) return fail(ERR_HEADER);
    buffers.pointers = pointers;

    if (!load.make_sample_table()) return 0;
    if (!s3m_read_instruments(load, buffers, signed_data)) return 0;
    if (!load.make_track_table() || !load.make_pattern_tables()) return 0;
    return s3m_read_patterns(load, buffers);
}
}  // namespace

constexpr std::string_view s3m_names[] = {"s3m"};
constexpr TypeRules s3m_types[] = {{"Screamtracker 3", false, PlayRules{EffectRules::SCREAM_TRACKER_3}}};
const Reader s3m_reader = {"S3M",
                           s3m_probe,
                           s3m_read,
                           {S3M_HEADER_BYTES, S3M_GRID_BYTES, S3M_SEEN_BYTES},
                           S3M_TRACK_CAPACITY,
                           s3m_names,
                           s3m_names,
                           s3m_types,
                           nullptr,
                           false};

}  // namespace ruzizi
