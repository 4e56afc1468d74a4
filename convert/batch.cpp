// The batch form: many sources into one folder, several conversions at once, one line
// for each source in the order given.
#if RUZIZI_LINUX_CALLS
#include <sched.h>
#endif
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "convert/convert.h"

namespace ruzizi {

namespace fs = std::filesystem;

namespace {
// Where a source file converts to: its ORB name in the given folder.
fs::path orb_path_in(const fs::path& folder, const fs::path& source) {
    return folder / (output_stem_of(source.filename().string()) + ".orb");
}

struct Job {
    std::string source;
    fs::path target{};    // empty for a source that is refused or skipped before converting
    std::string refusal{};  // why, then (empty: none)
    std::string skip{};     // why the run passes the entry by (empty: it does not)
    bool walked = false;         // found by a walk, and so skipped when no reader takes it
    bool untagged = true;        // with -u, may be read as an untagged MOD
};

struct Outcome {
    bool ok = false;
    std::string skip;
    std::string line;      // the last line of the conversion's messages
    std::string reasons;   // what it printed for standard error
    ConversionSizes sizes;
};

using WalkEntry = std::pair<fs::path, Job>;

// The entries below one folder, in the walk's terms: a job for each regular file; a
// failed job for a folder that cannot be read (the walk goes on with the rest) and for
// a symbolic link that leads nowhere, as either gets as an operand; a skip for hidden
// entries and for what is neither file nor folder (a pipe or a device could block the
// walk).
void walk_folder(const fs::path& folder, const fs::path& operand, const fs::path& out_dir,
                 std::vector<WalkEntry>& entries) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        entries.push_back({folder, {folder.string(), {}, ec.message()}});
        return;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code type_ec;
        const bool is_folder = it->is_directory(type_ec);
        // A link to a folder is not followed: it could lead back up the tree.
        if (is_folder && it->is_symlink(type_ec)) continue;
        // The output folder may lie inside the folder walked; what a run wrote there
        // is no source of the next run.
        if (is_folder && fs::equivalent(path, out_dir, type_ec)) continue;
        if (path.filename().string().starts_with('.')) {
            entries.push_back({path, {path.string(), {}, {}, "hidden"}});
        } else if (is_folder) {
            walk_folder(path, operand, out_dir, entries);
        } else if (it->is_regular_file(type_ec) || (it->is_symlink(type_ec) && !fs::exists(it->status()))) {
            const fs::path relative = path.lexically_relative(operand);
            const std::string name = path.filename().string();
            Job job{path.string(), orb_path_in(out_dir / relative.parent_path(), path)};
            job.walked = !named_as_module(name);
            job.untagged = named_as_mod(name);
            entries.push_back({path, std::move(job)});
        } else {
            entries.push_back({path, {path.string(), {}, {}, "not a regular file"}});
        }
    }
    if (ec) entries.push_back({folder, {folder.string(), {}, ec.message()}});
}

// The jobs of one operand: the file itself, or with recursion every entry below the
// folder, in name order, keeping its place among the subfolders.
void add_jobs(const char* operand, const fs::path& out_dir, bool recursive, std::vector<Job>& jobs) {
    std::error_code ec;
    if (!fs::is_directory(operand, ec)) {
        jobs.push_back({operand, orb_path_in(out_dir, operand)});
        return;
    }
    if (!recursive) {
        jobs.push_back({operand, {}, "is a folder (-r converts the modules inside)"});
        return;
    }
    std::vector<WalkEntry> entries;
    walk_folder(operand, operand, out_dir, entries);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const WalkEntry& a, const WalkEntry& b) { return a.first < b.first; });
    for (WalkEntry& entry : entries) jobs.push_back(std::move(entry.second));
}

unsigned processors_available() {
#if RUZIZI_LINUX_CALLS
    // The processors this process may run on, which a container or taskset may limit.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n != 0 ? n : 1;
}

// What a stream in memory collected, closed.
std::string take_text(std::FILE*& stream, char*& text, std::size_t& size) {
    std::fclose(stream);
    stream = nullptr;
    std::string result(text != nullptr ? text : "", size);
    std::free(text);
    text = nullptr;
    return result;
}

std::string last_line(const std::string& text) {
    std::string_view rest(text);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    const std::size_t start = rest.find_last_of("\r\n");
    rest = start == std::string_view::npos ? rest : rest.substr(start + 1);
    constexpr std::string_view prefix = "Korvid Error: ";
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    return std::string(rest);
}

