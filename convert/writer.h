// The ORB writer: a front-to-back image of the module, then the raw sample data, to a
// stream or to memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "loader/byte_source.h"
#include "loader/messages.h"
#include "loader/module.h"

namespace ruzizi {

// Where the converter's bytes go: a stream or the end of a vector. An image is a few
// thousand small pieces, so for a stream they are gathered first and handed over in
// pieces below 4 KiB (see ByteSource::STREAM_PIECE_BYTES for why that size).
class OrbTarget {
public:
    explicit OrbTarget(std::FILE* stream) : stream_(stream) {}
    explicit OrbTarget(std::vector<std::uint8_t>& bytes) : bytes_(&bytes) {}
    ~OrbTarget() { flush(); }
    OrbTarget(const OrbTarget&) = delete;
    OrbTarget& operator=(const OrbTarget&) = delete;

    void put(const void* bytes, std::size_t n) {
        if (bytes_ == nullptr && n <= BUFFER_BYTES - used_) {
            if (n != 0) std::memcpy(buffer_ + used_, bytes, n);
            used_ += n;
            return;
        }
        put_elsewhere(bytes, n);
    }
    void put_u16(std::uint16_t value);
    // Hands what the buffer holds to the stream.
    void flush();
    // The bytes the stream or the vector took, once flushed.
    [[nodiscard]] std::uint64_t written() const { return written_; }

private:
    void put_elsewhere(const void* bytes, std::size_t n);

    static constexpr std::size_t BUFFER_BYTES = ByteSource::STREAM_PIECE_BYTES;
    std::FILE* stream_ = nullptr;
    std::vector<std::uint8_t>* bytes_ = nullptr;
    std::uint64_t written_ = 0;
    std::size_t used_ = 0;
    std::uint8_t buffer_[BUFFER_BYTES];
};

// A string as a 16-bit length and its text; null has no text.
void write_string(OrbTarget& target, const char* text);
// A track behind its length; a null track is reported ("NULL track") and written as
// the terminator alone.
void write_track(OrbTarget& target, const std::uint8_t* track, const MessageSink& messages);
// Magic, persistent header, strings, sample entries, pattern tables and tracks; where
// track_lengths has an entry for every track, they are its track_length (as
// optimize_tracks gives them) and the tracks are not measured again.
void write_module(OrbTarget& target, const Module& module, const MessageSink& messages,
                  std::span<const std::size_t> track_lengths = {});

// The bytes of a sample's data: a 16-bit sample has two a frame.
[[nodiscard]] std::uint64_t sample_data_bytes(const SampleInfo& sample);
// The sample's bytes from the source to the target: 1, or 0 as soon as a chunk of at
// most 8000 bytes cannot be read in full.
[[nodiscard]] int copy_sample_data(ByteSource& source, OrbTarget& target, const SampleInfo& sample);
// The module's sample data to the target: load_samples_from through copy_sample_data
// (the bytes, a handle of 0 for each sample copied, the error of a sample that ends
// early).
[[nodiscard]] int copy_samples(Module& module, ByteSource& source, OrbTarget& target);

}  // namespace ruzizi
