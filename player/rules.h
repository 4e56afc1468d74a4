// What the song walk asks of each tracker's rules, and the pitch and voice pieces that
// both rule sets share.
#pragma once

#include <array>
#include <cstdint>

#include "player/state.h"

namespace ruzizi {

inline constexpr std::int32_t PT_STRICT_LOW = 113;   // ProTracker's slides stop at B-3 ...
inline constexpr std::int32_t PT_STRICT_HIGH = 856;  // ... and at C-1
inline constexpr std::int32_t PT_WIDE_LOW = 14;      // multichannel trackers reach further
inline constexpr std::int32_t PT_WIDE_HIGH = 3424;
inline constexpr std::int32_t ST3_PERIOD_MAX = 32767;
inline constexpr std::int32_t ST3_OUTPUT_MIN = 64;
inline constexpr int PT_VOLUME_MAX = 64;
inline constexpr int ST3_VOLUME_MAX = 63;
inline constexpr unsigned ST3_NOTE_LIMIT = 96;  // octaves 8 and 9 lie past Scream Tracker's table
inline constexpr unsigned STREAM_NOTE_LIMIT = 120;

// Effects are looked up by their opcode's distance from OP_EFFECT_0; a cell holds only
// opcodes in that range.
inline constexpr unsigned EFFECT_OPS = OP_S3M_F - OP_EFFECT_0 + 1;
constexpr unsigned effect_index(std::uint8_t op) { return static_cast<unsigned>(op - OP_EFFECT_0); }

// The handler of each effect opcode for the first tick of a row and for the later ones.
// `Context` is what a handler sees; the table maker fills the slots it has no handler for.
template <class Context>
using EffectTable = std::array<void (*)(Context&), EFFECT_OPS>;

// --- Pitch and voices (pitch.cpp) ------------------------------------------------------

// ProTracker's period of a note for a finetune nibble; 0 outside the stream's notes.
std::int32_t pt_period(int note, unsigned finetune);
// The first note whose period for the finetune is at most `period` (its pitch at or
// above), or STREAM_NOTE_LIMIT for none.
int pt_first_note_at(std::int32_t period, unsigned finetune);
// Scream Tracker 3's period in quarter units of a note for a sample's C-4 rate.
std::int32_t st3_period(int note, std::uint16_t rate);
// Start the channel's sample at `start`; the previous note fades out on the tail voice.
void voice_start(Player::State& s, Channel& ch, std::uint32_t start, std::uint32_t first_end);
// Set the voice's step and gain ramp from the channel's period, volume and pan, the
// gain scaled by `level` (the fade-out and the listener's channel volume).
void update_voice(Player::State& s, Channel& ch, double level);

// --- ProTracker rules (protracker.cpp) -------------------------------------------------

void pt_first_tick(Player::State& s);
void pt_other_tick(Player::State& s, unsigned tick);

// --- Scream Tracker 3 rules (screamtracker.cpp) ----------------------------------------

void st3_first_tick(Player::State& s);
void st3_other_tick(Player::State& s, unsigned tick);

}  // namespace ruzizi
