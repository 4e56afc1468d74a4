// The song walk: rows, ticks and their effects under ProTracker or Scream Tracker 3 rules.
#pragma once

#include "player/state.h"

namespace ruzizi {

// Fill the state for a module and configuration: samples, rules, channels, start.
// With guess_timing, a MOD's timing is guessed from the song (two walks without mixing).
[[nodiscard]] int engine_open(Player::State& state, const Module& module, const PlayerConfig& config,
                              const FrameSource& source, bool guess_timing = true);
// Reset channels and position to a row of an order, at the given speed and tempo.
void engine_restart(Player::State& state, unsigned order, unsigned row, unsigned speed, unsigned tempo);
// The last row of the pattern an order names (63 for an order naming none).
unsigned engine_last_row(const Player::State& state, unsigned order);
// The row that playing on from a row of an order begins with: orders naming no pattern
// are passed over, to row 0 of the next that names one.
void engine_resolve(const Player::State& state, unsigned& order, unsigned& row);
// Play one tick: read a row when one is due, run the effects, update the voices' pitch
// and gain. Returns the tick's length in output frames, or 0 once the song has ended.
std::uint64_t engine_tick(Player::State& state);

}  // namespace ruzizi
