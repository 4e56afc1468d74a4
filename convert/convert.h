// The converter: command line, conversion run, ORB writer, track deduplication.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "convert/distinct_tracks.h"
#include "loader/module.h"
#include "track/parallel.h"

namespace ruzizi {

// --- Output file ----------------------------------------------------------------------

// Two paths or descriptors lead to one file when device and inode agree.
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The converter's target. A regular file (or a missing one) is written to a temporary
// file, mode 0600, in the folder that holds the file actually opened, and renamed onto
// it by commit() while the name still leads to that file, so a failed run leaves no
// partial file and never harms an existing one; the replacement keeps the file's mode,
// and its owner and group where the process may. Paths are opened by the kernel, so
// its permissions and protections apply; symbolic links are followed. A device, a
// pipe or a file no folder holds is written in place. An uncommitted temporary file
// removes itself, and the handlers of install_cleanup_handlers() remove every one in
// flight when a signal ends the process.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    [[nodiscard]] bool open(const char* target);
    // Write in place through a copy of the standard output descriptor.
    [[nodiscard]] bool open_standard_output();
    std::FILE* stream() const { return file_; }
    // Flush, close and move into place; false on any write, close or rename error.
    [[nodiscard]] bool commit();
    // Whether the target is a temporary file of its own, which nothing else writes.
    [[nodiscard]] bool writes_own_file() const { return temp_ >= 0 && file_ != nullptr; }
    // Gives up the target as after a failed write with errno `error`.
    void fail_with(int error);
    // After a failed open or commit: "ruzizi: PATH: reason", one line.
    void report(std::FILE* err, const char* path) const;

private:
    [[nodiscard]] bool fail(const char* reason);  // null: the text of errno
    [[nodiscard]] bool open_through_dangling_link(const char* target);
    // The temporary file in the folder of path, to be renamed onto path's name.
    [[nodiscard]] bool create_beside(const std::string& path, bool replaces);
    [[nodiscard]] bool create_temp();
    [[nodiscard]] bool settle_mode();
    [[nodiscard]] bool move_into_place();
    void discard();

