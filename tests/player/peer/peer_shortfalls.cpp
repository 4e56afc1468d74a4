#include "tests/player/peer/peer_shortfalls.h"

#include <algorithm>
#include <iterator>

namespace ruzizi {
namespace {

using FileBytes = std::vector<std::uint8_t>;

constexpr Shortfall shortfalls[] = {
    {"", ShortfallCause::ORB_LACKS, "", nullptr, nullptr},
};

}  // namespace

std::span<const Shortfall> peer_shortfalls() { return shortfalls; }

const Shortfall* peer_shortfall_of(const std::string& module) {
    for (const Shortfall& row : shortfalls)
        if (module == row.module) return &row;
    return nullptr;
}

std::string peer_shortfall_complaint(const Shortfall& row, const std::vector<std::uint8_t>& source,
                                     const std::string& player_tests_text) {
    if (row.cause == ShortfallCause::ORB_LACKS && row.source_holds == nullptr) return "no check of the source's bytes";
    if (row.source_holds != nullptr && !row.source_holds(source)) return std::string("its source does not hold ") + row.what;
    if (row.cause == ShortfallCause::PEER_DEVIATES) {
        const std::string name = row.player_test == nullptr ? "" : row.player_test;
        const std::size_t dot = name.find('.');
        if (dot == std::string::npos) return "no player test named";
        const std::string declared = "TEST(" + name.substr(0, dot) + ", " + name.substr(dot + 1) + ")";
        if (player_tests_text.find(declared) == std::string::npos) return "no player test " + name;
    }
    return {};
}

}  // namespace ruzizi
