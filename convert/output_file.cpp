// Writing the converter's target without ever leaving a partial or damaged file.
//
// Every path goes through open(2), so the kernel applies its own rules to it: its
// permissions, symbolic-link protection in sticky folders, its limit on chains of
// links, read-only mounts. What was opened is then known by its descriptor, and the
// temporary file is made in the folder that holds that very file and renamed onto it
// only while the name still leads to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "convert/output_file.h"

namespace ruzizi {

void add_cleanup_signals(sigset_t& set) {
    // Every signal sent from outside whose default action ends the process; the faults
    // (SEGV, BUS, FPE, ILL, ABRT) keep theirs, since a process in that state should
    // touch nothing more, and PIPE and XFSZ are ignored instead.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU}) {
        sigaddset(&set, s);
    }
    // The real-time signals, where the system has them (they are optional in POSIX).
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
#endif
}

namespace {
// --- Temporary files in flight, for the signal handler --------------------------------
//
// A handler may only call async-signal-safe functions, so it cannot take a lock or
// look at a std::string. Each temporary file claims a slot of fixed size here; the
// handler unlinks every name whose slot is in use.
constexpr std::size_t TEMP_SLOTS = 256;  // at least the most conversions a batch runs at once
constexpr std::size_t TEMP_NAME_BYTES = 16;
enum SlotState : int { SLOT_FREE, SLOT_FILLING, SLOT_LIVE };
struct TempSlot {
    std::atomic<int> state{SLOT_FREE};
    int folder = -1;
    char name[TEMP_NAME_BYTES] = {};
};
TempSlot temp_slots[TEMP_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots' states");

int claim_slot() {
    for (std::size_t i = 0; i < TEMP_SLOTS; ++i) {
        int expected = SLOT_FREE;
        if (temp_slots[i].state.compare_exchange_strong(expected, SLOT_FILLING)) return static_cast<int>(i);
    }
    return -1;
}

void publish_slot(int slot, int folder, const char* name) {
    TempSlot& s = temp_slots[slot];
    s.folder = folder;
    std::memcpy(s.name, name, TEMP_NAME_BYTES);
    s.state.store(SLOT_LIVE, std::memory_order_release);
}

void release_slot(int slot) {
    if (slot >= 0) temp_slots[slot].state.store(SLOT_FREE, std::memory_order_release);
}

// Set by the handler before it looks at the slots: no temporary file is created after it.
std::atomic<bool> dying{false};
// Threads between deciding to create a temporary file and publishing its name. A file
// is created before its name can be published, so the handler waits for them: a file
// made in that gap would otherwise be missed.
std::atomic<int> creating{0};
static_assert(std::atomic<bool>::is_always_lock_free);


// Run by the handler before it ends the process; see set_last_words.
std::atomic<void (*)()> last_words{nullptr};

void remove_temporaries_and_die(int signal_number) {
    const int saved_errno = errno;
    dying.store(true);
    // A creating thread has the signals blocked, so it is never this one; it publishes
    // within microseconds. The wait is bounded all the same.
    for (int waited = 0; creating.load() != 0 && waited < 1000; ++waited) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    for (TempSlot& s : temp_slots) {
        if (s.state.load(std::memory_order_acquire) == SLOT_LIVE) unlinkat(s.folder, s.name, 0);
    }
    if (void (*say)() = last_words.load()) say();
    errno = saved_errno;
    // The signal is blocked while its handler runs; with the default action back, it
    // ends the process as soon as the handler returns, with the usual status.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// --- Names and modes -----------------------------------------------------------------

// A short name of its own, so that a target of the longest name a folder allows
// still has a temporary file beside it: ".ruzizi" and eight random characters.
void make_temp_name(char (&name)[TEMP_NAME_BYTES], unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned base = sizeof digits - 1;
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<std::uint64_t>(getpid()) << 32;
    seed += (counter.fetch_add(1) + attempt) * 0x9E3779B97F4A7C15ull;
    std::memcpy(name, ".ruzizi", 7);
    for (std::size_t i = 7; i < TEMP_NAME_BYTES - 1; ++i) {
        name[i] = digits[seed % base];
        seed /= base;
        seed ^= seed << 13;
    }
    name[TEMP_NAME_BYTES - 1] = '\0';
}

// The umask as a program noted it while it had one thread, or -1.
std::atomic<int> noted_umask{-1};

// The mode a new file gets from open(2): 0666 less the umask. The umask can only be
// read by setting it, which would race with other threads creating files, so unless
// the program noted it, it is read from the kernel's status of the process where
// that is possible, once.
mode_t new_file_mode() {
    const int noted = noted_umask.load(std::memory_order_relaxed);
    if (noted >= 0) return static_cast<mode_t>(0666 & ~static_cast<mode_t>(noted));
    static std::once_flag once;
    static mode_t mask = 022;
    std::call_once(once, [] {
        if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status) != nullptr) {
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            }
            std::fclose(status);
            if (found) {
                mask = static_cast<mode_t>(value);
                return;
            }
        }
        mask = umask(022);
        umask(mask);
    });
    return static_cast<mode_t>(0666 & ~mask);
}

