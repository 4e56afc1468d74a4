// ULT: Ultra Tracker modules. The file opens with "MAS_UTrack_V00" and a version
// character; versions "1" to "4" are read. Tracks are stored one per channel and
// pattern, channel by channel, as runs of 5-byte events in which a repeat marker
// stands for several equal rows, and every event carries two effects. The sample
// data follow the last track and are left in place for the converter to copy.
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "loader/reader_kit.h"
#include "readers/helper_reads.h"
#include "readers/readers.h"
#include "track/parallel.h"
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
// are read through a cursor in chunks of this size.
constexpr std::size_t ULT_CHUNK_BYTES = 16384;
enum UltScratch : std::size_t { ULT_CHUNK_SLOT };
using UltChunk = std::span<std::uint8_t, ULT_CHUNK_BYTES>;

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

// The bytes of tracks already in memory, read as the stream is.
class UltMemoryCursor {
public:
    explicit UltMemoryCursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    [[nodiscard]] std::span<const std::uint8_t> peek(std::size_t) const { return rest_; }
    void take(std::size_t n) { rest_ = rest_.subspan(n); }

private:
    std::span<const std::uint8_t> rest_;
};

struct UltEvent {
    const std::uint8_t* bytes;  // its five bytes, valid until the cursor is asked again
    unsigned rows;              // 0 when it is cut short or a repeat of count 0
    unsigned stored;            // bytes it takes in the file
};

