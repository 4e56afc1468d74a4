// The converter's output file: written beside the target and moved into place, so a
// failed run leaves no partial file and never harms an existing one.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace ruzizi {

// Two paths or descriptors lead to one file when device and inode agree.
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A symbolic link whose target does not exist (yet): opening it for writing creates
// that target, a file that appears under another name.
[[nodiscard]] bool leads_nowhere(const char* path);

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
    // commit in its two steps: the data written and the file closed, then the file
    // moved into place (for a file written in place, nothing more).
    [[nodiscard]] bool finish();
    [[nodiscard]] bool place();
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
    bool finished_ = false;
    std::string reason_;
};

// Every signal whose default action ends the process and that comes from outside it
// (HUP, INT, QUIT, TERM, ALRM, USR1, USR2, VTALRM, PROF, XCPU and the real-time
// signals) removes the temporary files in flight and then ends the process as the
// signal would; the fault signals keep their default action. SIGPIPE and SIGXFSZ are
// ignored, so a write that
// cannot be done fails like any other write. It also notes the umask, which new
// targets get their mode from, while the program has one thread and reading it by
// setting it races with nothing. For programs, once, before any output.
void install_cleanup_handlers();

// Adds those signals to the set.
void add_cleanup_signals(sigset_t& set);
// A function the signal handler calls, after removing the temporary files and before
// the process ends, to say its last words; async-signal-safe calls only. Null: none.
void set_last_words(void (*say)());
// Blocks or unblocks those signals for the calling thread.
void block_cleanup_signals(bool blocked);
// All of text to the descriptor, on through interrupted and partial writes, up to the
// first write that fails. Async-signal-safe.
void write_whole(int fd, std::string_view text);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file
// the process opens later takes its place (and receives what is meant for that
// stream); says whether standard output was closed. False when /dev/null cannot be
// opened. For programs, first thing in main.
[[nodiscard]] bool fill_closed_standard_streams(bool& stdout_was_closed);

}  // namespace ruzizi
