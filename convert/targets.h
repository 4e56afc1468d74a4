// What the converter and orbplay decide alike about the files they write: the name an
// output takes in a folder, two sources meeting in one target, and a target that holds
// a module and so is not replaced without being asked.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ruzizi {

// A regular file other than the open source src that one of the readers would take
// for a module: a target the guard keeps from being replaced. Devices and pipes are
// not opened: reading could consume what they hold.
[[nodiscard]] bool holds_other_module(const char* path, std::FILE* src);

// The name a source's output takes in a folder, before its extension: the file name
// without the last extension, or, for the Amiga habit of naming songs "mod.title",
// without that prefix when the name does not end in a module extension. A leading
// dot starts no extension.
[[nodiscard]] std::string output_stem_of(std::string_view file);

// Whether a file's name marks it as a module of a format the readers take, or as a
// MOD: by its extension, or by an Amiga prefix ("mod.title").
[[nodiscard]] bool named_as_module(std::string_view file);
[[nodiscard]] bool named_as_mod(std::string_view file);

// What a path leads to, as a text two paths share exactly when they lead to one file
// whether it exists or not: the deepest folder of the path that exists (the file itself
// when it does), by device and inode, followed by the rest of the name. Symbolic links
// and hard links are seen through; names that a case-insensitive file system takes
// for one are not, until the file exists.
[[nodiscard]] std::string resolved_name(const std::filesystem::path& path);

// The first of the targets (empty ones aside) that an earlier one leads to too (by
// resolved_name), with `earlier` set to that one; targets.size() when none does.
[[nodiscard]] std::size_t first_shared_target(std::span<const std::filesystem::path> targets, std::size_t& earlier);

}  // namespace ruzizi
