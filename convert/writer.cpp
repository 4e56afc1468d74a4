// The ORB writer: a front-to-back image of the module, then the raw sample data.
#include "convert/writer.h"

#include <cstring>

#include "loader/bytes.h"
#include "loader/load_context.h"
#include "loader/reader_kit.h"
#include "track/track.h"

namespace ruzizi {

namespace {
// Serialises a module through OrbTarget, which gathers small pieces in a buffer for a stream or
// appends them directly to a vector. The order of the put calls is the file layout: nothing is
// patched afterwards, so a reader has to take the fields in the same sequence. write_module puts
// out everything up to the tracks, and copy_samples then adds the sample data to the same target.
// Stream errors are not returned here; they show as a written() total that falls short after the
// last flush.
constexpr std::size_t COPY_CHUNK = 8000;

// A null string has no text.
std::size_t text_length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }
}  // namespace

void OrbTarget::put_elsewhere(const void* bytes, std::size_t n) {
    if (n == 0) return;  // a null string has no text to point at
    if (bytes_ != nullptr) {
        const auto* from = static_cast<const std::uint8_t*>(bytes);
        bytes_->insert(bytes_->end(), from, from + n);
        written_ += n;
        return;
    }
    // The buffer is emptied first so that bytes keep their order. A piece larger than the whole
    // buffer, such as a full chunk from copy_bytes, then goes straight to the stream; a smaller
    // one starts the buffer afresh.
    if (n > BUFFER_BYTES - used_) {
        flush();
        if (n > BUFFER_BYTES) {
            written_ += std::fwrite(bytes, 1, n, stream_);
            return;
        }
    }
    std::memcpy(buffer_ + used_, bytes, n);
    used_ += n;
}

void OrbTarget::put_u16(std::uint16_t value) {
    std::uint8_t bytes[2];
    put_le16(bytes, value);
    put(bytes, 2);
}

void OrbTarget::flush() {
    if (used_ == 0) return;
    // Counts what fwrite accepted, not what was offered. The buffer is emptied either way, so
    // bytes the stream refused are not offered again.
    written_ += std::fwrite(buffer_, 1, used_, stream_);
    used_ = 0;
}

void write_string(OrbTarget& target, const char* text) {
    const std::size_t n = text_length(text);
    target.put_u16(static_cast<std::uint16_t>(n));
    target.put(text, n);
}

namespace {
void write_track_of(OrbTarget& target, const std::uint8_t* track, std::size_t n, const MessageSink& messages) {
    if (track == nullptr) {
        messages.put("NULL track\n");
        // A little-endian length of 1, then the single zero byte that ends a track.
        constexpr std::uint8_t terminator_alone[3] = {1, 0, 0};
        target.put(terminator_alone, sizeof terminator_alone);
        return;
    }
    target.put_u16(static_cast<std::uint16_t>(n));
    target.put(track, n);
}
}  // namespace

void write_track(OrbTarget& target, const std::uint8_t* track, const MessageSink& messages) {
    write_track_of(target, track, track == nullptr ? 0 : track_length(track), messages);
}

void write_module(OrbTarget& target, const Module& m, const MessageSink& messages,
                  std::span<const std::size_t> track_lengths) {
    target.put(ORB_MAGIC, sizeof ORB_MAGIC);
    std::uint8_t header[MODULE_HEADER_BYTES];
    header_persist(m, header);
    target.put(header, sizeof header);
    write_string(target, m.title);
    write_string(target, m.mod_type);
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        std::uint8_t persisted[SAMPLE_PERSIST_BYTES];
        sample_persist(m.samples[i], persisted);
        target.put(persisted, sizeof persisted);
        write_string(target, m.samples[i].name);
    }
    // One byte a pattern, holding its row count less one: 64 rows are stored as 63.
    target.put(m.pattern_rows, m.pattern_count);
    const std::size_t entries = std::size_t{m.pattern_count} * m.channel_count;
    for (std::size_t i = 0; i < entries; ++i) target.put_u16(m.pattern_tracks[i]);
    // The given lengths count only when there is one for each track; otherwise, as with the
    // default empty span, every track is measured here.
    const bool measured = track_lengths.size() == m.track_count;
    for (std::size_t i = 0; i < m.track_count; ++i) {
        const std::uint8_t* track = m.tracks[i];
        write_track_of(target, track, measured ? track_lengths[i] : track == nullptr ? 0 : track_length(track), messages);
    }
}

namespace {
[[nodiscard]] int copy_bytes(ByteSource& source, OrbTarget& target, std::uint64_t count) {
    std::uint8_t chunk_bytes[COPY_CHUNK];
    while (count != 0) {
        // 20000 bytes go as 8000, 8000 and 4000. If a later read fails, the earlier chunks have
        // already reached the target.
        const std::size_t chunk = count > COPY_CHUNK ? COPY_CHUNK : static_cast<std::size_t>(count);
        if (!source.read(chunk_bytes, chunk)) return 0;
        target.put(chunk_bytes, chunk);
        count -= chunk;
    }
    return 1;
}
}  // namespace

std::uint64_t sample_data_bytes(const SampleInfo& sample) {
    // Widened to 64 bits before the doubling, so a very long 16-bit sample does not wrap.
    return std::uint64_t{sample.length} * ((sample.flags & SAMPLE_16BIT) != 0 ? 2 : 1);
}

int copy_sample_data(ByteSource& source, OrbTarget& target, const SampleInfo& sample) {
    return copy_bytes(source, target, sample_data_bytes(sample));
}

int copy_samples(Module& m, ByteSource& source, OrbTarget& target) {
    // The lambda captures nothing; the target reaches it through the user pointer. It turns the 1
    // or 0 of copy_sample_data into handle 0 or error -1.
    const SampleSink copy{[](void* user, ByteSource& from, SampleInfo& sample) -> std::int16_t {
                              return copy_sample_data(from, *static_cast<OrbTarget*>(user), sample) ? 0 : -1;
                          },
                          nullptr, &target};
    return load_samples_from(&m, source, copy);
}

}  // namespace ruzizi