// Inlined wherever it is used: a track's conversion calls it for every event.
template <class Cursor>
[[nodiscard, gnu::always_inline]] inline UltEvent ult_next_event(Cursor& cursor) {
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
static_assert(4 * 2 <= TRACK_WORD_MOST);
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
// TRACK_WORD_MOST bytes. The word is built from the last part down, each shifting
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
template <class Cursor>
[[nodiscard]] std::uint8_t* ult_convert_track(Cursor& cursor) {
    TrackAssembler builder;
    const bool whole = builder.add_word_runs(ULT_ROWS, [&cursor] {
        const UltEvent event = ult_next_event(cursor);
        if (event.rows == 0) return TrackWordRun{};
        const TrackRow converted = ult_convert_event(event.bytes);
        return TrackWordRun{{converted.low, converted.count + 1}, event.rows};
    });
    if (!whole) {
        last_error = ERR_TRACK;
        return nullptr;
    }
    return builder.finish();
}

// Where each track begins, counted from the first, found while the helpers convert
// the tracks found so far (on the loading thread, or on the first helper where the
// loading thread streams the tracks to the target).
struct UltTrackPlan {
    explicit UltTrackPlan(std::size_t count) : starts(count + 1) {}
    std::vector<std::uint32_t> starts;
    // The tracks whose start and end are known; PLAN_DONE is added when no more will
    // be, as the file has no more or the next one is cut short or holds a repeat of
    // count 0. One word, so that a helper waiting for it sees the end as a change.
    std::atomic<std::size_t> planned{0};
    static constexpr std::size_t PLAN_DONE = std::size_t{1} << (8 * sizeof(std::size_t) - 1);
    // New tracks are made known in batches.
    static constexpr std::size_t PLAN_BATCH = 32;

    // The tracks planned, at least t + 1 of them unless the plan ended before. A batch
    // comes every few microseconds: a helper watches for it a while, then looks again
    // after short sleeps. Being woken for every batch would cost the planning thread a
    // system call for each, and the planning is what all wait for.
    std::size_t wait_beyond(std::size_t t) const {
        std::size_t known = planned.load(std::memory_order_acquire);
        const auto beyond = [&known, t] { return (known & ~PLAN_DONE) > t || (known & PLAN_DONE) != 0; };
        if (beyond()) return known & ~PLAN_DONE;
        const auto look = [this, &known, &beyond] {
            known = planned.load(std::memory_order_acquire);
            return beyond();
        };
        if (!watch_for(look, std::chrono::microseconds(200))) {
            while (!look()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        return known & ~PLAN_DONE;
    }
    void publish(std::size_t tracks, bool done) {
        planned.store(tracks | (done ? PLAN_DONE : 0), std::memory_order_release);
    }
};

// The planning reads the tracks with positioned reads in blocks of this size, and
// keeps beside each block a map of its repeat markers, a bit a byte, lowest first.
constexpr std::size_t ULT_PLAN_BLOCK_BYTES = 65536;
constexpr std::size_t ULT_MAP_GROUP = 64;  // bytes a map word covers
// One word more than the block needs, so that a window read near its end stays inside.
constexpr std::size_t ULT_PLAN_MAP_BYTES = (ULT_PLAN_BLOCK_BYTES / ULT_MAP_GROUP + 1) * 8;
static_assert(ULT_PLAN_BLOCK_BYTES % ULT_MAP_GROUP == 0);

// A window is 8 bytes of the map from the byte that holds an event's bit, shifted to
// that bit: it shows the markers of the 57 bytes from the event on. While none of the
// twelve events there repeats, they all are five bytes long, so their starts lie on
// these bits, and the first marker on one of them is the next repeat. The bit past
// them stands for "none": the step then passes all twelve.
constexpr std::uint64_t ULT_WINDOW_EVENTS = [] {
    std::uint64_t bits = 0;
    for (unsigned at = 0; at < 57; at += ULT_EVENT_BYTES) bits |= std::uint64_t{1} << at;
    return bits;
}();
constexpr unsigned ULT_WINDOW_PLAIN = 12;
constexpr unsigned ULT_WINDOW_NONE = ULT_WINDOW_PLAIN * ULT_EVENT_BYTES;
static_assert(std::popcount(ULT_WINDOW_EVENTS) == ULT_WINDOW_PLAIN && ULT_WINDOW_NONE < 64);
// A step reads no byte of the block past this many from where it begins: a repeat on
// the last event of the window, and the window's own bytes of the map.
constexpr std::size_t ULT_STEP_REACH = 64;
static_assert(ULT_STEP_REACH >= ULT_WINDOW_NONE - ULT_EVENT_BYTES + ULT_REPEAT_BYTES);

// The walk from one repeat to the next is a chain of loads, each waiting for the one
// before. So a block is walked from several places at once, each chain but the first
// beginning at a byte that may lie inside an event: such a chain soon falls onto an
// event of the true walk (the true walk's phase in steps of five moves by two at each
// repeat, and a chain in step with it lands on its events), and from there both take
// the same steps. Each chain notes the repeats it passes; the true walk follows the
// first chain's repeats until one of them is also the next chain's, then that chain's,
// and counts the rows and tracks along the repeats it follows.
constexpr unsigned ULT_CHAINS = 4;
// How far a chain walks into the next one's part to meet it.
constexpr std::size_t ULT_CHAIN_OVERLAP = 1024;
// A block with less left than this is walked by the true walk alone.
constexpr std::size_t ULT_CHAINS_LEAST = 4096;
// A chain's repeats take at least 7 bytes each; one slot more takes the write of the
// step that found none.
constexpr std::size_t ULT_CHAIN_REPEATS =
    (ULT_PLAN_BLOCK_BYTES / ULT_CHAINS + ULT_CHAIN_OVERLAP + ULT_STEP_REACH) / ULT_REPEAT_BYTES + 2;

// What the planning holds: a block of the file, its map, and the repeats its chains passed.
struct UltPlanMemory {
    std::uint8_t bytes[ULT_PLAN_BLOCK_BYTES];
    std::uint8_t map[ULT_PLAN_MAP_BYTES];
    std::uint16_t repeats[ULT_CHAINS][ULT_CHAIN_REPEATS];  // where in the block each begins
};
static_assert(ULT_PLAN_BLOCK_BYTES <= 65536);

// Fills the map of the first `bytes` bytes of `block`, which holds whole groups.
void ult_map_repeats(const std::uint8_t* block, std::size_t bytes, std::uint8_t* map) {
    for (std::size_t group = 0; group < bytes; group += ULT_MAP_GROUP) {
        std::uint64_t marks = 0;
#if defined(__SSE2__)
        const __m128i marker = _mm_set1_epi8(static_cast<char>(ULT_REPEAT));
        for (unsigned part = 0; part < ULT_MAP_GROUP; part += 16) {
            const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + group + part));
            const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(piece, marker)));
            marks |= std::uint64_t{found} << part;
        }
#else
        for (unsigned i = 0; i < ULT_MAP_GROUP; ++i) marks |= std::uint64_t{block[group + i] == ULT_REPEAT} << i;
#endif
        for (unsigned i = 0; i < 8; ++i) map[group / 8 + i] = static_cast<std::uint8_t>(marks >> (8 * i));
    }
}

