// The ORB writer: a front-to-back image of the module, then the raw sample data.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "convert/convert.h"
#include "loader/bytes.h"
#include "loader/reader_kit.h"
#include "track/parallel.h"
#include "track/track.h"

namespace ruzizi {

namespace {
thread_local std::FILE* target = nullptr;
thread_local std::uint64_t written = 0;

constexpr std::size_t COPY_CHUNK = 8000;

// The pipe through which the kernel moves sample data from the source to the target
// (-1 while there is none); one a conversion scope, made when the first large sample
// comes.
struct CopyPipe {
    int read_end = -1;
    int write_end = -1;
    std::size_t capacity = 0;
};
thread_local CopyPipe copy_pipe;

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

namespace {
void close_copy_pipe() {
    if (copy_pipe.read_end >= 0) close(copy_pipe.read_end);
    if (copy_pipe.write_end >= 0) close(copy_pipe.write_end);
    copy_pipe = CopyPipe{};
}
}  // namespace

ConversionScope::ConversionScope(std::FILE* console_stream, std::FILE* to)
    : frame_(console_stream, copy_sample_data, ignore_sample), saved_target_(target), saved_written_(written) {
    set_target(to);
}

ConversionScope::~ConversionScope() {
    close_copy_pipe();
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

void add_stretch(std::vector<iovec>& stretches, const void* bytes, std::size_t n) {
    if (!stretches.empty()) {
        iovec& last = stretches.back();
        if (static_cast<const std::uint8_t*>(last.iov_base) + last.iov_len == bytes) {
            last.iov_len += n;
            return;
        }
    }
    stretches.push_back(iovec{const_cast<void*>(bytes), n});
}

std::size_t split_stretches(std::vector<iovec>& stretches, std::uint64_t bytes) {
    std::size_t k = 0;
    for (; k < stretches.size() && bytes >= stretches[k].iov_len; ++k) bytes -= stretches[k].iov_len;
    if (k < stretches.size() && bytes != 0) {
        iovec& cut = stretches[k];
        const iovec rest{static_cast<std::uint8_t*>(cut.iov_base) + bytes, cut.iov_len - bytes};
        cut.iov_len = static_cast<std::size_t>(bytes);
        stretches.insert(stretches.begin() + static_cast<std::ptrdiff_t>(++k), rest);
    }
    return k;
}

std::size_t pass_stretches(std::vector<iovec>& stretches, std::size_t next, std::size_t bytes) {
    while (bytes != 0) {
        iovec& first = stretches[next];
        if (bytes < first.iov_len) {
            first.iov_base = static_cast<std::uint8_t*>(first.iov_base) + bytes;
            first.iov_len -= bytes;
            break;
        }
        bytes -= first.iov_len;
        ++next;
    }
    return next;
}

namespace {
// The tracks of a large image, most of them built on helper threads, go to the file
// straight from where they lie: each stands behind its length there, and the tracks
// of a run lie one after another, so the image comes in long stretches, which one
// gathered write hands over without a copy through the image buffer and stdio.
// Images below this many track bytes gain nothing worth the set-up.
constexpr std::size_t GATHER_MIN_BYTES = 256 * 1024;
// Short stretches cost the kernel more each than the copies they save.
constexpr std::size_t GATHER_MIN_STRETCH = 512;

class TrackStretches {
public:
    explicit TrackStretches(std::size_t tracks) : lengths_(tracks) {}

    // Whether the track stood behind its length.
    bool add_track(const std::uint8_t* track, std::size_t length) {
        if (const std::uint8_t* whole = found_.find(track, length)) {
            add(whole, TRACK_LENGTH_BYTES + length);
            return true;
        }
        std::array<std::uint8_t, 2>& stored = lengths_[stored_++];
        put_le16(stored.data(), static_cast<std::uint16_t>(length));
        add(stored.data(), stored.size());
        add(track, length);
        return false;
    }
    void add(const void* bytes, std::size_t n) {
        bytes_ += n;
        add_stretch(stretches_, bytes, n);
    }
    [[nodiscard]] bool worth_gathering() const { return bytes_ >= GATHER_MIN_STRETCH * stretches_.size(); }
    std::vector<iovec>& stretches() { return stretches_; }

private:
    BuiltTrackLengths found_;
    std::vector<iovec> stretches_;
    // The lengths of tracks that stand nowhere behind theirs, one slot a track, so
    // the slots stay where the stretches point.
    std::vector<std::array<std::uint8_t, 2>> lengths_;
    std::size_t stored_ = 0;
    std::size_t bytes_ = 0;
};

// The gathered write stops at a multiple of this from the start of the file, and
// stdio writes the rest: it writes its buffer of 64 KiB whole, and the writes of the
// sample data that follow then stay whole pages, which the system takes much faster
// than writes that begin and end inside one.
constexpr std::uint64_t GATHER_ALIGN_BYTES = 64 * 1024;


// Writes the stretches to the target's descriptor, after what stdio holds of the
// image. What the descriptor does not take (a write that fails) goes the stdio way
// from the byte where it stopped, so a failing target reports what it reports there.
// The target's stream is written from its start: `written` is where its descriptor
// stands once stdio has handed over what it holds.
void write_stretches(std::vector<iovec>& stretches) {
    image->flush();
    const int fd = fileno(target);
    std::size_t next = 0, direct_end = 0;
    if (fd >= 0 && std::ferror(target) == 0 && std::fflush(target) == 0) {
        std::uint64_t total = 0;
        for (const iovec& s : stretches) total += s.iov_len;
        const std::uint64_t over = (written + total) % GATHER_ALIGN_BYTES;
        if (total > over) direct_end = split_stretches(stretches, total - over);
    }
    while (next < direct_end) {
        const std::size_t batch = std::min<std::size_t>(direct_end - next, IOV_MAX);
        const ssize_t n = writev(fd, stretches.data() + next, static_cast<int>(batch));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::uint64_t>(n);
        next = pass_stretches(stretches, next, static_cast<std::size_t>(n));
    }
    for (; next < stretches.size(); ++next) put_through(stretches[next].iov_base, stretches[next].iov_len);
}

// 1 when the tracks went out as stretches; 0, with nothing written or said, when
// they go the buffered way.
[[nodiscard]] int write_tracks_gathered(const Module& m, std::span<const std::size_t> track_lengths) {
    std::size_t total = 0;
    for (std::size_t n : track_lengths) total += n;
    if (total < GATHER_MIN_BYTES) return 0;
    TrackStretches image_tracks(m.track_count);
    for (std::size_t i = 0; i < m.track_count; ++i) {
        if (m.tracks[i] == nullptr) return 0;
        // Helpers built all of the tracks or none: without the first, the rest are not
        // looked for.
        if (!image_tracks.add_track(m.tracks[i], track_lengths[i]) && i == 0) return 0;
    }
    if (!image_tracks.worth_gathering()) return 0;
    write_stretches(image_tracks.stretches());
    return 1;
}

std::uint64_t string_bytes(const char* text) { return 2 + text_length(text); }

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
        if (write_tracks_gathered(m, track_lengths)) return;
        for (std::size_t i = 0; i < m.track_count; ++i) write_track_of(m.tracks[i], track_lengths[i]);
    } else {
        for (std::size_t i = 0; i < m.track_count; ++i) write_track(m.tracks[i]);
    }
}
}  // namespace

void write_module(const Module& m) { write_module(m, {}); }

std::uint64_t module_front_bytes(const Module& m) {
    std::uint64_t bytes = sizeof ORB_MAGIC + MODULE_HEADER_BYTES + string_bytes(m.title) + string_bytes(m.mod_type);
    for (std::size_t i = 0; i < m.sample_count && m.samples != nullptr; ++i) {
        bytes += sample_entry_bytes(text_length(m.samples[i].name));
    }
    return bytes + m.pattern_count + 2 * std::uint64_t{m.pattern_count} * m.channel_count;
}

void write_module_front(const Module& m) {
    ImageBuffer buffer;
    image = &buffer;
    write_front(m);
    buffer.flush();
    image = nullptr;
}

int skip_target_bytes(std::uint64_t bytes) {
    const std::uint64_t to = written + bytes;
    if (to > static_cast<std::uint64_t>(LONG_MAX) || std::fseek(target, static_cast<long>(to), SEEK_SET) != 0) return 0;
    written = to;
    return 1;
}

void write_module(const Module& m, std::span<const std::size_t> track_lengths) {
    ImageBuffer buffer;
    image = &buffer;
    write_image(m, track_lengths);
    buffer.flush();
    image = nullptr;
}


namespace {
#if defined(__linux__)
// Samples from this size on are moved by the kernel: below it the system calls of a
// move cost more than the copies through user space.
constexpr std::uint64_t KERNEL_COPY_MIN = 512 * 1024;
// The pipe is widened to this where the system allows it: with the default of 64 KiB
// the system calls of every 16 pages dominate.
constexpr int KERNEL_COPY_PIPE_BYTES = 1 << 20;

[[nodiscard]] bool ensure_copy_pipe() {
    if (copy_pipe.read_end >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    copy_pipe.read_end = ends[0];
    copy_pipe.write_end = ends[1];
    const int widened = fcntl(ends[1], F_SETPIPE_SZ, KERNEL_COPY_PIPE_BYTES);
    const int size = widened > 0 ? widened : fcntl(ends[1], F_GETPIPE_SZ);
    copy_pipe.capacity = size > 0 ? static_cast<std::size_t>(size) : 0;
    if (copy_pipe.capacity == 0) close_copy_pipe();
    return copy_pipe.capacity != 0;
}

// Moves count bytes from the source to the target inside the kernel, one copy
// instead of four through stdio (the target's page cache is the only one written),
// and returns how many it moved. Only where every byte is known to be there: a
// source that ends early takes the stdio path from its start, which keeps the whole
// chunks copied before the shortfall. Anything it cannot move (a write that failed,
// a source that shrank meanwhile) is left to the stdio path too, from the byte where
// the move stopped, so a failing target reports the same error as it does there. The
// source stream is left right after the bytes moved.
std::uint64_t kernel_copy(std::FILE* from, std::uint64_t count) {
    if (count < KERNEL_COPY_MIN || std::ferror(target) != 0) return 0;
    const int in = fileno(from), out = fileno(target);
    struct stat in_stat {}, out_stat {};
    if (in < 0 || out < 0 || fstat(in, &in_stat) != 0 || fstat(out, &out_stat) != 0) return 0;
    // Devices and sockets may take a move differently; stdio serves them.
    if (!S_ISREG(in_stat.st_mode) || !(S_ISREG(out_stat.st_mode) || S_ISFIFO(out_stat.st_mode))) return 0;
    const off_t start = ftello(from);
    if (start < 0 || start > in_stat.st_size || static_cast<std::uint64_t>(in_stat.st_size - start) < count) return 0;
    // What stdio holds of the image goes first.
    if (std::fflush(target) != 0 || !ensure_copy_pipe()) return 0;
    off_t at = start;
    std::uint64_t moved = 0;
    bool broken = false;
    while (moved < count && !broken) {
        const std::uint64_t want = count - moved < copy_pipe.capacity ? count - moved : copy_pipe.capacity;
        const ssize_t in_pipe = splice(in, &at, copy_pipe.write_end, nullptr, static_cast<std::size_t>(want), SPLICE_F_MOVE);
        if (in_pipe <= 0) break;
        for (auto left = static_cast<std::size_t>(in_pipe); left != 0;) {
            const ssize_t out_bytes = splice(copy_pipe.read_end, nullptr, out, nullptr, left, SPLICE_F_MOVE);
            if (out_bytes <= 0) {
                // What is left in the pipe never reached the target; a new pipe
                // starts empty.
                close_copy_pipe();
                broken = true;
                break;
            }
            left -= static_cast<std::size_t>(out_bytes);
            moved += static_cast<std::uint64_t>(out_bytes);
        }
    }
    written += moved;
    // The stream reads on from the first byte not moved; a regular file takes the seek.
    if (moved != 0) std::fseek(from, static_cast<long>(start) + static_cast<long>(moved), SEEK_SET);
    return moved;
}
#else
// Elsewhere the sample data go the stdio way.
std::uint64_t kernel_copy(std::FILE*, std::uint64_t) { return 0; }
#endif
}  // namespace

int copy_bytes(std::FILE* from, std::FILE* to, std::uint64_t count) {
    if (to == target && to != nullptr) count -= kernel_copy(from, count);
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