    std::FILE* file_ = nullptr;
    int target_ = -1;  // the opened target, kept to know it by device and inode
    int folder_ = -1;  // the folder that holds it (or will hold a new file)
    int temp_ = -1;
    int slot_ = -1;    // the temporary file's entry in the list the signal handler reads
    char temp_name_[16] = {};
    std::string final_name_;
    struct stat target_stat_ {};
    struct stat placeholder_ {};
    bool replaces_ = false;
    bool created_placeholder_ = false;
    std::string reason_;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporary files in flight and then end
// the process as the signal would; SIGPIPE and SIGXFSZ are ignored, so a write that
// cannot be done fails like any other write. It also notes the umask, which new
// targets get their mode from, while the program has one thread and reading it by
// setting it races with nothing. For programs, once, before any output.
void install_cleanup_handlers();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file
// the process opens later takes its place (and receives what is meant for that
// stream); says whether standard output was closed. False when /dev/null cannot be
// opened. For programs, first thing in main.
[[nodiscard]] bool fill_closed_standard_streams(bool& stdout_was_closed);

// --- Writer ---------------------------------------------------------------------------

// The stream the calling thread's writer and sample hook write to, and the bytes
// written to it.
void set_target(std::FILE* stream);
std::uint64_t target_bytes();

// Saves the calling thread's console, sample hooks and writer target, installs the
// converter's (the given console, copy_sample_data and ignore_sample, the given
// target), and puts the saved ones back when it goes out of scope.
class ConversionScope {
public:
    ConversionScope(std::FILE* console_stream, std::FILE* target);
    ~ConversionScope();
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;

private:
    FrameScope frame_;
    std::FILE* saved_target_;
    std::uint64_t saved_written_;
};

void write_string(const char* text);
void write_track(const std::uint8_t* track);
// Magic, persistent header, strings, sample entries, pattern tables and tracks.
void write_module(const Module& module);
// The same, where track_lengths[i] is track_length(module.tracks[i]) for every track
// that is not null, as optimize_tracks gives them; lengths of another count are not used.
void write_module(const Module& module, std::span<const std::size_t> track_lengths);

// The bytes of the image before its tracks, and the writing of them: magic, header,
// strings, sample entries and pattern tables.
[[nodiscard]] std::uint64_t module_front_bytes(const Module& module);
void write_module_front(const Module& module);
// Moves the target on by `bytes` that were written to its file directly, after what
// the calling thread's writer wrote: 1, or 0 when the stream cannot move there.
[[nodiscard]] int skip_target_bytes(std::uint64_t bytes);

// The bytes as the next stretch, or as more of the last one where they follow it.
void add_stretch(std::vector<iovec>& stretches, const void* bytes, std::size_t n);
// The stretches up to the first `bytes` bytes, the stretch there cut in two where
// needed: how many stretches that is.
[[nodiscard]] std::size_t split_stretches(std::vector<iovec>& stretches, std::uint64_t bytes);
// The first stretch from `next` on that is not all written once `bytes` more bytes
// went out, the one written in part moved on past them.
[[nodiscard]] std::size_t pass_stretches(std::vector<iovec>& stretches, std::size_t next, std::size_t bytes);

// The bytes of a sample's data: a 16-bit sample has two a frame.
[[nodiscard]] std::uint64_t sample_data_bytes(const SampleInfo& sample);
// Sample-load hook: copy the sample's bytes from the stream to the target; 0, or -1
// when the data end early.
std::int16_t copy_sample_data(std::FILE* stream, SampleInfo* sample);
// Sample-unload hook: nothing to release, the data went straight to the target.
void ignore_sample(std::int16_t handle, SampleInfo* sample);
// Copy count bytes in chunks of at most 8000; 1, or 0 as soon as a chunk cannot be
// read in full.
[[nodiscard]] int copy_bytes(std::FILE* from, std::FILE* to, std::uint64_t count);
// The module's sample data to the target, with what load_samples through
// copy_sample_data gives (the bytes, the handles, the error of a sample that ends
// early); samples that follow one another in the source are copied together where
// all their bytes are there.
[[nodiscard]] int copy_samples(Module& module);

// --- Deduplication --------------------------------------------------------------------

// Keep the first copy of every distinct track, renumber in order of first appearance
// and point pattern_tracks at the survivors, with the progress and result lines on
// the console. Returns the new track_count, or 0 when
// the new table cannot be allocated (the module is then unchanged).
std::uint16_t optimize_tracks(Module* module);
// The same, and track_lengths then holds the length of every track kept (0 for a null
// one); it is left empty when the table cannot be allocated.
std::uint16_t optimize_tracks(Module* module, std::vector<std::size_t>& track_lengths);
// What optimize_tracks does for a module whose tracks went to the target as they were
// converted (each entry of its track table is null): renumber[k] is the new number of
// track k and `kept` the distinct ones; the table of the survivors keeps null entries.
// Returns `kept`, or 0 when the table cannot be allocated or renumber does not fit
// the module (which is then unchanged).
std::uint16_t optimize_streamed_tracks(Module* module, std::span<const std::uint16_t> renumber, std::uint16_t kept);
// 0 when either is null; else 1 when both have the same length and bytes.
int tracks_equal(const std::uint8_t* a, const std::uint8_t* b);
// Replace every pattern_tracks entry equal to old_number by new_number.
void remap_track_index(Module* module, std::uint16_t old_number, std::uint16_t new_number);

// --- Streamed image -------------------------------------------------------------------

// The tracks of a load converted on helper threads, written to the target's file while
// the helpers convert: each distinct one once, in order of first appearance, where
// the image will hold it once the front (magic, header, strings, sample entries,
// pattern tables) is written before it. Duplicates are found as optimize_tracks finds
// them. The writes go out on a thread of their own, so that looking for duplicates
// keeps up with the helpers. For a target file of its own, which nothing else writes
// meanwhile, and only as long as the writer has written nothing to it.
class ImageStream final : public TrackStream {
public:
    explicit ImageStream(int fd) : fd_(fd) {}
    ~ImageStream();

    [[nodiscard]] bool open(std::uint8_t* const* tracks, std::size_t count) override;
    void put(const std::uint8_t* track, std::size_t length, std::uint64_t hash) override;
    [[nodiscard]] std::size_t put_run_end() override;
    void close(bool whole) override;
    void expect_front_bytes(std::size_t bytes) override { front_extra_ += bytes; }

    // Whether the loaded module's tracks are the ones the stream wrote.
    [[nodiscard]] bool holds(const Module& module) const;
    // For a module it holds: deduplicates as optimize_tracks does (the console lines
    // included), writes the front through the writer and moves the target behind the
    // tracks. 1, or 0 with last_error when the table of the survivors cannot be had.
    // A failed write to the file is kept for write_error().
    [[nodiscard]] int write_image(Module& module);
    // The errno of a write to the file that failed and leaves it wrong, or 0.
    [[nodiscard]] int write_error() const { return error_; }

private:
    struct Kept {
        std::uint64_t at = 0;  // where its length stands, from where the tracks begin
        std::size_t length = 0;
        // Its bytes while they are at hand: where the helper left them until they are
        // written, or copied when a later track had to be compared with it; null once
        // they are only in the file.
        const std::uint8_t* bytes = nullptr;
    };

