// The batch form: many sources into one folder, several conversions at once, one line
// for each source in the order given.
#if RUZIZI_LINUX_CALLS
#include <sched.h>
#endif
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
    fs::path target;     // empty for a source that is refused or skipped before converting
    const char* refusal; // why, then
    const char* skip = nullptr;  // why a walk passes the entry by
    bool walked = false;         // found by a walk, and so skipped when no reader takes it
    bool untagged = true;        // with -u, may be read as an untagged MOD
};

struct Outcome {
    bool done = false;
    bool ok = false;
    const char* skip = nullptr;
    std::string line;      // the last line of the conversion's messages
    std::string reasons;   // what it printed for standard error
    ConversionSizes sizes;
};

// The jobs of one operand: the file itself, or with recursion every entry below the
// folder, in name order, keeping its place among the subfolders. Only regular files
// are opened (a pipe or a device could block the walk); hidden entries, names that
// begin with a dot, are passed by, a hidden folder as a whole.
void add_jobs(const char* operand, const fs::path& out_dir, bool recursive, std::vector<Job>& jobs) {
    std::error_code ec;
    if (!fs::is_directory(operand, ec)) {
        jobs.push_back({operand, orb_path_in(out_dir, operand), nullptr});
        return;
    }
    if (!recursive) {
        jobs.push_back({operand, {}, "is a folder (-r converts the modules inside)"});
        return;
    }
    std::vector<std::pair<fs::path, const char*>> entries;  // with the reason a walk passes one by
    for (auto it = fs::recursive_directory_iterator(operand, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        const bool folder = it->is_directory(type_ec);
        // The output folder may lie inside the folder walked; what a run wrote there
        // is no source of the next run.
        if (folder && fs::equivalent(it->path(), out_dir, type_ec)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename().string().starts_with('.')) {
            if (folder) it.disable_recursion_pending();
            entries.emplace_back(it->path(), "hidden");
        } else if (it->is_regular_file(type_ec)) {
            entries.emplace_back(it->path(), nullptr);
        } else if (!folder) {
            entries.emplace_back(it->path(), "not a regular file");
        }
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [file, skip] : entries) {
        if (skip != nullptr) {
            jobs.push_back({file.string(), {}, nullptr, skip});
            continue;
        }
        const fs::path relative = file.lexically_relative(operand);
        const std::string name = file.filename().string();
        jobs.push_back({file.string(), orb_path_in(out_dir / relative.parent_path(), file), nullptr, nullptr,
                        !named_as_module(name), named_as_mod(name)});
    }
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
void run_job(const Job& job, bool force, Outcome& outcome) {
    if (job.refusal != nullptr) {
        outcome.line = job.refusal;
        return;
    }
    if (job.skip != nullptr) {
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
    last_error = ERR_NONE;
    outcome.ok = convert_file(job.source.c_str(), target.c_str(), force, out, err, &outcome.sizes) == 0;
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
    if (report_collision(jobs, out)) return 255;
    fs::create_directories(out_dir, ec);
    if (ec) {
        std::fprintf(err, "ruzizi: %s: %s\n", line.out_dir, ec.message().c_str());
        std::fprintf(out, "Could not create %s\n", line.out_dir);
        return 1;
    }

    // Whether untagged MODs are accepted is a setting of the whole process. With -u the
    // jobs that must not be read as untagged MODs run first, with it off; the others
    // start once all of those are done, with it on.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) order[i] = i;
    std::size_t tagged_only = 0;
    if (line.untagged) {
        const auto untagged_later =
            std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return !jobs[i].untagged; });
        tagged_only = static_cast<std::size_t>(untagged_later - order.begin());
        if (tagged_only > 0) allow_untagged_mod(0);
    }
    std::vector<Outcome> outcomes(jobs.size());
    std::mutex lock;
    std::condition_variable finished, tagged_done;
    std::size_t tagged_left = tagged_only;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < jobs.size();) {
            if (k >= tagged_only && tagged_only > 0) {
                std::unique_lock<std::mutex> hold(lock);
                tagged_done.wait(hold, [&] { return tagged_left == 0; });
            }
            const std::size_t i = order[k];
            Outcome result;
            run_job(jobs[i], line.force, result);
            result.done = true;
            const std::lock_guard<std::mutex> hold(lock);
            outcomes[i] = std::move(result);
            finished.notify_one();
            if (k < tagged_only && --tagged_left == 0) {
                allow_untagged_mod(1);
                tagged_done.notify_all();
            }
        }
    };
    const unsigned wanted = line.jobs != 0 ? line.jobs : processors_available();
    const std::size_t thread_count = std::min<std::size_t>(wanted, jobs.size());
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) threads.emplace_back(work);

    const Progress progress(err, jobs.size());
    std::size_t converted = 0, skipped = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Outcome result;
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return outcomes[i].done; });
            result = std::move(outcomes[i]);
        }
        progress.clear();
        if (result.skip != nullptr) {
            ++skipped;
            if (line.verbose) std::fprintf(out, "skip %s: %s\n", jobs[i].source.c_str(), result.skip);
            progress.update(i + 1);
            continue;
        }
        std::fputs(result.reasons.c_str(), err);
        if (result.ok) {
            ++converted;
            if (!line.quiet) {
                std::fprintf(out, "ok   %s -> %s (%ld / %llu bytes)\n", jobs[i].source.c_str(),
                             jobs[i].target.string().c_str(), result.sizes.in_bytes,
                             static_cast<unsigned long long>(result.sizes.out_bytes));
            }
        } else {
            std::fprintf(out, "fail %s: %s\n", jobs[i].source.c_str(), result.line.c_str());
        }
        progress.update(i + 1);
    }
    for (std::thread& t : threads) t.join();
    progress.clear();
    const std::size_t tried = jobs.size() - skipped;
    const std::size_t failed = tried - converted;
    std::fprintf(out, "Converted %zu of %zu modules", converted, tried);
    if (failed > 0) std::fprintf(out, ", %zu failed", failed);
    if (skipped > 0) std::fprintf(out, ", %zu skipped", skipped);
    std::fputs("\n", out);
    std::fflush(out);
    return failed == 0 ? 0 : 1;
}

}  // namespace ruzizi
