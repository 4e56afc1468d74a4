// Shared helpers of the tests: byte builders, in-memory loads, console capture,
// temporary folders, the corpus and the converter run as a process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "loader/accounting.h"
#include "loader/module.h"
#include "loader/reader_kit.h"
#include "track/track.h"

// The tests exercise the library from inside its namespace.
using namespace ruzizi;  // NOLINT(google-build-using-namespace)

using Bytes = std::vector<std::uint8_t>;

// Little builder for fixture files: append fields, or patch them at an offset.
struct ByteWriter {
    Bytes bytes;

    ByteWriter& u8(unsigned v);
    ByteWriter& le16(unsigned v);
    ByteWriter& le32(std::uint32_t v);
    ByteWriter& be16(unsigned v);
    // Text padded with `fill` (or cut) to exactly width bytes.
    ByteWriter& text(const std::string& s, std::size_t width, std::uint8_t fill = 0);
    ByteWriter& fill(std::size_t n, std::uint8_t value = 0);
    ByteWriter& raw(const Bytes& more);
    std::size_t size() const { return bytes.size(); }
};
void poke16le(Bytes& b, std::size_t at, unsigned v);
void poke32le(Bytes& b, std::size_t at, std::uint32_t v);
void poke16be(Bytes& b, std::size_t at, unsigned v);
void poke_text(Bytes& b, std::size_t at, const std::string& s);

using FilePtr = FileHandle;

// A real temporary file holding the bytes, positioned at its start.
FilePtr file_of(const Bytes& bytes);

struct Loaded {
    FilePtr file;         // the source stays open while the module is used
    ModuleHandle module;  // null on failure
    ErrorCode error;      // last_error after the load
    std::string console;  // what the load printed
};
// Load through the probes, or straight with one reader (index into `readers`).
Loaded load_bytes(const Bytes& bytes);
Loaded load_bytes_as(std::size_t reader_index, const Bytes& bytes);

// A file cut short: where, the bytes kept, and the error its load must end with
// (ERR_NONE: it still loads).
struct CutCase {
    const char* where;
    std::size_t keep;
    ErrorCode want;
};
// Loads the first `keep` bytes of `whole` for every case: the load fails with the
// case's error, prints nothing, and leaves nothing allocated, or loads where the case
// wants ERR_NONE.
void expect_cuts_fail_as_listed(const Bytes& whole, std::span<const CutCase> cases);

// Loads the bytes once to count the guarded allocations of a load, then once more for
// each of them with that one refused. A load that fails must say ERR_ALLOC; one that
// still succeeds (a refused name or type copy) must say ERR_NONE and is handed to
// `loaded_anyway` for the reader's own checks; after each load nothing stays allocated.
void check_refused_allocations(const Bytes& bytes, const std::function<void(const Module&)>& loaded_anyway = {});

// Messages to whatever console() is when they come, for builders that capture_console
// is to catch.
MessageSink console_messages();

// Runs fn with the console redirected and returns what it printed.
template <typename Fn>
std::string capture_console(Fn&& fn);
std::FILE* begin_capture();
std::string end_capture(std::FILE* capture);
template <typename Fn>
std::string capture_console(Fn&& fn) {
    std::FILE* capture = begin_capture();
    fn();
    return end_capture(capture);
}

// The bytes a finished track holds, terminator included.
Bytes track_bytes(const std::uint8_t* track);

// A fresh folder, removed with everything in it at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

Bytes read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const Bytes& bytes);

// The converter run in this process on files: exit status, console text, output.
struct Converted {
    int status;
    std::string console;
    Bytes output;  // empty when no target file exists afterwards
    bool target_exists;
    std::size_t stray_files;  // files left beside source and target (a temporary one, say)
};
Converted convert_bytes(const Bytes& source);

// The converter's first line and the blank line after it, which every run prints.
inline const std::string converter_banner = "Zanzel's .MOD .MTM .S3M .ULT .FAR .669 to .ORB converter\n\n";

// The built ruzizi executable run as a process: exit status and standard output.
struct ProcessResult {
    int status;
    std::string output;
};
// With `as_nobody`, a run by root drops to the unprivileged user 65534 first (through
// setpriv), so that file permissions apply to it.
ProcessResult run_ruzizi(const std::vector<std::string>& args, bool as_nobody = false);

// Corpus files whose names end with one of the extensions (case-insensitive), sorted.
// Adds a test failure naming the folder when the corpus is missing: a test that reads
// the corpus starts with SKIP_WITHOUT_CORPUS().
std::filesystem::path corpus_dir();
std::vector<std::filesystem::path> corpus_files(const std::vector<std::string>& extensions);
// The file-name extensions (".mod", ...) of the formats the readers' table converts as
// songs (ORB, the converter's own output, left out), and of all of them.
std::vector<std::string> song_extensions();
std::vector<std::string> all_extensions();

// The corpus songs belong to their authors, so a packager may strip the folder; the
// tests that need it then skip and say which folder they missed.
#define SKIP_WITHOUT_CORPUS()                                                        \
    do {                                                                             \
        if (!std::filesystem::is_directory(corpus_dir()))                            \
            GTEST_SKIP() << "corpus folder missing: " << corpus_dir().string();      \
    } while (false)
