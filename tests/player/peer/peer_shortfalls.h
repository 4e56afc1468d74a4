// The modules that fall short of the peer comparison's timing or sound check, each with
// its cause. Two causes are allowed: the ORB does not carry what the module's subject
// needs, shown from the source's bytes; or the peer plays otherwise than the tracker, shown
// by a player test that pins the tracker's behaviour tick by tick. Any other shortfall is
// a fault of the player. peer_corpus requires every module here to fall short and every
// module that falls short to be here, so the table cannot go stale.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ruzizi {

enum class ShortfallCause : std::uint8_t {
    ORB_LACKS,      // the ORB does not carry the data the module's subject needs
    PEER_DEVIATES,  // libopenmpt plays otherwise than the tracker
    // Neither of the two shown: the peer reads the source otherwise than the ORB keeps it,
    // and which of the two the tracker plays is not established. Printed as an open
    // question, with its evidence, until it is settled one way or the other.
    OPEN_QUESTION,
};

struct Shortfall {
    const char* module;  // file name in the corpus
    ShortfallCause cause;
    // ORB_LACKS: the command or flag and where the source holds it.
    // PEER_DEVIATES: what the peer does instead of what the tracker does.
    // OPEN_QUESTION: what the peer and the ORB do, and what is not known.
    const char* what;
    // Whether the source's bytes hold what `what` names; required for ORB_LACKS.
    bool (*source_holds)(const std::vector<std::uint8_t>& bytes);
    // PEER_DEVIATES: "Suite.Name" of the player test that pins the tracker's behaviour.
    const char* player_test;
};

std::span<const Shortfall> peer_shortfalls();

// The row of `module`, or null.
const Shortfall* peer_shortfall_of(const std::string& module);

// What is wrong with a row, judged from its source's bytes and the text of the player's
// tests; empty when the row holds.
std::string peer_shortfall_complaint(const Shortfall& row, const std::vector<std::uint8_t>& source,
                                     const std::string& player_tests_text);

}  // namespace ruzizi
