// Records read whole and the fields at constant offsets inside them, checked at
// compile time; little- and big-endian words; whole-block stream reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Read exactly n bytes; false when fewer come (what did come is then not to be used).
// A request for 0 bytes reads nothing and succeeds.
[[nodiscard]] inline bool read_block(std::FILE* f, void* into, std::size_t n) {
    return std::fread(into, 1, n, f) == n;
}

// Read one byte; false at the end of the file. A load reads its stream on one thread
// only, and the lock stdio takes for every byte once the process has threads would
// cost more than the byte itself.
[[nodiscard]] inline bool read_byte(std::FILE* f, std::uint8_t& out) {
    int c = getc_unlocked(f);
    if (c == EOF) return false;
    out = static_cast<std::uint8_t>(c);
    return true;
}

// Reads a stream in blocks and hands out its bytes from memory, for data whose end
// only their contents tell (a run of events that ends at its last row). What was
// read ahead and not taken goes back with give_back(), so the stream then stands
// right after the last byte taken, where byte-wise reads would have left it.
class StreamCursor {
public:
    StreamCursor(std::FILE* f, std::span<std::uint8_t> buffer) : file_(f), buffer_(buffer) {}

    // The bytes not yet taken, at least n of them (n at most the buffer's size) unless
    // the stream ends first; fewer than n only then.
    [[nodiscard]] std::span<const std::uint8_t> peek(std::size_t n) {
        if (end_ - at_ < n) refill();
        return std::span<const std::uint8_t>{buffer_.data() + at_, end_ - at_};
    }
    void take(std::size_t n) { at_ += n; }
    void give_back() {
        if (end_ > at_) std::fseek(file_, -static_cast<long>(end_ - at_), SEEK_CUR);
        at_ = end_ = 0;
    }

private:
    void refill() {
        const std::size_t left = end_ - at_;
        std::memmove(buffer_.data(), buffer_.data() + at_, left);
        at_ = 0;
        end_ = left + std::fread(buffer_.data() + left, 1, buffer_.size() - left, file_);
    }

    std::FILE* file_;
    std::span<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

template <std::size_t N>
[[nodiscard]] inline bool read_record(std::FILE* f, std::uint8_t (&rec)[N]) {
    return read_block(f, rec, N);
}

}  // namespace ruzizi