// One job, with its messages collected in memory: the thread's console is its own.
void run_job(const Job& job, const CommandLine& line, Outcome& outcome, TargetSteps& steps) {
    if (!job.refusal.empty()) {
        outcome.line = job.refusal;
        return;
    }
    if (!job.skip.empty()) {
        outcome.skip = job.skip;
        return;
    }
    char* messages = nullptr;
    char* reasons = nullptr;
    std::size_t messages_size = 0, reasons_size = 0;
    std::FILE* out = open_memstream(&messages, &messages_size);
    std::FILE* err = open_memstream(&reasons, &reasons_size);
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) take_text(out, messages, messages_size);
        if (err != nullptr) take_text(err, reasons, reasons_size);
        outcome.line = std::strerror(errno);
        return;
    }
    std::error_code ec;
    fs::create_directories(job.target.parent_path(), ec);
    const std::string target = job.target.string();
    // With -u, the name of a file a walk found says whether it may be an untagged MOD;
    // without, the process's setting does.
    const bool untagged = line.untagged ? job.untagged : untagged_mod_allowed() != 0;
    last_error = ERR_NONE;
    outcome.ok =
        convert_file(job.source.c_str(), target.c_str(), line.force, untagged, out, err, &outcome.sizes, &steps) == 0;
    const std::string console = take_text(out, messages, messages_size);
    outcome.reasons = take_text(err, reasons, reasons_size);
    // A file a walk found, whose name does not say it is a module, and that no reader
    // takes: something else kept beside the songs.
    if (!outcome.ok && job.walked && last_error == ERR_UNKNOWN) {
        outcome.skip = "not a module";
        return;
    }
    outcome.line = last_line(console);
}

// An ORB that another source of the run converts into is that run's output to be,
// not a source (a folder converted into itself, the second time).
void skip_outputs_to_be(std::vector<Job>& jobs) {
    std::map<std::string, std::size_t> target_of;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].target.empty()) target_of.emplace(resolved_name(jobs[i].target), i);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        if (job.target.empty()) continue;
        const auto found = target_of.find(resolved_name(job.source));
        if (found == target_of.end() || found->second == i) continue;
        job.skip = "the output of " + jobs[found->second].source;
        job.target.clear();
    }
}

// Two sources that would be written to one file: the batch refuses before it starts.
[[nodiscard]] bool report_collision(const std::vector<Job>& jobs, std::FILE* out) {
    std::vector<fs::path> targets;
    targets.reserve(jobs.size());
    for (const Job& job : jobs) targets.push_back(job.target);
    std::size_t earlier = 0;
    const std::size_t i = first_shared_target(targets, earlier);
    if (i == jobs.size()) return false;
    std::fprintf(out, "ruzizi: %s and %s would both be converted into %s\n", jobs[earlier].source.c_str(),
                 jobs[i].source.c_str(), jobs[i].target.string().c_str());
    return true;
}

// The files this run has written or is replacing, by device and inode, with the job
// that did. A target that turns out to lead to one of them (a case-insensitive file
// system, a link made meanwhile) is not written over: its source fails, naming the other.
// Every open and commit of the run happens with its record under one lock, so a job
// whose target meets another's file always finds that file recorded.
class WrittenFiles {
public:
    explicit WrittenFiles(const std::vector<Job>& jobs) : jobs_(jobs) {}
    // Job i's target opened, unless its name leads to another job's file. What it
    // leads to once open (a file it replaces, or the empty file made through a link that
    // led nowhere) is job i's. Only that empty file appears under a name, so only an
    // open through such a link holds the lock.
    bool open(std::size_t i, OutputFile& target, const char* path) {
        std::unique_lock<std::mutex> hold(lock_);
        std::string key;
        if (key_of(i, key) && owner_other_than(key, i)) return false;
        if (!leads_nowhere(path)) hold.unlock();
        if (!target.open(path)) return false;
        if (!hold.owns_lock()) hold.lock();
        if (key_of(i, key)) owner_.emplace(key, i);
        return true;
    }
    // Job i's target put in place, unless its name now leads to another job's file,
    // which stays. What the name then leads to is job i's. The data are written and
    // the file closed before the lock, which the rename alone holds.
    bool commit(std::size_t i, OutputFile& target) {
        if (!target.finish()) return false;
        const std::lock_guard<std::mutex> hold(lock_);
        std::string key;
        if (key_of(i, key) && owner_other_than(key, i)) return false;
        if (!target.place()) return false;
        if (key_of(i, key)) owner_[key] = i;
        return true;
    }
    // After job i failed: the reason when its target leads to another job's file.
    std::string taken(std::size_t i) {
        const std::lock_guard<std::mutex> hold(lock_);
        std::string key;
        if (!key_of(i, key)) return {};
        const auto it = owner_.find(key);
        return it == owner_.end() || it->second == i ? std::string{} : taken_by(it->second);
    }

private:
    bool key_of(std::size_t i, std::string& key) const {
        struct stat found {};
        if (stat(jobs_[i].target.c_str(), &found) != 0) return false;
        key = std::to_string(found.st_dev) + ":" + std::to_string(found.st_ino);
        return true;
    }
    bool owner_other_than(const std::string& key, std::size_t i) const {
        const auto it = owner_.find(key);
        return it != owner_.end() && it->second != i;
    }
    std::string taken_by(std::size_t other) const {
        return jobs_[other].target.string() + " already holds the conversion of " + jobs_[other].source;
    }
    const std::vector<Job>& jobs_;
    std::mutex lock_;
    std::map<std::string, std::size_t> owner_;
};

