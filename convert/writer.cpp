// The ORB writer: a front-to-back image of the module, then the raw sample data.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "convert/convert.h"
#include "loader/bytes.h"
#include "loader/reader_kit.h"
#include "track/track.h"

namespace ruzizi {

namespace {
thread_local std::FILE* target = nullptr;
thread_local std::uint64_t written = 0;

constexpr std::size_t COPY_CHUNK = 8000;

void put_through(const void* bytes, std::size_t n) {
    if (n == 0) return;  // a null string has no text to point at
    written += std::fwrite(bytes, 1, n, target);
}

// The module image is gathered here and goes to the stream in chunks: each call into
// stdio costs some hundred instructions, and an image holds a few thousand small
// pieces (two for every track, one for every pattern entry). A chunk stays below the
// size from which glibc copies with `rep movsb` (4 KiB here), which instruction
// counts such as callgrind's take a byte at a time.
class ImageBuffer {
public:
    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;

    void add(const void* bytes, std::size_t n) {
        if (n > IMAGE_CHUNK - used_) {
            flush();
            if (n > IMAGE_CHUNK) {
                put_through(bytes, n);
                return;
            }
        }
        if (n != 0) std::memcpy(bytes_ + used_, bytes, n);
        used_ += n;
    }

    void flush() {
        put_through(bytes_, used_);
        used_ = 0;
    }

private:
    static constexpr std::size_t IMAGE_CHUNK = 4000;
    std::uint8_t bytes_[IMAGE_CHUNK];
    std::size_t used_ = 0;
};

// The buffer of the image being written, or null outside write_module.
thread_local ImageBuffer* image = nullptr;

void put(const void* bytes, std::size_t n) {
    if (image != nullptr) {
        image->add(bytes, n);
    } else {
        put_through(bytes, n);
    }
}

void put_u16(std::uint16_t value) {
    std::uint8_t bytes[2];
    put_le16(bytes, value);
    put(bytes, 2);
}
}  // namespace

void set_target(std::FILE* stream) {
    target = stream;
    written = 0;
}

std::uint64_t target_bytes() { return written; }

ConversionScope::ConversionScope(std::FILE* console_stream, std::FILE* to)
    : saved_console_(console()), saved_target_(target), saved_written_(written) {
    set_console(console_stream);
    set_target(to);
}

ConversionScope::~ConversionScope() {
    set_console(saved_console_);
    target = saved_target_;
    written = saved_written_;
}

namespace {
// A null string has no text.
std::size_t text_length(const char* text) { return text == nullptr ? 0 : std::strlen(text); }
}  // namespace

void write_string(const char* text) {
    const std::size_t n = text_length(text);
    put_u16(static_cast<std::uint16_t>(n));
    put(text, n);
}

namespace {
// A track of n bytes behind its length; a null track is reported and written as the
// terminator alone.
void write_track_of(const std::uint8_t* track, std::size_t n) {
    if (track == nullptr) {
        std::fputs("NULL track\n", console());
        constexpr std::uint8_t terminator_alone[3] = {1, 0, 0};
        put(terminator_alone, sizeof terminator_alone);
        return;
    }
    put_u16(static_cast<std::uint16_t>(n));
    put(track, n);
}
}  // namespace

void write_track(const std::uint8_t* track) { write_track_of(track, track == nullptr ? 0 : track_length(track)); }

namespace {
void write_front(const Module& m) {
    put(ORB_MAGIC, sizeof ORB_MAGIC);
    std::uint8_t header[MODULE_HEADER_BYTES];
    header_persist(m, header);
    put(header, sizeof header);
    write_string(m.title);
    write_string(m.mod_type);
    for (std::size_t i = 0; i < m.sample_count; ++i) {
        std::uint8_t persisted[SAMPLE_PERSIST_BYTES];
        sample_persist(m.samples[i], persisted);
        put(persisted, sizeof persisted);
        write_string(m.samples[i].name);
    }
    put(m.pattern_rows, m.pattern_count);
    const std::size_t entries = std::size_t{m.pattern_count} * m.channel_count;
    for (std::size_t i = 0; i < entries; ++i) put_u16(m.pattern_tracks[i]);
}

void write_image(const Module& m, std::span<const std::size_t> track_lengths) {
    write_front(m);
    if (track_lengths.size() == m.track_count) {
        for (std::size_t i = 0; i < m.track_count; ++i) write_track_of(m.tracks[i], track_lengths[i]);
    } else {
        for (std::size_t i = 0; i < m.track_count; ++i) write_track(m.tracks[i]);
    }
}
}  // namespace

void write_module(const Module& m) { write_module(m, {}); }

void write_module(const Module& m, std::span<const std::size_t> track_lengths) {
    ImageBuffer buffer;
    image = &buffer;
    write_image(m, track_lengths);
    buffer.flush();
    image = nullptr;
}


int copy_bytes(std::FILE* from, std::FILE* to, std::uint64_t count) {
    std::uint8_t copy_buffer[COPY_CHUNK];
    while (count != 0) {
        std::size_t chunk = count > COPY_CHUNK ? COPY_CHUNK : static_cast<std::size_t>(count);
        if (std::fread(copy_buffer, 1, chunk, from) != chunk) return 0;
        if (to == target) {
            put(copy_buffer, chunk);
        } else {
            std::fwrite(copy_buffer, 1, chunk, to);
        }
        count -= chunk;
    }
    return 1;
}

std::uint64_t sample_data_bytes(const SampleInfo& sample) {
    return std::uint64_t{sample.length} * ((sample.flags & SAMPLE_16BIT) != 0 ? 2 : 1);
}

std::int16_t copy_sample_data(std::FILE* stream, SampleInfo* sample) {
    return copy_bytes(stream, target, sample_data_bytes(*sample)) ? 0 : -1;
}

void ignore_sample(std::int16_t, SampleInfo*) {}

namespace {
// Samples first to last - 1 (those of no length skipped) as one copy: each begins
// where the one before ends, as its seek_pos says or, with a seek_pos of 0, as it is
// read from where the stream stands.
struct SampleRun {
    std::size_t first = 0;
    std::size_t last = 0;
    std::uint64_t bytes = 0;
};

// The longest run from sample i on, which begins at `start` in the source.
SampleRun sample_run(const Module& m, std::size_t i, std::uint64_t start) {
    SampleRun run{i, i + 1, sample_data_bytes(m.samples[i])};
    for (; run.last < m.sample_count; ++run.last) {
        const SampleInfo& next = m.samples[run.last];
        if (next.length == 0) continue;
        if (next.seek_pos != 0 && next.seek_pos != start + run.bytes) break;
        run.bytes += sample_data_bytes(next);
    }
    return run;
}
}  // namespace

int copy_samples(Module& m) {
    // Copies of samples one by one cost a move of the kernel, or two copies through
    // stdio, for each; one copy of many moves them together where the source holds
    // every byte, so no sample of the run can end early.
    struct stat source_stat {};
    const bool sized = fstat(fileno(m.source), &source_stat) == 0 && S_ISREG(source_stat.st_mode);
    for (std::size_t i = 0; i < m.sample_count;) {
        if (m.samples[i].length == 0) {
            ++i;
            continue;
        }
        const SampleInfo& first = m.samples[i];
        const off_t here = first.seek_pos != 0 ? static_cast<off_t>(first.seek_pos) : ftello(m.source);
        const auto start = static_cast<std::uint64_t>(here);
        SampleRun run = sample_run(m, i, start);
        // Elsewhere the sample goes alone, as load_samples takes it.
        if (!sized || here < 0 || start + run.bytes > static_cast<std::uint64_t>(source_stat.st_size)) {
            run = SampleRun{i, i + 1, sample_data_bytes(first)};
        }
        const bool placed = first.seek_pos == 0 || std::fseek(m.source, here, SEEK_SET) == 0;
        if (!placed || !copy_bytes(m.source, target, run.bytes)) return fail(ERR_SAMPLE);
        // The handle copy_sample_data gives.
        for (std::size_t k = run.first; k < run.last; ++k) {
            if (m.samples[k].length != 0) m.samples[k].handle = 0;
        }
        i = run.last;
    }
    return 1;
}

}  // namespace ruzizi
