/*
 * Judges whether the known shortfalls of the peer comparison are still backed by evidence. A table
 * pairs each module's file name with a cause and a predicate over the source's raw bytes, and the
 * predicates read MOD, S3M, MTM, ULT and FAR data just far enough to answer one yes-or-no
 * question. S3M pattern commands are found through peer_s3m_find_command; the other formats are
 * walked here. A walk that runs out of bytes before a hit answers false, which
 * peer_shortfall_complaint then reports as a complaint about the row. That function also looks up
 * the named player test in the text of the tests. The table is constant, so calls share no
 * changing state and may come in any order.
 */
#include "tests/player/peer/peer_shortfalls.h"

#include "loader/bytes.h"
#include "tests/player/peer/peer_exceptions.h"

#include <algorithm>

namespace ruzizi {
namespace {

using FileBytes = std::vector<std::uint8_t>;

// The 31 records of 30 bytes fill bytes 20 to 949. The length and finetune offsets below count
// from the start of a record, not of the file.
constexpr std::size_t MOD_SAMPLES_AT = 20;
constexpr std::size_t MOD_SAMPLE_BYTES = 30;
constexpr std::size_t MOD_SAMPLE_COUNT = 31;
constexpr std::size_t MOD_LENGTH_AT = 22;  // in words, big-endian
constexpr std::size_t MOD_FINETUNE_AT = 24;

constexpr std::size_t S3M_FLAGS_AT = 0x26;
constexpr unsigned S3M_FLAG_AMIGA_LIMITS = 16;
constexpr unsigned S3M_FLAG_FAST_SLIDES = 64;
// Letters counted from A = 1, the numbering of PeerS3mCommand::command.
constexpr unsigned S3M_H = 8, S3M_K = 11, S3M_Q = 17, S3M_S = 19;

// A sample with data whose header's finetune nibble is not 0.
bool mod_finetuned_sample(const FileBytes& b) {
    for (std::size_t i = 0; i < MOD_SAMPLE_COUNT; ++i) {
        const std::size_t at = MOD_SAMPLES_AT + i * MOD_SAMPLE_BYTES;
        // A file cut off inside the table ends the search; the whole records before the cut have
        // been judged by then.
        if (at + MOD_SAMPLE_BYTES > b.size()) return false;
        // A length of 0 or 1 word counts as no data, so a finetune left on an empty slot does not
        // make a hit.
        const unsigned words = unsigned{b[at + MOD_LENGTH_AT]} << 8 | b[at + MOD_LENGTH_AT + 1];
        if (words > 1 && (b[at + MOD_FINETUNE_AT] & 0x0F) != 0) return true;
    }
    return false;
}

// A sample with data that loops from past its first frame: its repeat and replen words
// follow the volume byte.
bool mod_loop_past_start(const FileBytes& b) {
    constexpr std::size_t REPEAT_AT = 26, REPLEN_AT = 28;
    for (std::size_t i = 0; i < MOD_SAMPLE_COUNT; ++i) {
        const std::size_t at = MOD_SAMPLES_AT + i * MOD_SAMPLE_BYTES;
        if (at + MOD_SAMPLE_BYTES > b.size()) return false;
        // The highest offset asked for is 28, so the word ends at byte 29 of the record, inside
        // the 30 bytes checked above.
        const auto word = [&](std::size_t offset) { return unsigned{b[at + offset]} << 8 | b[at + offset + 1]; };
        // Repeat counts words: a loop start at frame 4 is stored as 2. A replen of 1 or less
        // counts as no loop.
        if (word(MOD_LENGTH_AT) > 1 && word(REPEAT_AT) != 0 && word(REPLEN_AT) > 1) return true;
    }
    return false;
}

// A file that ends before the second byte of the word yields 0, so every flag tests as unset.
unsigned s3m_flags(const FileBytes& b) {
    return S3M_FLAGS_AT + 1 < b.size() ? unsigned{le16_at(b.data() + S3M_FLAGS_AT)} : 0u;
}

// Command and info must match on the same event. The visitor's true stops the search at the first
// match, and that result is passed on as the answer. `info_ok` is a plain function pointer, so a
// test that captures something will not fit.
bool s3m_played(const FileBytes& b, unsigned command, bool (*info_ok)(unsigned info)) {
    return peer_s3m_find_command(b, [&](const PeerS3mCommand& c) { return c.command == command && info_ok(c.info); });
}

bool any_info(unsigned) { return true; }
bool nonzero_info(unsigned info) { return info != 0; }
// SDx has D in the high nibble: 0xD3 >> 4 is 0xD. The delay itself is not looked at, so SD0
// matches too.
bool note_delay_info(unsigned info) { return info >> 4 == 0xD; }

bool s3m_amiga_limits(const FileBytes& b) { return (s3m_flags(b) & S3M_FLAG_AMIGA_LIMITS) != 0; }
bool s3m_k_slide(const FileBytes& b) { return s3m_played(b, S3M_K, nonzero_info); }
// Both halves are required because the row's text names both; the slide without the flag belongs
// to the row of the Normal module.
bool s3m_k_slide_fast(const FileBytes& b) { return s3m_k_slide(b) && (s3m_flags(b) & S3M_FLAG_FAST_SLIDES) != 0; }
bool s3m_retrigger_and_delay(const FileBytes& b) {
    // Two separate searches: Q and SDx may stand in different rows, channels or patterns.
    return s3m_played(b, S3M_Q, any_info) && s3m_played(b, S3M_S, note_delay_info);
}
bool s3m_vibrato(const FileBytes& b) { return s3m_played(b, S3M_H, any_info); }
// MTM keeps 37-byte sample records from byte 66, their count at byte 30; a record's loop
// start and end are the words at 26 and 30.
bool mtm_looped_sample(const FileBytes& b) {
    constexpr std::size_t RECORDS_AT = 66, RECORD_BYTES = 37, LOOP_START_AT = 26, LOOP_END_AT = 30;
    // The size test comes first, as it also covers the read of the sample count at byte 30.
    if (b.size() < RECORDS_AT || b[0] != 'M' || b[1] != 'T' || b[2] != 'M') return false;
    for (std::size_t i = 0; i < b[30]; ++i) {
        const std::size_t at = RECORDS_AT + i * RECORD_BYTES;
        if (at + RECORD_BYTES > b.size()) return false;
        // A loop must span more than 2 bytes: start 0 and end 32 is a hit, start 0 and end 2 is
        // not.
        if (le32_at(b.data() + at + LOOP_END_AT) > le32_at(b.data() + at + LOOP_START_AT) + 2) return true;
    }
    return false;
}
// The row that uses this rests on the peer's clock, which is no property of the song's data, so
// the signature is all that is asked for.
bool s3m_any(const FileBytes& b) { return b.size() > 0x2C && b[0x2C] == 'S' && b[0x2D] == 'C' && b[0x2E] == 'R' && b[0x2F] == 'M'; }

constexpr std::size_t ULT_VERSION_AT = 14;
constexpr std::size_t ULT_TEXT_LINES_AT = 47;
constexpr std::size_t ULT_HEADER_BYTES = 48;
constexpr std::size_t ULT_TEXT_LINE_BYTES = 32;
constexpr std::size_t ULT_ORDER_BYTES = 256;
constexpr std::size_t ULT_EVENT_BYTES = 5;
constexpr std::size_t ULT_ROWS = 64;
constexpr std::uint8_t ULT_REPEAT = 0xFC;
constexpr std::uint8_t ULT_BOTH_F = 0xFF;  // the effect byte: F in both nibbles

// An event with a note and F in both effect columns, in the tracks as stored (channel by
// channel, each channel's patterns in turn, repeats packed behind 0xFC and a count).
bool ult_note_beside_two_f(const FileBytes& b) {
    if (b.size() < ULT_HEADER_BYTES) return false;
    // The version is an ASCII digit, so '4' becomes 4; it decides the size of the sample records
    // and whether the channel bytes exist.
    const unsigned version = b[ULT_VERSION_AT] - '0';
    std::size_t at = ULT_HEADER_BYTES + std::size_t{b[ULT_TEXT_LINES_AT]} * ULT_TEXT_LINE_BYTES;
    if (at >= b.size()) return false;
    // Steps over the sample count, the sample records and the order list. Three samples in version
    // 4 take 1 + 3 * 66 + 256 = 455 bytes.
    at += 1 + std::size_t{b[at]} * (version >= 4 ? 66u : 64u) + ULT_ORDER_BYTES;
    if (at + 2 > b.size()) return false;
    // Both counts are stored less one: a 3 means 4 channels.
    const std::size_t channels = b[at] + 1u, patterns = b[at + 1] + 1u;
    at += 2 + (version >= 3 ? channels : 0);
    // Each track is searched whatever channel or pattern it belongs to, so one flat count is
    // enough. Since tracks have no stored length, every event must be stepped over exactly to find
    // where the next track begins.
    for (std::size_t track = 0; track < channels * patterns; ++track) {
        for (std::size_t row = 0; row < ULT_ROWS;) {
            std::size_t repeat = 1;
            if (at < b.size() && b[at] == ULT_REPEAT) {
                if (at + 1 >= b.size()) return false;
                // The count is the number of rows the event fills: 0xFC, 16 and an event take 7
                // bytes and move `row` on by 16.
                repeat = b[at + 1];
                at += 2;
            }
            // A count of 0 would fill no row, so it is taken as damage and ends the search.
            if (at + ULT_EVENT_BYTES > b.size() || repeat == 0) return false;
            // Byte 0 of an event is the note, 0 for none, and byte 2 holds both effect nibbles.
            // The parameters are not compared, so two speeds beside a note match as well.
            if (b[at] != 0 && b[at + 2] == ULT_BOTH_F) return true;
            at += ULT_EVENT_BYTES;
            row += repeat;
        }
    }
    return false;
}

constexpr std::size_t FAR_FIRST_PATTERN_AT = 47;  // u16: where the first pattern block starts
constexpr std::size_t FAR_MESSAGE_BYTES_AT = 96;
constexpr std::size_t FAR_HEADER_BYTES = 98;
constexpr std::size_t FAR_ORDER_BLOCK_BYTES = 771;
constexpr std::size_t FAR_SONG_LENGTH_AT = 257;  // in the order block
// The 256 lengths end at 259 + 512 = 771, the size of the order block, so one size check covers
// them all.
constexpr std::size_t FAR_LENGTHS_AT = 259;      // u16 a pattern slot, in the order block
constexpr std::size_t FAR_PATTERN_SLOTS = 256;
constexpr std::size_t FAR_PATTERN_HEADER_BYTES = 2;
constexpr std::size_t FAR_EVENT_BYTES = 4;

// An event whose effect byte's high nibble is `command`, in a pattern the order list plays.
bool far_played_effect(const FileBytes& b, unsigned command) {
    if (b.size() < FAR_HEADER_BYTES) return false;
    const std::size_t orders = FAR_HEADER_BYTES + le16_at(b.data() + FAR_MESSAGE_BYTES_AT);
    if (orders + FAR_ORDER_BLOCK_BYTES > b.size()) return false;
    // Patterns lie back to back, so their starts are running sums. From 900 with lengths 100, 0
    // and 50 the starts are 900, 1000, 1000, 1050, and slot 1 is empty. The extra entry gives slot
    // 255 its end.
    std::size_t start[FAR_PATTERN_SLOTS + 1];
    start[0] = le16_at(b.data() + FAR_FIRST_PATTERN_AT);
    for (std::size_t p = 0; p < FAR_PATTERN_SLOTS; ++p)
        start[p + 1] = start[p] + le16_at(b.data() + orders + FAR_LENGTHS_AT + 2 * p);
    // An order is one byte, so `p` stays within the 256 slots and `p + 1` within the array. A
    // pattern ordered twice is simply searched twice.
    for (std::size_t i = 0; i < b[orders + FAR_SONG_LENGTH_AT]; ++i) {
        const std::size_t p = b[orders + i];
        // A pattern said to run past the end of the file is searched up to that end. An empty slot
        // gives no pass of the loop, its first event lying behind `end`.
        const std::size_t end = std::min(start[p + 1], b.size());
        for (std::size_t at = start[p] + FAR_PATTERN_HEADER_BYTES; at + FAR_EVENT_BYTES <= end; at += FAR_EVENT_BYTES)
            if (b[at + 3] >> 4 == command) return true;
    }
    return false;
}

bool far_pitch_slides(const FileBytes& b) { return far_played_effect(b, 0x1) && far_played_effect(b, 0x2); }
bool far_retrigger(const FileBytes& b) { return far_played_effect(b, 0x4); }
bool far_vibrato(const FileBytes& b) { return far_played_effect(b, 0x5) && far_played_effect(b, 0x6); }
bool far_volume_portamento(const FileBytes& b) { return far_played_effect(b, 0xA); }
// Command 0xF, the tempo, is left out, as the row's text says. Each command gets its own search,
// and the first one absent settles the answer.
bool far_all_effects(const FileBytes& b) {
    for (unsigned command = 0x1; command <= 0xE; ++command)
        if (!far_played_effect(b, command)) return false;
    return true;
}

using enum ShortfallCause;

// The "left = right" test modules sound the tracker's own recording beside the voice under
// test, at the same pitch; their mono sum rises and falls with the phase between the two,
// so a pitch a fraction of a percent off moves the loudness envelope far more than a song's.
constexpr Shortfall shortfalls[] = {
    {"far_effect1.far", ORB_LACKS, "FAR's pitch slides 1 and 2, the high nibble of an event's fourth byte", far_pitch_slides,
     nullptr},
    {"far_effect4.far", ORB_LACKS, "FAR's retrigger 4, the high nibble of an event's fourth byte", far_retrigger, nullptr},
    {"far_effect6.far", ORB_LACKS, "FAR's vibrato depth 5 and vibrato 6, the high nibble of an event's fourth byte",
     far_vibrato, nullptr},
    {"far_effectA.far", ORB_LACKS, "FAR's volume portamento A, the high nibble of an event's fourth byte",
     far_volume_portamento, nullptr},
    {"far_effects.far", ORB_LACKS, "every FAR effect but the tempo, 1 to E, the high nibble of an event's fourth byte",
     far_all_effects, nullptr},
    {"f-play_s3m_low_period_vibrato.s3m", PEER_DEVIATES,
     "a vibrato driving the period below 0 silences the voice; Scream Tracker sounds it at the cap of 32767",
     s3m_vibrato, "PlayerTicks.ScreamTrackerPlaysAPeriodAVibratoDroveBelowZeroAtTheCap"},
    {"openmpt-mod-AmigaLimitsFinetune.mod", PEER_DEVIATES,
     "finetuned notes from one octave: B-2 of finetune +4 at about period 220.5, not ProTracker's 220, so the octave beats otherwise",
     mod_finetuned_sample, "PlayerTicks.PeriodLimits"},
    {"openmpt-mod-ArpWraparound.mod", PEER_DEVIATES,
     "arpeggio steps past B-3 on other periods than ProTracker's next table row; the recording (finetune -2) at a quarter period",
     mod_finetuned_sample, "PlayerTicks.ArpeggioPastB3ReadsOnIntoTheNextFinetuneRow"},
    {"openmpt-mod-PTSwapEmpty.mod", PEER_DEVIATES,
     "a sample swapped in after an empty one starts at frame 0, not at its loop start (frame 4) as the "
     "next-loop registers have it",
     mod_loop_past_start, "PlayerRender.LoneInstrumentAfterANoteOnAnEmptySampleStartsItsLoop"},
    {"openmpt-mod-VibratoReset.mod", PEER_DEVIATES,
     "finetuned notes from one octave: the recording (finetune -2) drifts against the vibrato; F21 counted from tick 0",
     mod_finetuned_sample, "PlayerTicks.FinetuneCommandChoosesTheTableRowOfLaterNotes"},
    {"openmpt-mod-finetune.mod", PEER_DEVIATES,
     "finetuned notes from one octave's quarter periods, not ProTracker's table rows (with finetunes zeroed the two agree)",
     mod_finetuned_sample, "PlayerTicks.FinetuneCommandChoosesTheTableRowOfLaterNotes"},
    {"openmpt-s3m-AmigaLimits.s3m", ORB_LACKS, "the Amiga-limits flag 16 of the header word at byte 0x26",
     s3m_amiga_limits, nullptr},
    {"openmpt-s3m-NoCombinedSlidesOnFirstTick-Fast.s3m", ORB_LACKS,
     "K's volume slide (K with an info in the patterns) and the fast-slides flag 64 of the header word at byte 0x26",
     s3m_k_slide_fast, nullptr},
    {"openmpt-s3m-NoCombinedSlidesOnFirstTick-Normal.s3m", ORB_LACKS,
     "K's volume slide (K with an info in the patterns)", s3m_k_slide, nullptr},
    {"openmpt-s3m-OxxMemoryWithRetrig.s3m", ORB_LACKS, "Q retrigger and SDx note delay, commands in the patterns",
     s3m_retrigger_and_delay, nullptr},
    {"ult_effectF.ult", PEER_DEVIATES,
     "a note in a row that also sets a speed and a tempo (row 8, D-7 with F2F and F30) is not played: A#6 sounds on",
     ult_note_beside_two_f, "PlayerTiming.SpeedAndTempoCommands"},
    {"pattern_jump_mtm_break.mtm", OPEN_QUESTION,
     "the peer plays an MTM loop one frame short (32 frames as 31, 3 % sharp), libxmp and the ORB as stored; "
     "which MultiTracker plays is not established",
     mtm_looped_sample, nullptr},
    {"openmpt-s3m-PeriodLimitUpper.s3m", PEER_DEVIATES,
     "a clock of 8363 x 1712 Hz, 0.003 % sharp of Scream Tracker's 14317056, so the voice drifts in phase against the recording",
     s3m_any, "PlayerTicks.ScreamTrackerPlaysAPeriodAVibratoDroveBelowZeroAtTheCap"},
};

}  // namespace

std::span<const Shortfall> peer_shortfalls() { return shortfalls; }

// The name must match exactly, extension and case included. The pointer leads into the constant
// table, so it stays valid and is not the caller's to free.
const Shortfall* peer_shortfall_of(const std::string& module) {
    for (const Shortfall& row : shortfalls)
        if (module == row.module) return &row;
    return nullptr;
}

std::string peer_shortfall_complaint(const Shortfall& row, const std::vector<std::uint8_t>& source,
                                     const std::string& player_tests_text) {
    // An open question needs a byte check just as ORB_LACKS does; only PEER_DEVIATES may go
    // without, since its evidence is the player test.
    if (row.cause != ShortfallCause::PEER_DEVIATES && row.source_holds == nullptr) return "no check of the source's bytes";
    if (row.source_holds != nullptr && !row.source_holds(source)) return std::string("its source does not hold ") + row.what;
    if (row.cause == ShortfallCause::PEER_DEVIATES) {
        // A std::string must not be built from a null pointer, so a missing name becomes an empty
        // one, which has no dot and is reported below.
        const std::string name = row.player_test == nullptr ? "" : row.player_test;
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) return "no player test named";
        // "PlayerTicks.PeriodLimits" becomes "TEST(PlayerTicks, PeriodLimits)", searched for
        // letter by letter. Renaming the test, changing the spacing or using another macro such as
        // TEST_F brings the complaint. The search shows that the test is declared, not that it
        // passes.
        const std::string declared = "TEST(" + name.substr(0, dot) + ", " + name.substr(dot + 1) + ")";
        if (player_tests_text.find(declared) == std::string::npos) return "no player test " + name;
    }
    return {};
}

}  // namespace ruzizi
