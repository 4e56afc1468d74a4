#include "tests/player/peer/peer_exceptions.h"

#include "loader/bytes.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

namespace ruzizi {
namespace {

using FileBytes = std::vector<std::uint8_t>;

constexpr std::size_t S3M_HEADER_BYTES = 0x60;
constexpr std::size_t S3M_ORDER_COUNT_AT = 0x20;
constexpr std::size_t S3M_INSTRUMENT_COUNT_AT = 0x22;
constexpr std::size_t S3M_PATTERN_COUNT_AT = 0x24;
constexpr std::size_t S3M_ROWS = 64;
constexpr std::uint8_t S3M_ORDER_END = 255;
constexpr std::uint8_t S3M_COMMAND_S = 19;
constexpr std::uint8_t S3M_COMMAND_T = 20;
// Compared with the raw info byte: T20 (32) is reported, T21 (33) is not.
constexpr unsigned S3M_SLOWEST_TEMPO_KEPT = 33;

constexpr std::size_t M669_SAMPLE_COUNT_AT = 0x6E;
constexpr std::size_t M669_PATTERN_COUNT_AT = 0x6F;
constexpr std::size_t M669_ORDERS_AT = 0x71;
constexpr std::size_t M669_TEMPOS_AT = 0xF1;
constexpr std::size_t M669_LIST_ENTRIES = 128;
constexpr std::size_t M669_SAMPLES_AT = 0x1F1;
constexpr std::size_t M669_SAMPLE_BYTES = 25;
constexpr std::size_t M669_PATTERN_BYTES = 64 * 8 * 3;
constexpr std::uint8_t M669_ORDER_END = 0xFF;
constexpr unsigned M669_ORB_SPEED = 3;      // what every converted pattern sets
constexpr unsigned M669_TEMPO_COMMAND = 5;  // effect byte's high nibble
constexpr unsigned M669_NO_EFFECT = 0xFF;

// A field not wholly inside the file reads as 0 instead of running past the end.
unsigned at16(const FileBytes& b, std::size_t at) { return at + 1 < b.size() ? unsigned{le16_at(b.data() + at)} : 0u; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Patterns that the order list before its end marker names.
std::set<unsigned> played_patterns(const FileBytes& b, std::size_t at, std::size_t count, unsigned end, unsigned below) {
    // The set yields each pattern once and in ascending order, so the scanners report the
    // lowest-numbered match, not the first one heard. Orders 2, 0, 2, 255, 1 with end 255 and
    // below 3 give 0 and 2.
    std::set<unsigned> played;
    for (std::size_t i = 0; i < count && at + i < b.size() && b[at + i] != end; ++i)
        if (b[at + i] < below) played.insert(b[at + i]);
    return played;
}

std::string s3m_exception(const FileBytes& b) {
    std::string why;
    peer_s3m_find_command(b, [&](const PeerS3mCommand& c) {
        const std::string where = " in pattern " + std::to_string(c.pattern) + " row " + std::to_string(c.row);
        if (c.command == S3M_COMMAND_S && (c.info >> 4) == 0xB && (c.info & 0x0F) != 0) why = "S3M: SBx pattern loop" + where;
        if (c.command == S3M_COMMAND_S && (c.info >> 4) == 0xE && (c.info & 0x0F) != 0) why = "S3M: SEx row delay" + where;
        if (c.command == S3M_COMMAND_T && c.info < S3M_SLOWEST_TEMPO_KEPT) why = "S3M: T at or below 32" + where;
        return !why.empty();
    });
    return why;
}

std::string m669_exception(const FileBytes& b) {
    if (b.size() < M669_SAMPLES_AT) return {};
    const std::size_t samples = b[M669_SAMPLE_COUNT_AT];
    // With 2 samples the patterns start at 497 + 50 = 547, and pattern 1 at 547 + 1536 = 2083.
    const std::size_t patterns_at = M669_SAMPLES_AT + samples * M669_SAMPLE_BYTES;
    for (const unsigned p : played_patterns(b, M669_ORDERS_AT, M669_LIST_ENTRIES, M669_ORDER_END, b[M669_PATTERN_COUNT_AT])) {
        if (b[M669_TEMPOS_AT + p] != M669_ORB_SPEED)
            return "669: pattern " + std::to_string(p) + " plays at speed " + std::to_string(b[M669_TEMPOS_AT + p]);
        const std::size_t at = patterns_at + p * M669_PATTERN_BYTES;
        for (std::size_t cell = 0; cell < M669_PATTERN_BYTES / 3 && at + 3 * cell + 2 < b.size(); ++cell) {
            const unsigned effect = b[at + 3 * cell + 2];
            // Cells run across the 8 channels first, so cell 20 lies in row 2. An effect byte of
            // 0x53 has the high nibble 5 and is reported.
            if (effect != M669_NO_EFFECT && (effect >> 4) == M669_TEMPO_COMMAND)
                return "669: tempo command in pattern " + std::to_string(p) + " row " + std::to_string(cell / 8);
        }
    }
    return {};
}

}  // namespace

bool peer_s3m_find_command(const std::vector<std::uint8_t>& b, const std::function<bool(const PeerS3mCommand&)>& visit) {
    if (b.size() < S3M_HEADER_BYTES) return false;
    const unsigned orders = at16(b, S3M_ORDER_COUNT_AT);
    const unsigned instruments = at16(b, S3M_INSTRUMENT_COUNT_AT);
    const unsigned patterns = at16(b, S3M_PATTERN_COUNT_AT);
    const std::size_t pointers = S3M_HEADER_BYTES + orders + 2u * instruments;
    for (const unsigned p : played_patterns(b, S3M_HEADER_BYTES, orders, S3M_ORDER_END, patterns)) {
        std::size_t at = std::size_t{at16(b, pointers + 2u * p)} * 16 + 2;  // past the packed length
        for (unsigned row = 0; row < S3M_ROWS && at < b.size(); ++row) {
            while (at < b.size() && b[at] != 0) {
                const unsigned what = b[at++];
                if (what & 0x20) at += 2;
                if (what & 0x40) at += 1;
                if ((what & 0x80) == 0) continue;
                if (at + 1 >= b.size()) return false;
                if (visit({p, row, b[at], b[at + 1]})) return true;
                at += 2;
            }
            ++at;  // the end of the row
        }
    }
    return false;
}

std::string peer_timing_exception(const std::vector<std::uint8_t>& bytes, const std::string& extension) {
    const std::string ext = lower(extension);
    if (ext == ".s3m") return s3m_exception(bytes);
    if (ext == ".669") return m669_exception(bytes);
    return {};
}

std::string peer_timing_exception(const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    const FileBytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return peer_timing_exception(bytes, source.extension().string());
}

}  // namespace ruzizi
