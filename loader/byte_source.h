// The one source the readers read through: a std::FILE*, bytes in memory, or a caller's
// read, seek and tell. Every form behaves as a stream on a regular file does: a seek
// past the end succeeds and the reads there come up short, a seek before the start
// fails, and a read takes what there is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace ruzizi {

class ByteSource {
public:
    using ReadFunction = std::size_t (*)(void* user, void* into, std::size_t bytes);
    using SeekFunction = int (*)(void* user, std::uint64_t offset);  // 0 when it got there
    using TellFunction = std::int64_t (*)(void* user);                // below 0 when unknown

    // A stream the caller keeps open; the source reads it through stdio, so a hook
    // that is handed the stream finds it where the source stands.
    explicit ByteSource(std::FILE* stream) : file_(stream) {}
    // Bytes the caller keeps alive while the source is used.
    ByteSource(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size), in_memory_(true) {}
    // A caller's functions; `size` is what they hold where the caller knows it.
    ByteSource(ReadFunction read_function, SeekFunction seek_function, TellFunction tell_function, void* user,
               std::uint64_t size = UINT64_MAX)
        : size_(size), read_(read_function), seek_(seek_function), tell_(tell_function), user_(user) {}
    // A stream is left right after the last byte taken.
    ~ByteSource() { settle(); }
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Up to n bytes; fewer only where the source ends.
    std::size_t read_up_to(void* into, std::size_t n);
    // Exactly n bytes; false when fewer came (what did come is then not to be used).
    [[nodiscard]] bool read(void* into, std::size_t n) { return read_up_to(into, n) == n; }
    template <std::size_t N>
    [[nodiscard]] bool read(std::uint8_t (&record)[N]) {
        return read(record, N);
    }
    [[nodiscard]] bool read_byte(std::uint8_t& out) {
        if (in_memory_) {
            if (at_ >= size_) return false;
            out = bytes_[at_++];
            return true;
        }
        return read(&out, 1);
    }

    // To an absolute offset; false when the source cannot go there.
    [[nodiscard]] bool seek(std::uint64_t offset);
    // By `delta` bytes from where it stands.
    [[nodiscard]] bool skip(std::int64_t delta);
    [[nodiscard]] bool rewind() { return seek(0); }
    // Where it stands, or -1 when that is not known.
    [[nodiscard]] std::int64_t tell();
    // The bytes it holds, or UINT64_MAX when that is not known (a pipe, a caller's
    // functions of no size given).
    [[nodiscard]] std::uint64_t size();

    // The bytes not yet taken, at least n of them (n at most the look-ahead's size)
    // unless the source ends first; fewer than n only then. For data whose end only
    // their contents tell: what was looked at and not taken goes back before any other
    // call reads on.
    [[nodiscard]] std::span<const std::uint8_t> peek(std::size_t n) {
        // Bytes in memory never go through the look-ahead, which stays empty for them.
        if (ahead_end_ - ahead_at_ >= n) return {ahead_ + ahead_at_, ahead_end_ - ahead_at_};
        return peek_more(n);
    }
    // What was looked at and not taken goes back now.
    void settle();
    void take(std::size_t n) {
        if (ahead_end_ != 0) {
            ahead_at_ += n;
        } else {
            at_ += n;
        }
    }

    // The stream under the source where it is one, standing where the source does.
    [[nodiscard]] std::FILE* file();

    static constexpr std::size_t LOOK_AHEAD_BYTES = 4000;
    // A stream is read in pieces of at most this many bytes. stdio copies every read
    // out of its own buffer; below 4 KiB glibc copies with vector moves, from there on
    // with a string instruction that instruction counts (the process benchmark's
    // yardstick) take a byte at a time.
    static constexpr std::size_t STREAM_PIECE_BYTES = 4000;

private:
    std::size_t raw_read(void* into, std::size_t n);
    [[nodiscard]] std::span<const std::uint8_t> peek_more(std::size_t n);
    [[nodiscard]] bool raw_seek(std::uint64_t offset);
    [[nodiscard]] std::int64_t raw_tell();

    std::FILE* file_ = nullptr;
    const std::uint8_t* bytes_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t at_ = 0;  // in memory: where the source stands, perhaps past the end
    bool in_memory_ = false;
    ReadFunction read_ = nullptr;
    SeekFunction seek_ = nullptr;
    TellFunction tell_ = nullptr;
    void* user_ = nullptr;
    bool size_known_ = false;
    std::uint64_t known_size_ = 0;
    // Bytes read ahead for peek: [ahead_at_, ahead_end_) are not yet taken.
    std::size_t ahead_at_ = 0;
    std::size_t ahead_end_ = 0;
    std::uint8_t ahead_[LOOK_AHEAD_BYTES];
};

}  // namespace ruzizi