void split_path(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path the kernel knows for the open file, when that path leads back to it.
[[nodiscard]] bool path_of_descriptor(int fd, const struct stat& opened, std::string& path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string text(4096, '\0');
    const ssize_t n = readlink(link, text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size() || text[0] != '/') return false;
    text.resize(static_cast<std::size_t>(n));
    struct stat found {};
    if (lstat(text.c_str(), &found) != 0 || !S_ISREG(found.st_mode) || !same_file(found, opened)) return false;
    path = std::move(text);
    return true;
}
}  // namespace

void install_cleanup_handlers() {
    const mode_t mask = umask(022);
    umask(mask);
    noted_umask.store(static_cast<int>(mask), std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_die;
    sigemptyset(&action.sa_mask);
    add_cleanup_signals(action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&action.sa_mask, s) == 1) sigaction(s, &action, nullptr);
    }
    // A reader that went away, or a file size limit, then fails a write like any other
    // write error instead of ending the run with a file half written.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void set_last_words(void (*say)()) { last_words.store(say); }

void block_cleanup_signals(bool blocked) {
    sigset_t set;
    sigemptyset(&set);
    add_cleanup_signals(set);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void write_whole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool fill_closed_standard_streams(bool& stdout_was_closed) {
    stdout_was_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (fd == STDOUT_FILENO) stdout_was_closed = true;
        // The lowest free descriptor is the one that is closed: those below it are open.
        if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    return true;
}

bool leads_nowhere(const char* path) {
    struct stat link {}, led_to {};
    return lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && stat(path, &led_to) != 0;
}

bool OutputFile::fail(const char* reason) {
    reason_ = reason != nullptr ? reason : std::strerror(errno);
    discard();
    return false;
}

bool OutputFile::open(const char* target) {
    reason_.clear();
    const int fd = ::open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return fail(nullptr);
        if (leads_nowhere(target)) return open_through_dangling_link(target);
        return create_beside(target, false);
    }
    target_ = fd;
    if (fstat(fd, &target_stat_) != 0) return fail(nullptr);
    if (!S_ISREG(target_stat_.st_mode) || target_stat_.st_nlink == 0) {
        // A device, a pipe or a file that no folder holds any more cannot be replaced
        // by a renamed file: it is written through the descriptor, as open(2) with
        // O_TRUNC would.
        if (S_ISREG(target_stat_.st_mode) && ftruncate(fd, 0) != 0) return fail(nullptr);
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) return fail(nullptr);
        target_ = -1;
        return true;
    }
    // The folder of the file actually opened: through a symbolic link that is the
    // folder of the link's target, which the kernel names for the descriptor.
    std::string real_path;
    if (!path_of_descriptor(fd, target_stat_, real_path)) {
        struct stat named {};
        if (lstat(target, &named) != 0 || !S_ISREG(named.st_mode) || !same_file(named, target_stat_)) {
            return fail("cannot tell which folder holds the file");
        }
        real_path = target;
    }
    return create_beside(real_path, true);
}

bool OutputFile::create_beside(const std::string& path, bool replaces) {
    std::string folder;
    split_path(path, folder, final_name_);
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return fail(nullptr);
    replaces_ = replaces;
    return create_temp();
}