// The steps of one job's target, taken through the run's record.
class JobTarget : public TargetSteps {
public:
    JobTarget(WrittenFiles& written, std::size_t job) : written_(written), job_(job) {}
    bool open(OutputFile& target, const char* path) override { return written_.open(job_, target, path); }
    bool commit(OutputFile& target) override { return written_.commit(job_, target); }

private:
    WrittenFiles& written_;
    std::size_t job_;
};

// A name as a report line shows it: control characters as C escapes, so that every
// line is one line; everything else as it is.
std::string escaped(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            constexpr char hex[] = "0123456789abcdef";
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

// The report lines of the jobs, made as each finishes and written in the jobs' order.
// A signal that ends the run writes, in order, the lines of the jobs that had finished
// and were not written yet; its handler reads only what is published here.
struct Report {
    std::vector<std::string> lines;          // "" for a job that shows none
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::atomic<std::size_t> written{0};     // lines up to here are out
    std::atomic<bool> writing{false};        // the main thread is writing one
    std::atomic<bool> stopped{false};        // the handler has taken over
    std::atomic<int> in_flight{0};           // jobs taken and not yet published
    int fd = -1;
};
std::atomic<Report*> active_report{nullptr};

void report_finished_lines() {
    Report* report = active_report.load();
    if (report == nullptr || report->fd < 0) return;
    report->stopped.store(true);
    // The main thread finishes the line it is writing; it writes no more after it. A
    // conversion whose file is in place publishes its line within microseconds; one
    // that is still converting is not waited for long.
    const timespec millisecond{0, 1000000};
    for (int waited = 0; report->writing.load() && waited < 1000; ++waited) nanosleep(&millisecond, nullptr);
    for (int waited = 0; report->in_flight.load() > 0 && waited < 250; ++waited) nanosleep(&millisecond, nullptr);
    for (std::size_t i = report->written.load(); i < report->lines.size(); ++i) {
        if (report->ready[i].load(std::memory_order_acquire)) write_whole(report->fd, report->lines[i]);
    }
}

// A line of progress on standard error, when a person is watching it.
class Progress {
public:
    Progress(std::FILE* err, std::size_t total) : err_(err), total_(total), shown_(isatty(fileno(err)) != 0) {}
    void update(std::size_t done) const {
        if (!shown_) return;
        constexpr std::size_t WIDTH = 40;
        const std::size_t filled = total_ == 0 ? WIDTH : done * WIDTH / total_;
        std::fprintf(err_, "\r[%-*.*s] %zu/%zu", static_cast<int>(WIDTH), static_cast<int>(filled),
                     "########################################", done, total_);
        std::fflush(err_);
    }
    void clear() const {
        if (!shown_) return;
        std::fputs("\r\033[K", err_);
        std::fflush(err_);
    }

private:
    std::FILE* err_;
    std::size_t total_;
    bool shown_;
};

// The job's line in the report, or "" where it shows none.
std::string report_line(const CommandLine& line, const Job& job, const Outcome& result) {
    std::string text;
    if (!result.skip.empty()) {
        if (!line.verbose) return text;
        text = "skip " + job.source + ": " + result.skip;
    } else if (result.ok) {
        if (line.quiet) return text;
        text = "ok   " + job.source + " -> " + job.target.string() + " (" + std::to_string(result.sizes.in_bytes) +
               " / " + std::to_string(result.sizes.out_bytes) + " bytes)";
    } else {
        text = "fail " + job.source + ": " + result.line;
    }
    return escaped(text) + "\n";
}

// Writes one report line whole and flushes it; false when it could not be written.
[[nodiscard]] bool put_report_line(std::FILE* out, const std::string& text) {
    if (text.empty()) return true;
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}
}  // namespace