    [[nodiscard]] bool same_as_kept(Kept& kept, const std::uint8_t* track);
    // Tracks handed to the writing thread in one piece: to offset `at` of the file,
    // ending `end` bytes into the tracks.
    struct Batch {
        std::vector<iovec> stretches;
        std::uint64_t at = 0;
        std::uint64_t end = 0;
    };

    void hand_over(std::uint64_t bytes, bool last);
    void write_batch(Batch& batch);
    static void* run_writer(void* stream);
    void write_batches();
    void stop_writing();
    void settle();
    [[nodiscard]] bool writes_failed() const;
    [[nodiscard]] bool move_tracks(std::uint64_t to);

    int fd_;
    std::uint8_t* const* table_ = nullptr;
    std::uint64_t tables_freed_ = 0;
    std::size_t count_ = 0;
    bool whole_ = false;
    int error_ = 0;
    std::size_t front_extra_ = 0;
    std::uint64_t front_ = 0;     // where the tracks begin in the file
    std::uint64_t streamed_ = 0;  // the bytes of tracks handed over to be written
    std::vector<Kept> kept_;
    std::vector<std::uint16_t> renumber_;
    std::unique_ptr<DistinctTracks> seen_;
    // The tracks not yet written: the first of them kept, their bytes, and where they
    // lie; where each run put ends among the tracks, and the runs wholly written.
    std::size_t held_from_ = 0;
    std::uint64_t held_bytes_ = 0;
    std::vector<iovec> stretches_;
    std::vector<std::uint64_t> run_ends_;
    std::size_t runs_released_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> copies_;

    // The writing thread, and what it shares with the loading thread: the batches
    // waiting, a count that moves with every batch handed over and at the end, the
    // bytes of tracks written, and the errno of a write that failed (after which it
    // writes no more).
    pthread_t writer_{};
    bool writing_ = false;
    std::mutex batches_lock_;
    std::deque<Batch> batches_;
    std::atomic<std::uint32_t> signals_{0};
    std::atomic<bool> closing_{false};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<int> writer_error_{0};
};

// Moves `bytes` bytes of the file from offset `from` to offset `to`, the two ranges
// possibly overlapping, with positioned reads and writes: false with errno when one
// fails.
[[nodiscard]] bool move_file_bytes(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t bytes);

// --- Driver ---------------------------------------------------------------------------

// The conversion run on open streams: load, summary, deduplication, ORB image and
// sample data written to dst, messages to out. 1, or 0 with the error line printed;
// `written`, when given, receives the bytes written to dst. Write errors on dst are
// the caller's to detect. The calling thread's settings are as before afterwards.
[[nodiscard]] int convert_streams(std::FILE* src, std::FILE* dst, std::FILE* out, std::uint64_t* written = nullptr);

// --- Command line ---------------------------------------------------------------------

enum class Command { CONVERT, BATCH, HELP, VERSION, USAGE };

struct CommandLine {
    Command command = Command::USAGE;
    bool force = false;     // replace a target that holds a module
    bool untagged = false;  // accept untagged 15-sample MODs
    bool quiet = false;     // batch: failures and the last line only
    bool recursive = false; // batch: walk folders
    bool verbose = false;   // batch: list the files a walk skips
    unsigned jobs = 0;      // batch: conversions at once, 0 = the processors available
    const char* out_dir = nullptr;
    std::span<const char* const> operands;
};

// Options first, up to the first operand or "--"; USAGE for anything it cannot take.
[[nodiscard]] CommandLine parse_command_line(std::span<const char* const> args);
void print_help(std::FILE* out);

// The converter's first line, and the answer to every wrong use.
extern const char* const CONVERTER_BANNER;
extern const char* const CONVERTER_USAGE;

// Sizes of a conversion that succeeded, as its In/Out line gives them.
struct ConversionSizes {
    long in_bytes = 0;
    std::uint64_t out_bytes = 0;
};

// One file into one target, printing what the two-operand form prints after its
// banner to out, and the system's reason for a failed open, write or rename to err.
// A target that holds a module is refused unless force is set or it is the source
// itself. 0 on success, else 1.
int convert_file(const char* src_path, const char* dst_path, bool force, std::FILE* out, std::FILE* err,
                 ConversionSizes* sizes = nullptr);

// The batch form: every operand into the parsed output folder, one line each on out.
int run_batch(const CommandLine& line, std::FILE* out, std::FILE* err);

// Whether the process found standard output closed at start (set by main); a "-"
// target then fails rather than writing into what took its place.
void set_standard_output_closed(bool closed);

// Run the converter on the arguments after the program name, messages to out and the
// reasons of system errors to err (standard error when not given). Exit status: 255
// for wrong use, 1 for a failed run, 0 on success.
int run_converter(std::span<const char* const> args, std::FILE* out);
int run_converter(std::span<const char* const> args, std::FILE* out, std::FILE* err);

}  // namespace ruzizi
