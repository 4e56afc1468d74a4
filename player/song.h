// The song walk: rows, ticks and their effects under ProTracker or Scream Tracker 3 rules.
#pragma once

#include "player/state.h"

namespace ruzizi {

// Fill the state for a module and configuration: samples, rules, channels, start.
// With guess_timing, a MOD's timing is guessed from the song (two walks without mixing).
[[nodiscard]] int engine_open(Player::State& state, const Module& module, const PlayerConfig& config,
                              bool guess_timing = true);
// Reset channels and position to row 0 of an order, at the given speed and tempo.
void engine_restart(Player::State& state, unsigned order, unsigned speed, unsigned tempo);
// Play one tick: read a row when one is due, run the effects, update the voices' pitch
// and gain. Returns the tick's length in output frames, or 0 once the song has ended.
std::uint64_t engine_tick(Player::State& state);

}  // namespace ruzizi