// The bytes of plain events from the event at byte `at` of the block to the first
// repeat among the next twelve, or ULT_WINDOW_NONE when none of them is one.
inline unsigned ult_plain_run(const std::uint8_t* map, std::size_t at) {
    std::uint64_t word;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, map + at / 8, 8);
    } else {
        word = 0;
        for (unsigned i = 0; i < 8; ++i) word |= std::uint64_t{map[at / 8 + i]} << (8 * i);
    }
    const std::uint64_t marks = (word >> (at % 8) & ULT_WINDOW_EVENTS) | std::uint64_t{1} << ULT_WINDOW_NONE;
    return static_cast<unsigned>(std::countr_zero(marks));
}

// The track bytes in the planning's hands: a block read from the file, with its map.
class UltPlanBlock {
public:
    UltPlanBlock(const PlainSource& src, UltPlanMemory& memory) : src_(src), memory_(memory) {}

    const std::uint8_t* bytes() const { return memory_.bytes; }
    const std::uint8_t* map() const { return memory_.map; }
    std::uint16_t* repeats(unsigned chain) const { return memory_.repeats[chain]; }
    std::size_t held() const { return held_; }
    // Where byte 0 of the block lies, counted from the first track.
    std::uint32_t base() const { return base_; }

    // Keeps the bytes from `at` on, now at the front, and reads what follows them:
    // false when no more came, as at the end of the file.
    [[nodiscard]] bool refill(std::size_t& at) {
        std::uint8_t* bytes = memory_.bytes;
        const std::size_t kept = held_ - at;
        std::memmove(bytes, bytes + at, kept);
        base_ += static_cast<std::uint32_t>(at);
        at = 0;
        const off_t from = src_.start + static_cast<off_t>(base_) + static_cast<off_t>(kept);
        const ssize_t got = pread(src_.fd, bytes + kept, ULT_PLAN_BLOCK_BYTES - kept, from);
        held_ = kept + (got > 0 ? static_cast<std::size_t>(got) : 0);
        // The map's last group reads a few bytes past the end, which must not be markers.
        const std::size_t mapped = (held_ + ULT_MAP_GROUP - 1) / ULT_MAP_GROUP * ULT_MAP_GROUP;
        std::memset(bytes + held_, 0, mapped - held_);
        ult_map_repeats(bytes, mapped, memory_.map);
        return got > 0;
    }

private:
    PlainSource src_;
    UltPlanMemory& memory_;
    std::size_t held_ = 0;
    std::uint32_t base_ = 0;
};

// The true walk: the tracks whose end it found, and the rows of the one after them.
class UltPlanWalk {
public:
    explicit UltPlanWalk(UltTrackPlan& plan) : plan_(plan), count_(plan.starts.size() - 1) {}

    unsigned rows = 0;

    // Ends the current track, the next beginning at `at`: true when that was the last.
    [[nodiscard]] bool end_track(std::uint32_t at) {
        plan_.starts[++tracks_] = at;
        rows = 0;
        if (tracks_ == count_) {
            plan_.publish(count_, true);
            return true;
        }
        if (tracks_ % UltTrackPlan::PLAN_BATCH == 0) plan_.publish(tracks_, false);
        return false;
    }
    // The current track is cut short or holds a repeat of count 0.
    void fail() { plan_.publish(tracks_, true); }

private:
    UltTrackPlan& plan_;
    const std::size_t count_;
    std::size_t tracks_ = 0;
};

// Takes `plain` five-byte events from byte `at` of the block, a row each: false when
// the plan ended among them.
[[nodiscard]] inline bool ult_plan_plain(const UltPlanBlock& block, std::size_t& at, std::size_t plain,
                                         UltPlanWalk& walk) {
    while (walk.rows + plain >= ULT_ROWS) {
        const unsigned ending = static_cast<unsigned>(ULT_ROWS) - walk.rows;
        at += ending * ULT_EVENT_BYTES;
        plain -= ending;
        if (walk.end_track(block.base() + static_cast<std::uint32_t>(at))) return false;
    }
    walk.rows += static_cast<unsigned>(plain);
    at += plain * ULT_EVENT_BYTES;
    return true;
}

// Takes the plain events from byte `at` to the repeat at byte `repeat`, and that
// repeat: false when the plan ended.
[[nodiscard]] inline bool ult_plan_repeat(const UltPlanBlock& block, std::size_t& at, std::size_t repeat,
                                          UltPlanWalk& walk) {
    if (!ult_plan_plain(block, at, (repeat - at) / ULT_EVENT_BYTES, walk)) return false;
    const unsigned repeated = block.bytes()[repeat + 1];
    if (repeated == 0) {
        walk.fail();
        return false;
    }
    at = repeat + ULT_REPEAT_BYTES;
    walk.rows += repeated;
    return walk.rows < ULT_ROWS || !walk.end_track(block.base() + static_cast<std::uint32_t>(at));
}

