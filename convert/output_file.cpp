// Writing the converter's target without ever leaving a partial or damaged file.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "convert/convert.h"

namespace ruzizi {

namespace fs = std::filesystem;

namespace {
// Follow a chain of symbolic links to the path that is finally written; relative
// links are resolved against the folder of the link.
fs::path follow_links(fs::path path) {
    std::error_code ec;
    for (int depth = 0; depth < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++depth) {
        fs::path link = fs::read_symlink(path, ec);
        if (ec) break;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

// Create a new, so far unused file beside the target; "x" refuses an existing name.
std::FILE* create_temp(const fs::path& final_path, std::string& temp_path) {
    fs::path folder = final_path.parent_path();
    std::string base = final_path.filename().string();
    auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08llx.tmp", (seed + static_cast<unsigned long long>(attempt) * 7919) & 0xFFFFFFFFull);
        fs::path candidate = folder / ("." + base + suffix);
        std::FILE* f = std::fopen(candidate.string().c_str(), "wbx");
        if (f != nullptr) {
            temp_path = candidate.string();
            return f;
        }
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
}  // namespace

bool OutputFile::open(const char* target) {
    fs::path path = follow_links(target);
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    final_path_ = path.string();
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A device or pipe cannot be replaced by a renamed file; write it directly.
        file_ = std::fopen(final_path_.c_str(), "wb");
        return file_ != nullptr;
    }
    if (fs::exists(status)) {
        // The target would not be writable if opened directly, so it is not replaced
        // either. Opening for appending writes nothing.
        std::FILE* probe = std::fopen(final_path_.c_str(), "ab");
        if (probe == nullptr) return false;
        std::fclose(probe);
        replaces_existing_ = true;
    }
    file_ = create_temp(path, temp_path_);
    return file_ != nullptr;
}

bool OutputFile::open_standard_output() {
    const int fd = dup(STDOUT_FILENO);
    file_ = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
        failure_ = errno;
        failed_path_.assign(1, '-');
        if (fd >= 0) close(fd);
    }
    return file_ != nullptr;
}

void OutputFile::report(std::FILE* err) const {
    if (failure_ != 0) std::fprintf(err, "ruzizi: %s: %s\n", failed_path_.c_str(), std::strerror(failure_));
}

bool OutputFile::commit() {
    if (file_ == nullptr) return false;
    bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    if (!temp_path_.empty()) {
        if (ok && replaces_existing_) {
            std::error_code ec;
            fs::perms kept = fs::status(final_path_, ec).permissions();
            if (!ec) fs::permissions(temp_path_, kept, fs::perm_options::replace, ec);
        }
        ok = ok && std::rename(temp_path_.c_str(), final_path_.c_str()) == 0;
        if (!ok) std::remove(temp_path_.c_str());
        temp_path_.clear();
    }
    return ok;
}

void OutputFile::discard() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!temp_path_.empty()) std::remove(temp_path_.c_str());
    temp_path_.clear();
}

OutputFile::~OutputFile() { discard(); }

}  // namespace ruzizi
