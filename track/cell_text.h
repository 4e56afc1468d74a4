// A pattern cell as text: the form orbdump prints in its grid, which the C interface
// gives players for their pattern views too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ruzizi/ruzizi.h>

namespace ruzizi {

// No reader puts more than three effects into one row (a 669 row 0: two speed
// effects and the volume); what a cell cannot hold goes to a line of its own.
inline constexpr std::size_t CELL_TEXT_EFFECT_SLOTS = 3;
// Note, instrument and the effect slots, one blank between them.
inline constexpr std::size_t CELL_TEXT_WIDTH = 3 + 1 + 3 + CELL_TEXT_EFFECT_SLOTS * (1 + 4);

[[gnu::format(printf, 2, 3)]] void appendf(std::string& text, const char* format, ...);

// The text of the cell of a pattern's channel in a row, CELL_TEXT_WIDTH characters for
// a cell read from its track; a missing track or one that ends early says so instead.
// What the cell holds beyond its slots (a second note, a fourth effect, an unknown
// opcode) goes to *extra in the order found.
std::string cell_text(const Module& module, unsigned pattern, unsigned row, unsigned channel,
                      std::vector<std::string>& extra);

}  // namespace ruzizi