int run_batch(const CommandLine& line, std::FILE* out, std::FILE* err) {
    const fs::path out_dir(line.out_dir);
    std::error_code ec;
    if (fs::exists(out_dir, ec) && !fs::is_directory(out_dir, ec)) {
        std::fprintf(out, "ruzizi: %s is not a folder\n", line.out_dir);
        return 255;
    }
    std::vector<Job> jobs;
    for (const char* operand : line.operands) add_jobs(operand, out_dir, line.recursive, jobs);
    skip_outputs_to_be(jobs);
    if (report_collision(jobs, out)) return 255;
    fs::create_directories(out_dir, ec);
    if (ec) {
        std::fprintf(err, "ruzizi: %s: %s\n", line.out_dir, ec.message().c_str());
        std::fprintf(out, "Could not create %s\n", line.out_dir);
        return 1;
    }

    std::vector<Outcome> outcomes(jobs.size());
    Report report;
    report.lines.resize(jobs.size());
    report.ready = std::make_unique<std::atomic<bool>[]>(jobs.size());
    std::fflush(out);
    report.fd = fileno(out);
    active_report.store(&report);
    set_last_words(report_finished_lines);
    WrittenFiles written(jobs);
    std::mutex lock;
    std::condition_variable finished;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The signals that end the run are taken by the main thread, which then waits
        // for the lines of the conversions that are finishing.
        block_cleanup_signals(true);
        while (!report.stopped.load()) {
            report.in_flight.fetch_add(1);
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size()) {
                report.in_flight.fetch_sub(1);
                break;
            }
            Outcome result;
            const bool converts = jobs[i].refusal.empty() && jobs[i].skip.empty();
            JobTarget steps(written, i);
            run_job(jobs[i], line, result, steps);
            if (converts && result.skip.empty() && !result.ok) {
                std::string taken = written.taken(i);
                if (!taken.empty()) {
                    // The other job's file is the whole reason: the open or write error
                    // that met it says nothing more.
                    result.line = std::move(taken);
                    result.reasons.clear();
                }
            }
            if (report.stopped.load() && !result.ok) {
                // Failed by the signal that is ending the run (its temporary file is
                // gone): no result of its own to report.
                report.in_flight.fetch_sub(1);
                break;
            }
            std::string text = report_line(line, jobs[i], result);
            const std::lock_guard<std::mutex> hold(lock);
            outcomes[i] = std::move(result);
            report.lines[i] = std::move(text);
            report.ready[i].store(true, std::memory_order_release);
            report.in_flight.fetch_sub(1);
            finished.notify_one();
        }
    };
    const unsigned wanted = line.jobs != 0 ? line.jobs : processors_available();
    const std::size_t thread_count = std::min<std::size_t>(wanted, jobs.size());
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) threads.emplace_back(work);

    const Progress progress(err, jobs.size());
    std::size_t converted = 0, skipped = 0;
    bool report_lost = false;
    int lost_errno = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Outcome result;
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return report.ready[i].load(); });
            result = std::move(outcomes[i]);
        }
        progress.clear();
        if (!result.skip.empty()) {
            ++skipped;
        } else {
            std::fputs(result.reasons.c_str(), err);
            if (result.ok) ++converted;
        }
        // A signal handler that has begun writing the finished lines owns the report.
        block_cleanup_signals(true);
        report.writing.store(true);
        if (!report.stopped.load()) {
            errno = 0;
            if (!put_report_line(out, report.lines[i]) && !report_lost) {
                report_lost = true;
                lost_errno = errno;
            }
            report.written.store(i + 1);
        }
        report.writing.store(false);
        block_cleanup_signals(false);
        progress.update(i + 1);
    }
    for (std::thread& t : threads) t.join();
    set_last_words(nullptr);
    active_report.store(nullptr);
    progress.clear();
    const std::size_t tried = jobs.size() - skipped;
    const std::size_t failed = tried - converted;
    std::fprintf(out, "Converted %zu of %zu modules", converted, tried);
    if (failed > 0) std::fprintf(out, ", %zu failed", failed);
    if (skipped > 0) std::fprintf(out, ", %zu skipped", skipped);
    std::fputs("\n", out);
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out) != 0 || report_lost) {
        if (!report_lost) lost_errno = errno;
        // The report is what the run was asked to tell: losing it fails the run.
        std::fprintf(err, "ruzizi: standard output: %s\n", lost_errno != 0 ? std::strerror(lost_errno) : "write error");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace ruzizi