// A link whose target does not exist yet: the kernel creates the target, following
// the link under its own rules (O_EXCL would refuse every link), and the run replaces
// that empty file like any other; a failed run removes it again.
bool OutputFile::open_through_dangling_link(const char* target) {
    const int created = ::open(target, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (created < 0) return fail(nullptr);
    const bool known = fstat(created, &placeholder_) == 0;
    close(created);
    created_placeholder_ = known && placeholder_.st_size == 0;
    return open(target);
}

// Keeps the cleanup signals away from the calling thread, and counts it among the
// creating threads the handler waits for, for the length of its scope.
class CreatingScope {
public:
    CreatingScope() {
        sigset_t block;
        sigemptyset(&block);
        add_cleanup_signals(block);
        pthread_sigmask(SIG_BLOCK, &block, &saved_);
        creating.fetch_add(1);
    }
    ~CreatingScope() {
        creating.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    CreatingScope(const CreatingScope&) = delete;
    CreatingScope& operator=(const CreatingScope&) = delete;

private:
    sigset_t saved_;
};

bool OutputFile::create_temp() {
    slot_ = claim_slot();
    if (slot_ < 0) return fail("too many files being written at once");
    const CreatingScope creating_scope;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        if (dying.load()) return fail("interrupted");
        make_temp_name(temp_name_, attempt);
        // Readable by nobody else while it is written: the final mode comes at commit.
        const int fd = openat(folder_, temp_name_, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            publish_slot(slot_, folder_, temp_name_);
            temp_ = fd;
            file_ = fdopen(fd, "wb");
            if (file_ == nullptr) return fail(nullptr);
            return true;
        }
        if (errno != EEXIST) return fail(nullptr);
    }
    return fail(nullptr);
}

bool OutputFile::open_standard_output() {
    reason_.clear();
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    file_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
        reason_ = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    return true;
}

void OutputFile::report(std::FILE* err, const char* path) const {
    if (!reason_.empty()) std::fprintf(err, "ruzizi: %s: %s\n", path, reason_.c_str());
}

bool OutputFile::commit() { return finish() && place(); }

bool OutputFile::finish() {
    if (file_ == nullptr) return false;
    errno = 0;
    const bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    if (!written) return fail(errno != 0 ? nullptr : "write error");
    const bool in_place = temp_ < 0;
    if (!in_place && !settle_mode()) return fail(nullptr);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    temp_ = -1;
    if (!closed) return fail(nullptr);
    finished_ = true;
    return true;
}

bool OutputFile::place() {
    if (!finished_) return false;
    finished_ = false;
    return temp_name_[0] == '\0' || move_into_place();
}

// The owner, group and mode the target had (or a new file's mode), given to the
// temporary file only now, so that nobody could read it meanwhile. A file whose owner
// cannot be kept loses its setuid and setgid bits rather than passing them on to
// another owner.
bool OutputFile::settle_mode() {
    if (!replaces_) return fchmod(temp_, new_file_mode()) == 0;
    mode_t mode = target_stat_.st_mode & 07777;
    struct stat temp {};
    if (fstat(temp_, &temp) != 0) return false;
    if ((temp.st_uid != target_stat_.st_uid || temp.st_gid != target_stat_.st_gid) &&
        fchown(temp_, target_stat_.st_uid, target_stat_.st_gid) != 0) {
        mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
    }
    return fchmod(temp_, mode) == 0;
}

bool OutputFile::move_into_place() {
    if (replaces_) {
        struct stat now {};
        if (fstatat(folder_, final_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
            !same_file(now, target_stat_)) {
            return fail("the file was replaced while it was written");
        }
        if (renameat(folder_, temp_name_, folder_, final_name_.c_str()) != 0) return fail(nullptr);
    } else if (renameat2(folder_, temp_name_, folder_, final_name_.c_str(), RENAME_NOREPLACE) != 0) {
        // A file that appeared under the name meanwhile is not overwritten; a file
        // system without the flag gets the check and a plain rename.
        if (errno != EINVAL) return fail(nullptr);
        struct stat now {};
        if (fstatat(folder_, final_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
            return fail("a file appeared under the name while it was written");
        }
        if (renameat(folder_, temp_name_, folder_, final_name_.c_str()) != 0) return fail(nullptr);
    }
    release_slot(slot_);
    slot_ = -1;
    temp_name_[0] = '\0';
    created_placeholder_ = false;
    discard();
    return true;
}

void OutputFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
        temp_ = -1;
    }
    if (temp_ >= 0) close(temp_);
    temp_ = -1;
    if (temp_name_[0] != '\0' && folder_ >= 0) unlinkat(folder_, temp_name_, 0);
    temp_name_[0] = '\0';
    release_slot(slot_);
    slot_ = -1;
    if (created_placeholder_ && folder_ >= 0) {
        // The empty file made through a dangling link goes again, if it is still ours.
        struct stat now {};
        if (fstatat(folder_, final_name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, placeholder_) &&
            now.st_size == 0) {
            unlinkat(folder_, final_name_.c_str(), 0);
        }
        created_placeholder_ = false;
    }
    if (target_ >= 0) close(target_);
    target_ = -1;
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
}

OutputFile::~OutputFile() { discard(); }

}  // namespace ruzizi
