// MTM: a multitrack format that stores every channel of every pattern as a numbered
// track of 64 rows. Patterns only name the track each channel plays, so each stored
// track is converted once and the pattern records are copied as they stand. The
// header, the sample records, the order list, the tracks, the pattern records, the
// comment and the sample data follow each other without gaps.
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
constexpr std::size_t MTM_HEADER_BYTES = 66;
constexpr std::size_t MTM_TITLE_AT = 4;
constexpr std::size_t MTM_TITLE_BYTES = 20;
constexpr std::size_t MTM_TRACK_COUNT_AT = 24;
constexpr std::size_t MTM_PATTERN_COUNT_AT = 26;
constexpr std::size_t MTM_SONG_LENGTH_AT = 27;
constexpr std::size_t MTM_COMMENT_BYTES_AT = 28;
constexpr std::size_t MTM_SAMPLE_COUNT_AT = 30;
constexpr std::size_t MTM_CHANNEL_COUNT_AT = 33;
constexpr std::size_t MTM_PAN_AT = 34;
constexpr std::size_t MTM_PAN_BYTES = 32;
static_assert(MTM_PAN_AT + MTM_PAN_BYTES == MTM_HEADER_BYTES);
constexpr std::size_t MTM_SAMPLE_RECORD_BYTES = 37;
constexpr std::size_t MTM_ORDER_BYTES = 128;
constexpr std::size_t MTM_ROWS = 64;
constexpr std::size_t MTM_EVENT_BYTES = 3;
constexpr std::size_t MTM_TRACK_BYTES = MTM_ROWS * MTM_EVENT_BYTES;
constexpr std::size_t MTM_PATTERN_CHANNELS = 32;
constexpr std::size_t MTM_PATTERN_BYTES = MTM_PATTERN_CHANNELS * 2;
// A converted row holds at most instrument, note and effect (7 bytes with its
// header), so 64 rows and the terminator take 449 bytes and never overflow this.
constexpr std::size_t MTM_TRACK_CAPACITY = 2048;
// Stored notes count from 1, 0 meaning none; note 1 is note 24 of the track stream.
constexpr std::uint8_t MTM_NOTE_OFFSET = 23;

constexpr char mtm_magic[3] = {'M', 'T', 'M'};

// Stored tracks are read twenty at a time into one buffer of the read's scratch.
constexpr std::size_t MTM_TRACKS_A_BLOCK = 4000 / MTM_TRACK_BYTES;
constexpr std::size_t MTM_TRACK_BLOCK_BYTES = MTM_TRACKS_A_BLOCK * MTM_TRACK_BYTES;
static_assert(MTM_TRACK_BLOCK_BYTES == 3840);

// Stored tracks being converted. Zero-filled by the frame on purpose: track 0 is
// converted from these bytes before any stored track is read into the buffer. An
// event is read as a word of four bytes, so one byte past the last event belongs to
// the buffer too.
enum MtmScratch : std::size_t { MTM_TRACK_SLOT };
constexpr std::size_t MTM_TRACK_SCRATCH_BYTES = MTM_TRACK_BLOCK_BYTES + 1;
using MtmTrackBlock = std::span<std::uint8_t, MTM_TRACK_SCRATCH_BYTES>;

using HeaderView = Record<MTM_HEADER_BYTES>;
using SampleView = Record<MTM_SAMPLE_RECORD_BYTES>;

// Stored byte length of each sample's data, as the records give them.
using MtmStoredBytes = std::array<std::uint32_t, 256>;

bool mtm_magic_ok(const std::uint8_t* bytes) { return std::memcmp(bytes, mtm_magic, sizeof mtm_magic) == 0; }

// The instrument and the note of an event come from its first byte and a half, the
// effect and its parameter from the rest, so the converted bytes of both halves are
// looked up by their twelve bits: the bytes in the low half of an entry (instrument
// first), their count above them.
constexpr std::size_t MTM_COUNT_SHIFT = 32;
constexpr std::array<std::uint64_t, 4096> mtm_instrument_and_note = [] {
    std::array<std::uint64_t, 4096> table{};
    for (unsigned key = 0; key < table.size(); ++key) {
        // The instrument straddles the first two bytes: its top two bits sit under
        // the note, its low four above the effect number.
        const unsigned instrument = (key >> 4 & 0x03u) << 4 | (key & 0x0Fu);
        const unsigned note = key >> 6;
        TrackRow row;
        track_row_add(row, OP_INSTRUMENT, static_cast<std::uint8_t>(instrument - 1), instrument != 0);
        track_row_add(row, OP_NOTE, static_cast<std::uint8_t>(note + MTM_NOTE_OFFSET), note != 0);
        table[key] = row.low | std::uint64_t{row.count} << MTM_COUNT_SHIFT;
    }
    return table;
}();
static_assert(mtm_instrument_and_note[0] == 0);
static_assert(mtm_instrument_and_note[0x001] == (OP_INSTRUMENT | std::uint64_t{2} << MTM_COUNT_SHIFT));
static_assert(mtm_instrument_and_note[0x040] ==
              (OP_NOTE | std::uint64_t{MTM_NOTE_OFFSET + 1} << 8 | std::uint64_t{2} << MTM_COUNT_SHIFT));

