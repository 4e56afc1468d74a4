// Records read whole and the fields at constant offsets inside them, checked at
// compile time; little- and big-endian words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ruzizi {

// A record of N bytes, read whole before any of its fields is used.
template <std::size_t N>
using Record = std::span<const std::uint8_t, N>;

// The W bytes at offset At of a record: a name, a table, the order list.
template <std::size_t At, std::size_t W, class Byte, std::size_t N>
constexpr std::span<Byte, W> field(std::span<Byte, N> rec) {
    static_assert(At + W <= N, "field runs past the record");
    return rec.template subspan<At, W>();
}

template <std::size_t At, std::size_t N>
constexpr std::uint8_t u8(std::span<const std::uint8_t, N> rec) {
    static_assert(At + 1 <= N, "field runs past the record");
    return rec[At];
}

template <std::size_t At, std::size_t N>
constexpr std::uint16_t le16(std::span<const std::uint8_t, N> rec) {
    static_assert(At + 2 <= N, "field runs past the record");
    // Widen first: a byte promoted to int and shifted into the sign bit is undefined behaviour.
    return static_cast<std::uint16_t>(std::uint32_t{rec[At]} | std::uint32_t{rec[At + 1]} << 8);
}

template <std::size_t At, std::size_t N>
constexpr std::uint32_t le32(std::span<const std::uint8_t, N> rec) {
    static_assert(At + 4 <= N, "field runs past the record");
    return std::uint32_t{rec[At]} | std::uint32_t{rec[At + 1]} << 8 | std::uint32_t{rec[At + 2]} << 16 |
           std::uint32_t{rec[At + 3]} << 24;
}

template <std::size_t At, std::size_t N>
constexpr std::uint16_t be16(std::span<const std::uint8_t, N> rec) {
    static_assert(At + 2 <= N, "field runs past the record");
    return static_cast<std::uint16_t>(std::uint32_t{rec[At]} << 8 | std::uint32_t{rec[At + 1]});
}

// Run-time offsets, for tables inside a buffer whose size the caller has checked.
inline std::uint16_t le16_at(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8);
}
inline std::uint32_t le32_at(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace ruzizi
