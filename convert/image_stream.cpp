// The tracks of a threaded load go to the target's file while the helpers still
// convert, so their memory serves run after run and the file is written beside the
// conversion instead of after it: the loading thread finds the duplicates as each run
// comes, and a writing thread of the stream's own writes what it hands over.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "convert/convert.h"
#include "loader/reader_kit.h"
#include "readers/helper_reads.h"
#include "track/track.h"

namespace ruzizi {

namespace {
// The tracks go to the file in writes of at least this many bytes: every write costs
// the file system some microseconds beside the copy, and the runs of a module with
// short tracks hold a few kilobytes each.
constexpr std::uint64_t STREAM_WRITE_BYTES = 256 * 1024;
// Writes that begin and end at multiples of this from the start of the file take the
// system a fifth less time than others.
constexpr std::uint64_t STREAM_ALIGN_BYTES = 64 * 1024;
static_assert(STREAM_WRITE_BYTES > STREAM_ALIGN_BYTES);

// Whether the `bytes` bytes of the target file at offset `at` were read: false with
// errno (EIO where the file came up short).
[[nodiscard]] bool read_back(int fd, std::uint8_t* into, std::size_t bytes, std::uint64_t at) {
    errno = EIO;
    return read_whole_at(fd, into, bytes, static_cast<off_t>(at));
}

// Whether all `bytes` bytes were written at offset `at`: a write may take fewer. False
// with errno when one fails or takes nothing.
[[nodiscard]] bool write_all_at(int fd, const std::uint8_t* from, std::size_t bytes, std::uint64_t at) {
    while (bytes != 0) {
        const ssize_t n = pwrite(fd, from, bytes, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        from += n;
        bytes -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}
}  // namespace

bool ImageStream::open(std::uint8_t* const* tracks, std::size_t count) {
    const Module& m = module_template();
    if (tracks != m.tracks || count != m.track_count || count == 0) {
        front_extra_ = 0;
        return false;
    }
    stop_writing();
    // A load that tried another reader first may have written here already.
    error_ = 0;
    written_.store(0, std::memory_order_relaxed);
    writer_error_.store(0, std::memory_order_relaxed);
    if ((streamed_ != 0 || held_bytes_ != 0) && ftruncate(fd_, 0) != 0) error_ = errno;
    table_ = tracks;
    count_ = count;
    whole_ = false;
    front_ = module_front_bytes(m) + front_extra_;
    front_extra_ = 0;
    streamed_ = 0;
    kept_.clear();
    kept_.reserve(count);
    renumber_.clear();
    renumber_.reserve(count);
    // Made with the first track: emptying it takes longer than starting a helper, and
    // by then the helpers run.
    seen_.reset();
    held_from_ = 0;
    run_ends_.clear();
    runs_released_ = 0;
    held_bytes_ = 0;
    stretches_.clear();
    copies_.clear();
    return true;
}

bool ImageStream::same_as_kept(Kept& kept, const std::uint8_t* track) {
    if (kept.bytes == nullptr) {
        // Only in the file by now: read back once, and kept for the next comparison.
        std::unique_ptr<std::uint8_t[]> copy{new (std::nothrow) std::uint8_t[kept.length]};
        if (copy == nullptr || !read_back(fd_, copy.get(), kept.length, front_ + kept.at + TRACK_LENGTH_BYTES)) {
            // Without the bytes the two cannot be told apart; the image is then lost.
            if (error_ == 0) error_ = copy == nullptr ? ENOMEM : errno;
            return false;
        }
        kept.bytes = copy.get();
        copies_.push_back(std::move(copy));
    }
    return bytes_equal(kept.bytes, track, kept.length);
}

void ImageStream::put(const std::uint8_t* track, std::size_t length, std::uint64_t hash) {
    const auto number = static_cast<std::uint16_t>(kept_.size());
    if (seen_ == nullptr) seen_ = std::make_unique<DistinctTracks>(count_);
    const long equal = seen_->find_or_add(hash, number, [this, track, length](std::uint16_t d) {
        Kept& kept = kept_[d];
        return kept.length == length && same_as_kept(kept, track);
    });
    if (equal >= 0) {
        renumber_.push_back(static_cast<std::uint16_t>(equal));
        return;
    }
    renumber_.push_back(number);
    kept_.push_back(Kept{streamed_ + held_bytes_, length, track});
    // The track stands behind its length, and the tracks of a run mostly one after
    // another: they go out in stretches.
    held_bytes_ += TRACK_LENGTH_BYTES + length;
    add_stretch(stretches_, track - TRACK_LENGTH_BYTES, TRACK_LENGTH_BYTES + length);
}

// The first `bytes` bytes held go to be written, on the writing thread, which is
// started with the first batch; where it cannot be, they are written here. The last
// batch is written here too when it is the only one: the thread would begin to run
// only after longer than the write takes.
void ImageStream::hand_over(std::uint64_t bytes, bool last) {
    const std::size_t count = split_stretches(stretches_, bytes);
    Batch batch{std::vector<iovec>(stretches_.begin(), stretches_.begin() + static_cast<std::ptrdiff_t>(count)),
                front_ + streamed_, streamed_ + bytes};
    stretches_.erase(stretches_.begin(), stretches_.begin() + static_cast<std::ptrdiff_t>(count));
    streamed_ += bytes;
    held_bytes_ -= bytes;
    if (!writing_ && !last) writing_ = start_thread_elsewhere(writer_, run_writer, this);
    if (!writing_) {
        write_batch(batch);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(batches_lock_);
        batches_.push_back(std::move(batch));
    }
    signals_.fetch_add(1, std::memory_order_release);
    signals_.notify_one();
}

void ImageStream::write_batch(Batch& batch) {
    if (writer_error_.load(std::memory_order_relaxed) != 0) return;
    std::uint64_t at = batch.at;
    for (std::size_t next = 0; next < batch.stretches.size();) {
        const std::size_t part = std::min<std::size_t>(batch.stretches.size() - next, IOV_MAX);
        const ssize_t n = pwritev(fd_, batch.stretches.data() + next, static_cast<int>(part), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writer_error_.store(n == 0 ? EIO : errno, std::memory_order_relaxed);
            return;
        }
        at += static_cast<std::uint64_t>(n);
        next = pass_stretches(batch.stretches, next, static_cast<std::size_t>(n));
    }
    written_.store(batch.end, std::memory_order_release);
}

void* ImageStream::run_writer(void* stream) {
    static_cast<ImageStream*>(stream)->write_batches();
    return nullptr;
}

void ImageStream::write_batches() {
    for (;;) {
        // Loaded before the batches are taken: one handed over after this moves it.
        const std::uint32_t seen = signals_.load(std::memory_order_acquire);
        for (;;) {
            Batch batch;
            {
                const std::lock_guard<std::mutex> lock(batches_lock_);
                if (batches_.empty()) break;
                batch = std::move(batches_.front());
                batches_.pop_front();
            }
            write_batch(batch);
        }
        if (closing_.load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(batches_lock_);
            if (batches_.empty()) return;
            continue;
        }
        // The thread sleeps until the next batch: one that watched for it would take a
        // processor from the threads that make the batches.
        signals_.wait(seen, std::memory_order_acquire);
    }
}

void ImageStream::stop_writing() {
    if (!writing_) return;
    closing_.store(true, std::memory_order_release);
    signals_.fetch_add(1, std::memory_order_release);
    signals_.notify_one();
    pthread_join(writer_, nullptr);
    writing_ = false;
    closing_.store(false, std::memory_order_relaxed);
}

// The tracks and runs that lie wholly in what was written are let go: the tracks are
// only in the file now.
void ImageStream::settle() {
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    for (; held_from_ < kept_.size(); ++held_from_) {
        Kept& kept = kept_[held_from_];
        if (kept.at + TRACK_LENGTH_BYTES + kept.length > written) break;
        kept.bytes = nullptr;
    }
    for (; runs_released_ < run_ends_.size() && run_ends_[runs_released_] <= written; ++runs_released_) {}
}

bool ImageStream::writes_failed() const { return error_ != 0 || writer_error_.load(std::memory_order_relaxed) != 0; }

std::size_t ImageStream::put_run_end() {
    run_ends_.push_back(streamed_ + held_bytes_);
    settle();
    // After a failed write the image is lost, and the tracks stay where they lie, so
    // that the duplicates still count as the deduplication counts them. A write ends
    // where the file is at a multiple of STREAM_ALIGN_BYTES; the rest waits for the next.
    if (!writes_failed() && held_bytes_ >= STREAM_WRITE_BYTES) {
        const std::uint64_t end = front_ + streamed_ + held_bytes_;
        hand_over(end - end % STREAM_ALIGN_BYTES - (front_ + streamed_), false);
    }
    return runs_released_;
}

ImageStream::~ImageStream() { stop_writing(); }

void ImageStream::close(bool whole) {
    front_extra_ = 0;
    whole_ = whole && renumber_.size() == count_;
    if (whole_) {
        if (!writes_failed() && held_bytes_ != 0) hand_over(held_bytes_, true);
        stop_writing();
        settle();
        if (error_ == 0) error_ = writer_error_.load(std::memory_order_relaxed);
        tables_freed_ = track_tables_freed();
        return;
    }
    // The tracks are converted again, or the load fails: what failed to be written
    // does not matter, and the file is to hold nothing.
    stop_writing();
    error_ = 0;
    if ((streamed_ != 0 || held_bytes_ != 0) && ftruncate(fd_, 0) != 0) error_ = errno;
    streamed_ = 0;
    held_bytes_ = 0;
    stretches_.clear();
    kept_.clear();
    copies_.clear();
}

bool ImageStream::holds(const Module& m) const {
    return whole_ && m.tracks == table_ && m.track_count == count_ && track_tables_freed() == tables_freed_;
}

bool move_file_bytes(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t bytes) {
    constexpr std::size_t MOVE_BYTES = 64 * 1024;
    const std::unique_ptr<std::uint8_t[]> buffer{new (std::nothrow) std::uint8_t[MOVE_BYTES]};
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // From the start when the bytes move towards the front, from the end when they
    // move away, so no byte is overwritten before it is read.
    for (std::uint64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(MOVE_BYTES, bytes - done));
        const std::uint64_t offset = to < from ? done : bytes - done - n;
        if (!read_back(fd, buffer.get(), n, from + offset) || !write_all_at(fd, buffer.get(), n, to + offset)) {
            return false;
        }
        done += n;
    }
    return true;
}

// The tracks from where they were written to `to`; the file then ends behind them.
bool ImageStream::move_tracks(std::uint64_t to) {
    if (!move_file_bytes(fd_, front_, to, streamed_)) return false;
    return to > front_ || ftruncate(fd_, static_cast<off_t>(to + streamed_)) == 0;
}

int ImageStream::write_image(Module& m) {
    if (optimize_streamed_tracks(&m, renumber_, static_cast<std::uint16_t>(kept_.size())) == 0) {
        last_error = ERR_ALLOC;
        return 0;
    }
    // The front is known only now; where it differs from the room the stream left,
    // the tracks move before the front is written, which might cover them.
    const std::uint64_t front = module_front_bytes(m);
    if (error_ == 0 && front != front_ && !move_tracks(front)) error_ = errno;
    write_module_front(m);
    errno = 0;
    if (error_ == 0 && (target_bytes() != front || !skip_target_bytes(streamed_))) error_ = errno != 0 ? errno : EIO;
    return 1;
}

}  // namespace ruzizi