// Effect 0 with a parameter is an arpeggio; only 0 with 0 is no effect. Above the
// bytes their count and one for the record's header.
constexpr std::array<std::uint32_t, 4096> mtm_effect = [] {
    std::array<std::uint32_t, 4096> table{};
    table[0] = 1u << 16;
    for (unsigned key = 1; key < table.size(); ++key) {
        table[key] = (OP_EFFECT_0 + (key >> 8)) | (key & 0xFFu) << 8 | 3u << 16;
    }
    return table;
}();
static_assert(mtm_effect[0] == 1u << 16);
static_assert(mtm_effect[0xA07] == (0x07'0Du | 3u << 16));

// event: three bytes and one more that may be read, not used.
TrackRow mtm_convert_event(const std::uint8_t* event) {
    // The three bytes as one big-endian number: each half is twelve of its bits.
    const std::uint32_t bits = (std::uint32_t{event[0]} << 24 | std::uint32_t{event[1]} << 16 |
                                std::uint32_t{event[2]} << 8 | event[3]) >> 8;
    // Most rows of most songs are empty, and an empty row has no events to gather.
    if (bits == 0) return {};
    const std::uint64_t head = mtm_instrument_and_note[bits >> 12];
    const std::uint32_t tail = mtm_effect[bits & 0x0FFFu];
    const auto head_count = static_cast<unsigned>(head >> MTM_COUNT_SHIFT);
    TrackRow row;
    // The tail's count holds one for the record's header.
    row.low = (head & 0xFFFFFFFFu) | std::uint64_t{tail & 0xFFFFu} << (8 * head_count);
    row.count = head_count + (tail >> 16) - 1;
    return row;
}

// The stored track at `stored`, converted; null with ERR_ALLOC when its copy fails.
[[nodiscard]] std::uint8_t* mtm_convert_track(LoadContext& load, const std::uint8_t* stored) {
    // Instrument, note and effect: at most 6 bytes a row.
    return track_build<6>(load.builder(), MTM_ROWS, [stored](std::size_t row) { return mtm_convert_event(stored + row * MTM_EVENT_BYTES); });
}

void mtm_fill_header(LoadContext& load, HeaderView header) {
    Module& m = load.module();
    m.initial_speed = 6;
    m.initial_tempo = 125;
    m.mod_type = copy_string("MTM");
    m.channel_count = u8<MTM_CHANNEL_COUNT_AT>(header);
    // Track 0 is the empty track in front of the stored ones. The sum is kept to
    // 16 bits on purpose: 65535 stored tracks leave a count of 0, which the track
    // table maker refuses.
    m.track_count = static_cast<std::uint16_t>(le16<MTM_TRACK_COUNT_AT>(header) + 1u);
    m.title = copy_name(field<MTM_TITLE_AT, MTM_TITLE_BYTES>(header));
    // Both are stored minus one, so 255 means 256.
    m.song_length = static_cast<std::uint16_t>(u8<MTM_SONG_LENGTH_AT>(header) + 1u);
    m.pattern_count = static_cast<std::uint16_t>(u8<MTM_PATTERN_COUNT_AT>(header) + 1u);
    // Pan positions run 0 to 15; times 16 spreads them over the byte, and only the
    // low four bits of a stored value survive.
    const auto pans = field<MTM_PAN_AT, MTM_PAN_BYTES>(header);
    for (std::size_t i = 0; i < MTM_PAN_BYTES; ++i) m.panning[i] = static_cast<std::uint8_t>(pans[i] << 4);
    m.sample_count = u8<MTM_SAMPLE_COUNT_AT>(header);
}

void mtm_fill_sample(SampleInfo& s, SampleView record) {
    s.name = copy_name(field<0, 22>(record));
    s.seek_pos = 0;  // the data of all samples follow the comment in table order
    // The rate table has 16 entries; only the low four bits of the byte select one.
    s.base_rate = finetune_rates[u8<34>(record) & 0x0F];
    s.length = le32<22>(record);
    s.loop_start = le32<26>(record);
    s.loop_end = le32<30>(record);
    s.volume = u8<35>(record);
    s.flags = 0;
    // Judged on the stored byte counts, before any halving. The difference is
    // unsigned: a loop end below the start wraps to a large number and counts as a loop.
    if (s.loop_end - s.loop_start > 2) s.flags |= SAMPLE_LOOP;
    if ((u8<36>(record) & 0x01) != 0) {
        s.flags |= SAMPLE_16BIT;
        // The record counts bytes; the module counts frames of two bytes.
        s.length /= 2;
        s.loop_start /= 2;
        s.loop_end /= 2;
    }
}

[[nodiscard]] int mtm_read_samples(LoadContext& load, MtmStoredBytes& stored_bytes) {
    Module& m = load.module();
    if (!load.make_sample_table()) return 0;
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        std::uint8_t record[MTM_SAMPLE_RECORD_BYTES];
        if (!load.source().read(record)) return fail(ERR_SAMPLEINFO);
        stored_bytes[i] = le32<22>(SampleView{record});
        mtm_fill_sample(m.samples[i], SampleView{record});
    }
    return 1;
}

// The samples' data follow each other from `at`, each as long as its record says. A
// 16-bit sample of an odd byte count is copied one byte short (its frames are two
// bytes), so the samples behind it cannot simply follow where the copy stops: from
// there on each gets the absolute offset of its data.
void mtm_place_samples(LoadContext& load, long at, const MtmStoredBytes& stored_bytes) {
    Module& m = load.module();
    bool drifted = false;
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        SampleInfo& s = m.samples[i];
        const std::uint64_t copied = (s.flags & SAMPLE_16BIT) != 0 ? std::uint64_t{s.length} * 2 : s.length;
        if (drifted && s.length != 0) {
            s.seek_pos = at > 0 && static_cast<std::uint64_t>(at) <= UINT32_MAX ? static_cast<std::uint32_t>(at) : UINT32_MAX;
        }
        drifted = drifted || copied != stored_bytes[i];
        at += static_cast<long>(stored_bytes[i]);
    }
}

