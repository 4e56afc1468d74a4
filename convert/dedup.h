// Track deduplication: each distinct track is kept once, in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "loader/messages.h"
#include "loader/module.h"

namespace ruzizi {

// Keep the first copy of every distinct track, renumber in order of first appearance
// and point pattern_tracks at the survivors, with a progress line for every track and
// the result line among the messages. Returns the new track_count, or 0 when the new
// table cannot be allocated (the module is then unchanged). track_lengths then holds
// the length of every track kept (0 for a null one); it is left empty when the table
// cannot be allocated.
std::uint16_t optimize_tracks(Module* module, std::vector<std::size_t>& track_lengths, const MessageSink& messages);
std::uint16_t optimize_tracks(Module* module, const MessageSink& messages);
// 0 when either is null; else 1 when both have the same length and bytes.
int tracks_equal(const std::uint8_t* a, const std::uint8_t* b);
// Replace every pattern_tracks entry equal to old_number by new_number.
void remap_track_index(Module* module, std::uint16_t old_number, std::uint16_t new_number);

}  // namespace ruzizi
