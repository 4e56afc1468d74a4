// The format readers and the order in which the frame asks them.
//
// Each reader offers probe (does the source hold this format? positions the source
// itself, allocates nothing) and read (fill the load's module template; 1 or 0 with
// last_error set), and says what scratch memory its read needs: up to
// READER_SCRATCH_SLOTS zero-filled blocks of fixed sizes and a track builder of a
// given capacity. The frame allocates them before the read and frees them after it,
// on every path, so a reader holds format logic only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ruzizi {

inline constexpr std::size_t READER_SCRATCH_SLOTS = 3;

// The scratch of one read, owned by the frame.
struct ReaderScratch {
    std::array<std::uint8_t*, READER_SCRATCH_SLOTS> blocks{};
    // One block more whose size the reader learns only from the file (0 bytes, or more
    // than one block may hold, fail with ERR_ALLOC); asked for at most once a read.
    std::uint8_t* sized_block = nullptr;

    [[nodiscard]] std::uint8_t* sized(std::size_t bytes);
    template <std::size_t N>
    std::span<std::uint8_t, N> block(std::size_t slot) const {
        return std::span<std::uint8_t, N>{blocks[slot], N};
    }
};

// How the player plays the songs of one mod_type: whose effect rules, which clock
// turns periods into pitch, and the ways a tracker had with its speed command.
enum class EffectRules : std::uint8_t { PROTRACKER, SCREAM_TRACKER_3 };
enum class SpeedRule : std::uint8_t {
    PLAIN,        // F below 32 (or every F when timed by the vertical blank) sets the speed, else the tempo
    RESET_OTHER,  // MTM: a row that sets only one of speed and tempo resets the other to 6 or 125
    ULT,          // Ultra Tracker's speed command, with its own tempo range
};
// How loud one channel plays against the song's channel count, at the output gain's
// 0 dB: each rule gives a 4-channel song's channels half of full scale.
enum class ChannelLevel : std::uint8_t {
    ROOT,     // full scale shared by the root of the count: 1 / sqrt(channels)
    INVERSE,  // shared by the count itself, taken as 2 at least and 8 at most: 2 / channels
    FIXED,    // the same whatever the count: 1 / 2
};
struct PlayRules {
    EffectRules effects = EffectRules::PROTRACKER;
    bool pc_clock = false;       // the PC trackers' clock, else the Amiga's PAL clock
    bool strict_limits = false;  // ProTracker's own limits, for 4-channel songs in its note range
    bool may_be_vblank = false;  // may be timed by the vertical blank, which the song's length tells
    SpeedRule speed = SpeedRule::PLAIN;
    // A format whose files do not store a tempo gets one written in (stored_tempo);
    // songs of that type that start at it play at played_tempo. 0: no such rule.
    std::uint8_t stored_tempo = 0;
    std::uint8_t played_tempo = 0;
    ChannelLevel channel_level = ChannelLevel::ROOT;
};

// A mod_type a reader writes, matched whole or, with prefix, as the start of the type.
struct TypeRules {
    std::string_view mod_type;
    bool prefix;
    PlayRules rules;
};

class LoadContext;

struct Reader {
    const char* name;
    int (*probe)(LoadContext& load);
    int (*read)(LoadContext& load);
    std::array<std::size_t, READER_SCRATCH_SLOTS> scratch_bytes;  // 0 = slot not used
    std::size_t track_capacity;                                   // 0 = no builder
    // File-name extensions of the format (lower case) and the Amiga name prefixes
    // ("mod.title") its files carry.
    std::span<const std::string_view> extensions;
    std::span<const std::string_view> prefixes;
    std::span<const TypeRules> types;  // the mod_type strings the reader writes
    // Whether the source holds a song of this format whatever the untagged flag says,
    // for the converter that asks before it replaces a file (null: the probe says).
    int (*resembles)(LoadContext& load);
    bool converter_output;  // the format the converter writes, which it may replace
};

extern const Reader mtm_reader;
extern const Reader m669_reader;
extern const Reader ult_reader;
extern const Reader s3m_reader;
extern const Reader far_reader;
extern const Reader orb_reader;
extern const Reader mod_reader;

enum ReaderIndex : std::size_t { READER_MTM, READER_669, READER_ULT, READER_S3M, READER_FAR, READER_ORB, READER_MOD };

// Order matters: the first probe that answers yes wins, so a file that two probes
// would accept goes to the earlier one (an ORB whose order list spells "SCRM" at
// byte 44 is read as S3M). MOD comes last: its tag sits at byte 1080, deep inside
// what any other format keeps there.
inline constexpr const Reader* readers[] = {&mtm_reader, &m669_reader, &ult_reader, &s3m_reader,
                                            &far_reader, &orb_reader,  &mod_reader};
inline constexpr std::size_t reader_count = sizeof readers / sizeof readers[0];
static_assert(reader_count == 7);
static_assert(readers[READER_MTM] == &mtm_reader && readers[READER_669] == &m669_reader &&
              readers[READER_ULT] == &ult_reader && readers[READER_S3M] == &s3m_reader &&
              readers[READER_FAR] == &far_reader && readers[READER_ORB] == &orb_reader &&
              readers[READER_MOD] == &mod_reader);

// The playing rules of a mod_type, from the readers' tables; ProTracker's defaults for
// a type no reader writes (an ORB may hold any text) or none.
[[nodiscard]] PlayRules play_rules_for(const char* mod_type);
// Whether a file's extension (without its dot, any case) or its Amiga prefix names a
// format of the table.
[[nodiscard]] bool format_extension(std::string_view extension);
[[nodiscard]] bool format_prefix(std::string_view prefix);
// The same for one reader's format.
[[nodiscard]] bool format_extension_of(const Reader& reader, std::string_view extension);
[[nodiscard]] bool format_prefix_of(const Reader& reader, std::string_view prefix);

}  // namespace ruzizi
