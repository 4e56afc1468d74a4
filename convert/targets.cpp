// Naming, collisions and the module guard of the programs' outputs.
#include "convert/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "convert/output_file.h"
#include "loader/module.h"
#include "readers/readers.h"

namespace ruzizi {

// Answers questions about output names and targets from the file system and from the text of a
// name, and writes nothing. The name tests read the text after the last dot as an extension and
// the text before the first dot as a prefix. resolved_name turns a path into a key of device,
// inode and remaining name, and first_shared_target compares such keys to find two outputs that
// meet. Nothing is remembered between calls, so an answer holds for the file system as it was at
// that moment.
bool holds_other_module(const char* path, std::FILE* src) {
    struct stat target {}, source_stat {};
    if (stat(path, &target) != 0 || !S_ISREG(target.st_mode)) return false;
    if (fstat(fileno(src), &source_stat) == 0 && same_file(target, source_stat)) return false;
    // What the path names can change after the stat: O_NONBLOCK keeps the open from waiting on a
    // pipe put there meanwhile, and the fstat at the end repeats the regular-file test on what was
    // really opened.
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    FileHandle file{fdopen(fd, "rb")};
    if (!file) {
        // Without a stream nothing has taken over the descriptor, so it is closed by hand.
        close(fd);
        return false;
    }
    struct stat opened {};
    return fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && stream_holds_module(file.get());
}

std::string output_stem_of(std::string_view file) {
    const std::size_t last_dot = file.rfind('.');
    const bool has_extension = last_dot != std::string_view::npos && last_dot > 0;
    const std::size_t first_dot = file.find('.');
    // "mod.title" gives "title", and "mod.a.b" keeps its later dot as "a.b". "mod." has nothing
    // behind the dot and falls through to "mod".
    if (has_extension && !format_extension(file.substr(last_dot + 1)) && first_dot + 1 < file.size() &&
        format_prefix(file.substr(0, first_dot))) {
        return std::string(file.substr(first_dot + 1));
    }
    return std::string(has_extension ? file.substr(0, last_dot) : file);
}

namespace {
template <class Extension, class Prefix>
bool named_by(std::string_view file, Extension is_extension, Prefix is_prefix) {
    const std::size_t last_dot = file.rfind('.');
    if (last_dot != std::string_view::npos && last_dot > 0 && is_extension(file.substr(last_dot + 1))) return true;
    const std::size_t first_dot = file.find('.');
    return first_dot != std::string_view::npos && first_dot + 1 < file.size() && is_prefix(file.substr(0, first_dot));
}
}  // namespace

bool named_as_module(std::string_view file) { return named_by(file, format_extension, format_prefix); }

bool named_as_mod(std::string_view file) {
    return named_by(
        file, [](std::string_view e) { return format_extension_of(mod_reader, e); },
        [](std::string_view p) { return format_prefix_of(mod_reader, p); });
}

std::string resolved_name(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) at = path.lexically_normal();
    if (!at.empty() && at.filename().empty()) at = at.parent_path();  // "out/" names "out"
    std::filesystem::path rest;
    // Climbs one folder at a time, moving each missing name to the front of rest. If only /a
    // exists, /a/out/x.orb becomes the device and inode of /a followed by "/out/x.orb"; an
    // existing file leaves rest empty.
    while (true) {
        struct stat found {};
        if (stat(at.c_str(), &found) == 0) {
            return std::to_string(found.st_dev) + ":" + std::to_string(found.st_ino) + "/" + rest.string();
        }
        if (at == at.parent_path() || at.filename().empty()) break;
        rest = rest.empty() ? at.filename() : at.filename() / rest;
        at = at.parent_path();
    }
    return path.lexically_normal().string();
}

std::size_t first_shared_target(std::span<const std::filesystem::path> targets, std::size_t& earlier) {
    std::map<std::string, std::size_t> first_of;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].empty()) continue;
        // emplace keeps the entry already there, so for targets A, B, A the result is 2 and
        // earlier is 0.
        const auto [it, fresh] = first_of.emplace(resolved_name(targets[i]), i);
        if (fresh) continue;
        earlier = it->second;
        return i;
    }
    return targets.size();
}

}  // namespace ruzizi