[[nodiscard]] int mtm_read_tracks(LoadContext& load, MtmTrackBlock block) {
    Module& m = load.module();
    if (!load.make_track_table() || !load.make_pattern_tables()) return 0;
    // The buffer still holds nothing but zero bytes: 64 rows without events.
    m.tracks[0] = mtm_convert_track(load, block.data());
    if (m.tracks[0] == nullptr) return 0;
    for (std::size_t k = 1; k < m.track_count;) {
        const std::size_t want = std::min<std::size_t>(m.track_count - k, MTM_TRACKS_A_BLOCK);
        // Whole tracks only: the tracks before one cut short are converted, as when
        // they are read one by one, and the short one fails.
        const std::size_t got = load.source().read_up_to(block.data(), MTM_TRACK_BYTES * want) / MTM_TRACK_BYTES;
        for (std::size_t i = 0; i < got; ++i, ++k) {
            m.tracks[k] = mtm_convert_track(load, block.data() + i * MTM_TRACK_BYTES);
            if (m.tracks[k] == nullptr) return 0;
        }
        if (got < want) return fail(ERR_TRACK);
    }
    return 1;
}

// Track numbers are taken as they stand; a number past the last track stays so.
[[nodiscard]] int mtm_read_patterns(LoadContext& load) {
    Module& m = load.module();
    const std::size_t channels = m.channel_count;
    std::uint8_t record[MTM_PATTERN_BYTES];
    for (std::size_t p = 0; p < m.pattern_count; ++p) {
        if (!load.source().read(record)) return fail(ERR_PATTERN);
        for (std::size_t c = 0; c < channels; ++c) {
            m.pattern_tracks[p * channels + c] = le16_at(record + 2 * c);
        }
    }
    return 1;
}
int mtm_probe(LoadContext& load) {
    std::uint8_t magic[sizeof mtm_magic];
    (void)load.source().rewind();
    return load.source().read(magic) && mtm_magic_ok(magic);
}

int mtm_read(LoadContext& load) {
    std::uint8_t header_bytes[MTM_HEADER_BYTES];
    (void)load.source().rewind();
    if (!load.source().read(header_bytes)) return fail(ERR_HEADER);
    const HeaderView header{header_bytes};
    // A pattern record names 32 tracks and the module pans 32 channels; a file that
    // claims more channels cannot be held.
    if (u8<MTM_CHANNEL_COUNT_AT>(header) > MTM_PATTERN_CHANNELS) return fail(ERR_HEADER);
    mtm_fill_header(load, header);

    MtmStoredBytes stored_bytes{};
    if (!mtm_read_samples(load, stored_bytes)) return 0;
    if (!load.source().read(load.module().positions, MTM_ORDER_BYTES)) return fail(ERR_HEADER);
    if (!mtm_read_tracks(load, load.scratch().block<MTM_TRACK_SCRATCH_BYTES>(MTM_TRACK_SLOT)) || !mtm_read_patterns(load)) return 0;

    // The comment is never interpreted; past it the sample data begin. The seek is
    // not checked: on a file that ends early it still succeeds, and the sample data
    // then come up short when they are copied.
    (void)load.source().skip(le16<MTM_COMMENT_BYTES_AT>(header));
    mtm_place_samples(load, static_cast<long>(load.source().tell()), stored_bytes);
    return 1;
}
}  // namespace

constexpr std::string_view mtm_names[] = {"mtm"};
constexpr TypeRules mtm_types[] = {
    {"MTM", false, PlayRules{EffectRules::PROTRACKER, true, false, false, SpeedRule::RESET_OTHER, 0, 0, ChannelLevel::FIXED}}};
const Reader mtm_reader = {"MTM",     mtm_probe, mtm_read,  {MTM_TRACK_SCRATCH_BYTES, 0, 0}, MTM_TRACK_CAPACITY,
                           mtm_names, mtm_names, mtm_types, nullptr,                         false};

}  // namespace ruzizi
