// The byte source over a stream, memory or a caller's functions.
#include "loader/byte_source.h"

#include <limits>

namespace ruzizi {

namespace {
// Serves one interface of reads, seeks and tells from a stdio stream, a memory block or a caller's
// callbacks. In memory only at_ moves; the other two forms go through raw_read, raw_seek and
// raw_tell. Peeking leaves the underlying position ahead of the logical one, so calls that depend
// on the position settle first, while an absolute seek just drops the peeked bytes.
constexpr std::uint64_t LONG_REACH = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
}  // namespace

std::size_t ByteSource::raw_read(void* into, std::size_t n) {
    if (n == 0) return 0;
    if (file_ != nullptr) {
        auto* at = static_cast<std::uint8_t*>(into);
        std::size_t got = 0;
        while (got < n) {
            const std::size_t piece = n - got < STREAM_PIECE_BYTES ? n - got : STREAM_PIECE_BYTES;
            const std::size_t came = std::fread(at + got, 1, piece, file_);
            got += came;
            // A short piece means the end of the stream or an error, so the loop stops and the
            // caller sees the short count.
            if (came < piece) break;
        }
        return got;
    }
    return read_ != nullptr ? read_(user_, into, n) : 0;
}

bool ByteSource::raw_seek(std::uint64_t offset) {
    // std::fseek takes a long, so an offset beyond its range is refused here instead of being
    // changed by the cast.
    if (file_ != nullptr) return offset <= LONG_REACH && std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
    return seek_ != nullptr && seek_(user_, offset) == 0;
}

std::int64_t ByteSource::raw_tell() {
    if (file_ != nullptr) return std::ftell(file_);
    return tell_ != nullptr ? tell_(user_) : -1;
}

// What peek read and nobody took goes back, so the stream stands right after the last
// byte taken, where reads of their own would have left it.
void ByteSource::settle() {
    // With 10 of 4000 peeked bytes taken and the stream at offset 4000, the 3990 left over move it
    // back to offset 10.
    if (ahead_end_ > ahead_at_) {
        const std::int64_t at = raw_tell();
        if (at >= 0) (void)raw_seek(static_cast<std::uint64_t>(at) - (ahead_end_ - ahead_at_));
    }
    ahead_at_ = ahead_end_ = 0;
}

std::size_t ByteSource::read_up_to(void* into, std::size_t n) {
    if (in_memory_) {
        // A seek may have left at_ past the end, where the unsigned subtraction would wrap to a
        // huge count.
        const std::uint64_t left = at_ < size_ ? size_ - at_ : 0;
        const std::size_t got = n < left ? n : static_cast<std::size_t>(left);
        if (got != 0) std::memcpy(into, bytes_ + at_, got);
        at_ += got;
        return got;
    }
    settle();
    return raw_read(into, n);
}

bool ByteSource::seek(std::uint64_t offset) {
    if (in_memory_) {
        at_ = offset;
        return true;
    }
    ahead_at_ = ahead_end_ = 0;
    return raw_seek(offset);
}

bool ByteSource::skip(std::int64_t delta) {
    if (in_memory_) {
        if (delta < 0 && static_cast<std::uint64_t>(-delta) > at_) return false;
        // A negative delta wraps when cast, and the unsigned addition wraps back: at_ 10 and delta
        // -4 give 6.
        at_ += static_cast<std::uint64_t>(delta);
        return true;
    }
    settle();
    const std::int64_t at = raw_tell();
    if (at < 0 || (delta < 0 && -delta > at)) return false;
    return raw_seek(static_cast<std::uint64_t>(at + delta));
}

std::int64_t ByteSource::tell() {
    if (in_memory_) return static_cast<std::int64_t>(at_);
    settle();
    return raw_tell();
}

std::uint64_t ByteSource::size() {
    if (file_ == nullptr) return size_;
    if (size_known_) return known_size_;
    settle();
    // Unknown is stored first, so a failed measurement is remembered too and the stream is not
    // moved again on the next call.
    known_size_ = UINT64_MAX;
    const std::int64_t at = raw_tell();
    if (at >= 0) {
        const std::int64_t end = std::fseek(file_, 0, SEEK_END) == 0 ? std::ftell(file_) : -1;
        // The end counts only if the stream could also be put back where it stood.
        if (raw_seek(static_cast<std::uint64_t>(at)) && end >= 0) known_size_ = static_cast<std::uint64_t>(end);
    }
    size_known_ = true;
    return known_size_;
}

std::span<const std::uint8_t> ByteSource::peek_more(std::size_t) {
    if (in_memory_) {
        if (at_ >= size_) return {};
        return {bytes_ + at_, static_cast<std::size_t>(size_ - at_)};
    }
    // The bytes not yet taken slide to the front, overlapping or not, and the rest of the buffer
    // is filled whatever count was asked. Spans from an earlier peek are therefore no longer
    // valid.
    const std::size_t left = ahead_end_ - ahead_at_;
    std::memmove(ahead_, ahead_ + ahead_at_, left);
    ahead_at_ = 0;
    ahead_end_ = left + raw_read(ahead_ + left, sizeof ahead_ - left);
    return {ahead_ + ahead_at_, ahead_end_ - ahead_at_};
}

std::FILE* ByteSource::file() {
    if (file_ != nullptr) settle();
    return file_;
}

}  // namespace ruzizi
