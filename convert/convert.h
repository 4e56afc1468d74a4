// The converter: command line, conversion run, ORB writer, track deduplication.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "loader/module.h"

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

// Saves the calling thread's console and writer target, installs the given ones, and
// puts the saved ones back when it goes out of scope.
class ConversionScope {
public:
    ConversionScope(std::FILE* console_stream, std::FILE* target);
    ~ConversionScope();
    ConversionScope(const ConversionScope&) = delete;
    ConversionScope& operator=(const ConversionScope&) = delete;

private:
    std::FILE* saved_console_;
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
// 0 when either is null; else 1 when both have the same length and bytes.
int tracks_equal(const std::uint8_t* a, const std::uint8_t* b);
// Replace every pattern_tracks entry equal to old_number by new_number.
void remap_track_index(Module* module, std::uint16_t old_number, std::uint16_t new_number);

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