// The chains of the block from the true walk's event at byte `at` on, each noting the
// repeats it passes, then the true walk along them: false when the plan ended, else
// `at` is where the true walk stands, some way before `end`.
[[nodiscard]] bool ult_plan_chains(const UltPlanBlock& block, std::size_t& at, std::size_t end, UltPlanWalk& walk) {
    const std::size_t part = (end - at) / ULT_CHAINS;
    std::size_t from[ULT_CHAINS], to[ULT_CHAINS], stands[ULT_CHAINS];
    std::uint16_t* noted[ULT_CHAINS];
    for (unsigned c = 0; c < ULT_CHAINS; ++c) {
        from[c] = stands[c] = at + c * part;
        to[c] = c + 1 < ULT_CHAINS ? std::min(end, from[c] + part + ULT_CHAIN_OVERLAP) : end;
        noted[c] = block.repeats(c);
    }
    const std::uint8_t* map = block.map();
    // Without a branch: whether a step meets a repeat follows no pattern.
    auto step = [map, &stands, &noted](unsigned c) {
        const unsigned run = ult_plain_run(map, stands[c]);
        const unsigned repeat = run < ULT_WINDOW_NONE;
        *noted[c] = static_cast<std::uint16_t>(stands[c] + run);
        noted[c] += repeat;
        stands[c] += run + repeat * ULT_REPEAT_BYTES;
    };
    static_assert(ULT_CHAINS == 4);
    while (stands[0] < to[0] && stands[1] < to[1] && stands[2] < to[2] && stands[3] < to[3]) {
        step(0);
        step(1);
        step(2);
        step(3);
    }
    for (unsigned c = 0; c < ULT_CHAINS; ++c) {
        while (stands[c] < to[c]) step(c);
    }

    unsigned c = 0;
    const std::uint16_t* repeat = block.repeats(0);
    for (;;) {
        const std::uint16_t* const last = noted[c];
        // The next chain has no repeats before it begins: up to there, this one's are the
        // true walk's, and from there on each is looked for among the next chain's.
        const std::uint16_t* alone = last;
        const std::uint16_t* met = nullptr;
        if (c + 1 < ULT_CHAINS) {
            alone = std::lower_bound(repeat, last, from[c + 1]);
            met = block.repeats(c + 1);
        }
        for (; repeat != alone; ++repeat) {
            if (!ult_plan_repeat(block, at, *repeat, walk)) return false;
        }
        for (; repeat != last; ++repeat) {
            while (met != noted[c + 1] && *met < *repeat) ++met;
            if (met != noted[c + 1] && *met == *repeat) break;
            if (!ult_plan_repeat(block, at, *repeat, walk)) return false;
        }
        if (repeat != last) {
            ++c;
            repeat = met;
            continue;
        }
        // The chain ended on an event of the true walk, with plain events since its last repeat.
        return ult_plan_plain(block, at, (stands[c] - at) / ULT_EVENT_BYTES, walk);
    }
}

// The last bytes of the file, too few for a step, event by event.
void ult_plan_last_bytes(const UltPlanBlock& block, std::size_t at, UltPlanWalk& walk) {
    UltMemoryCursor cursor{{block.bytes() + at, block.held() - at}};
    for (;;) {
        const UltEvent event = ult_next_event(cursor);
        if (event.rows == 0) return walk.fail();
        at += event.stored;
        walk.rows += event.rows;
        if (walk.rows >= ULT_ROWS && walk.end_track(block.base() + static_cast<std::uint32_t>(at))) return;
    }
}

// Finds where each track begins, from the first, which begins where the stream stands.
void ult_plan_tracks(const PlainSource& src, UltPlanMemory& memory, UltTrackPlan& plan) {
    UltPlanBlock block(src, memory);
    UltPlanWalk walk(plan);
    if (plan.starts.size() == 1) return plan.publish(0, true);
    std::size_t at = 0;
    for (;;) {
        // Steps may begin below `end`.
        const std::size_t end = block.held() >= ULT_STEP_REACH ? block.held() - ULT_STEP_REACH + 1 : 0;
        if (end > at && end - at >= ULT_CHAINS_LEAST && !ult_plan_chains(block, at, end, walk)) return;
        while (at < end) {
            const unsigned run = ult_plain_run(block.map(), at);
            if (run == ULT_WINDOW_NONE ? !ult_plan_plain(block, at, ULT_WINDOW_PLAIN, walk)
                                       : !ult_plan_repeat(block, at, at + run, walk)) {
                return;
            }
        }
        if (!block.refill(at)) return ult_plan_last_bytes(block, at, walk);
    }
}

// Each helper reads its tracks with positioned reads of its own, in pieces of this
// size, which leave the stream where it is.
constexpr std::size_t ULT_RUN_CHUNK_BYTES = 65536;

// The tracks converted on helper threads while where they begin is found beside them:
// 1, 0 with the error of the track that failed, or -1 when they were not (the stream
// then stands where it did).
[[nodiscard]] int ult_read_tracks_parallel() {
    Module& m = module_template();
    if (!parallel_build_worth(m.track_count)) return -1;
    PlainSource src;
    if (!plain_source(src)) return -1;
    const std::unique_ptr<UltPlanMemory> memory{new (std::nothrow) UltPlanMemory};
    if (memory == nullptr) return -1;
    UltTrackPlan plan(m.track_count);
    auto find_starts = [&plan, &src, &memory] { ult_plan_tracks(src, *memory, plan); };
    auto convert_run = [src, &plan](std::size_t first, std::size_t last, TrackSink& sink) {
        const std::uint32_t* starts = plan.starts.data();
        const std::unique_ptr<std::uint8_t[]> buffer = run_buffer(ULT_RUN_CHUNK_BYTES);
        if (buffer == nullptr) return;
        std::uint32_t held_from = 0, held_to = 0;
        std::size_t known = 0;
        for (std::size_t t = first; t < last; ++t) {
            if (known <= t) known = plan.wait_beyond(t);
            if (known <= t) {
                // The tracks end before this one: the one where they end failed.
                fail_run(sink, ERR_TRACK);
                return;
            }
            if (starts[t + 1] > held_to) {
                const std::uint32_t upto = starts[std::min(known, last)];
                const std::uint32_t want = std::min<std::uint32_t>(upto - starts[t], ULT_RUN_CHUNK_BYTES);
                const ssize_t got = pread(src.fd, buffer.get(), want, src.start + static_cast<long>(starts[t]));
                held_from = starts[t];
                held_to = got > 0 ? held_from + static_cast<std::uint32_t>(got) : held_from;
            }
            // A file that shrank since it was planned ends the track as the stream would.
            const std::uint32_t end = std::min(starts[t + 1], held_to);
            UltMemoryCursor cursor{{buffer.get() + (starts[t] - held_from), end - starts[t]}};
            if (!sink.put(ult_convert_track(cursor))) return;
        }
    };
    const int built = parallel_build_result(
        build_tracks_parallel(m.track_count, 1, ULT_TRACK_CAPACITY, m.tracks, convert_run, find_starts), true, ERR_TRACK);
    if (built <= 0) return built;
    // The stream then stands right after the last track, where the samples begin.
    std::fseek(source(), src.start + static_cast<long>(plan.starts[m.track_count]), SEEK_SET);
    return 1;
}

[[nodiscard]] int ult_read_tracks(UltChunk chunk) {
    const int parallel = ult_read_tracks_parallel();
    if (parallel >= 0) return parallel;
    Module& m = module_template();
    StreamCursor cursor{source(), chunk};
    for (std::size_t t = 0; t < m.track_count; ++t) {
        m.tracks[t] = ult_convert_track(cursor);
        if (m.tracks[t] == nullptr) return 0;  // ERR_TRACK, or ERR_ALLOC from the builder
    }
    cursor.give_back();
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

int ult_read(ReaderScratch& scratch) {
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
    // The stream then stands at the first sample's data.
    return ult_read_tracks(scratch.block<ULT_CHUNK_BYTES>(ULT_CHUNK_SLOT));
}

}  // namespace

constexpr std::string_view ult_names[] = {"ult"};
// Every version's type begins "Ultra Tracker".
constexpr TypeRules ult_types[] = {
    {"Ultra Tracker", true, PlayRules{EffectRules::PROTRACKER, true, false, false, SpeedRule::ULT, 0, 0}}};
const Reader ult_reader = {"ULT",     ult_probe, ult_read,  {ULT_CHUNK_BYTES, 0, 0}, ULT_TRACK_CAPACITY,
                           ult_names, ult_names, ult_types};

}  // namespace ruzizi
