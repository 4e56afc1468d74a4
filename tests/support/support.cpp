/*
 * Gives the tests their byte builders, module loads, captured conversions and corpus lists. A load
 * puts the bytes in a temporary file, runs the loader with the console redirected, and returns the
 * module together with its open source, its error and its printed text. The allocation and cut
 * checks repeat such loads and look at the count of live blocks once each module is gone. Console
 * capture is shared state: begin_capture must be followed by end_capture, which lets go of the
 * console and closes the file.
 */
#include "tests/support/support.h"

#include "readers/readers.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "convert/convert.h"
#include "track/track.h"

ByteWriter& ByteWriter::u8(unsigned v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
}
ByteWriter& ByteWriter::le16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
ByteWriter& ByteWriter::le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
ByteWriter& ByteWriter::be16(unsigned v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
// Width 4 turns "AB" into A, B and two fill bytes, and "ABCDE" into "ABCD".
ByteWriter& ByteWriter::text(const std::string& s, std::size_t width, std::uint8_t fill_byte) {
    for (std::size_t i = 0; i < width; ++i) u8(i < s.size() ? static_cast<std::uint8_t>(s[i]) : fill_byte);
    return *this;
}
ByteWriter& ByteWriter::fill(std::size_t n, std::uint8_t value) {
    bytes.insert(bytes.end(), n, value);
    return *this;
}
ByteWriter& ByteWriter::raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
}

// at() throws when the offset lies outside the buffer, so a patch can't grow it.
void poke16le(Bytes& b, std::size_t at, unsigned v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void poke32le(Bytes& b, std::size_t at, std::uint32_t v) {
    poke16le(b, at, v & 0xFFFF);
    poke16le(b, at + 2, v >> 16);
}
void poke16be(Bytes& b, std::size_t at, unsigned v) {
    b.at(at) = static_cast<std::uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<std::uint8_t>(v);
}
void poke_text(Bytes& b, std::size_t at, const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) b.at(at + i) = static_cast<std::uint8_t>(s[i]);
}

FilePtr file_of(const Bytes& bytes) {
    FilePtr f{std::tmpfile()};
    if (!f) ADD_FAILURE() << "tmpfile failed";
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    // A stream needs repositioning between writing and reading; this also puts the loader at byte
    // 0.
    std::rewind(f.get());
    return f;
}

std::FILE* begin_capture() {
    std::FILE* capture = std::tmpfile();
    set_console(capture);
    return capture;
}

std::string end_capture(std::FILE* capture) {
    // The console is let go before the file is closed, so it isn't left on a closed stream.
    set_console(nullptr);
    std::rewind(capture);
    std::string text;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), capture)) > 0) text.append(chunk.data(), n);
    std::fclose(capture);
    return text;
}

namespace {
// A negative reader_index means loading through the probes. The file moves into the result first,
// so it stays open as long as the module does.
Loaded load_with(const Bytes& bytes, long reader_index) {
    Loaded result{file_of(bytes), nullptr, ERR_NONE, {}};
    result.console = capture_console([&] {
        result.module.reset(reader_index < 0 ? load_module(result.file.get())
                                             : load_module_as(static_cast<std::size_t>(reader_index), result.file.get()));
        // Read right after the load, before other code can change it.
        result.error = last_error;
    });
    return result;
}
}  // namespace

Loaded load_bytes(const Bytes& bytes) { return load_with(bytes, -1); }
Loaded load_bytes_as(std::size_t reader_index, const Bytes& bytes) {
    return load_with(bytes, static_cast<long>(reader_index));
}

void check_refused_allocations(const Bytes& bytes, const std::function<void(const Module&)>& loaded_anyway) {
    fail_allocation_at(0);
    // The module is a temporary that is gone at the end of this statement; the count read next is
    // the number of requests to refuse in turn. A count of 3 gives three more loads, refusing the
    // first, the second, then the third.
    ASSERT_NE(load_bytes(bytes).module, nullptr) << "the module must load while nothing is refused";
    const std::size_t requests = allocation_count();
    ASSERT_GT(requests, 0u);
    for (std::size_t n = 1; n <= requests; ++n) {
        SCOPED_TRACE(n);
        fail_allocation_at(n);
        Loaded l = load_bytes(bytes);
        // Refusal ends before the checks, so that what loaded_anyway allocates isn't refused.
        fail_allocation_at(0);
        if (l.module == nullptr) {
            EXPECT_EQ(l.error, ERR_ALLOC);
        } else {
            EXPECT_EQ(l.error, ERR_NONE);
            if (loaded_anyway) loaded_anyway(*l.module);
        }
        // The module has to be released first, or its own blocks would count as left over.
        l.module.reset();
        EXPECT_EQ(live_blocks(), 0u);
    }
}

Bytes track_bytes(const std::uint8_t* track) {
    // A null track gives no bytes, while an empty one still gives what track_length counts.
    if (track == nullptr) return {};
    return Bytes(track, track + track_length(track));
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruzizi-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away the owner's rights to the folder, which would stop the removal.
    // Errors go to ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

Bytes read_file(const std::filesystem::path& p) {
    // A file that can't be opened reads as empty; callers that care must check that it exists.
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Converted convert_bytes(const Bytes& source) {
    TempDir dir;
    write_file(dir / "in.mod", source);
    // The strings are named because args keeps pointers into them during the run.
    std::string in = (dir / "in.mod").string(), out = (dir / "out.orb").string();
    const char* args[] = {in.c_str(), out.c_str()};
    Converted result{};
    std::FILE* capture = std::tmpfile();
    result.status = run_converter(args, capture);
    set_console(capture);
    result.console = end_capture(capture);
    result.target_exists = std::filesystem::exists(dir / "out.orb");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // Whatever else is in the folder, such as a temporary file not removed, counts as stray.
        if (name != "in.mod" && name != "out.orb") ++result.stray_files;
    }
    // The output is copied now because dir deletes the folder on return.
    if (result.target_exists) result.output = read_file(dir / "out.orb");
    return result;
}

ProcessResult run_ruzizi(const std::vector<std::string>& args, bool as_nobody) {
    ChildSetup setup;
    setup.as_nobody = as_nobody;
    ChildResult r = run_child(args, setup);
    // Standard error is dropped here, and a run ended by a signal gives status -1.
    return {r.status, r.out};
}

std::filesystem::path corpus_dir() { return std::filesystem::path(RUZIZI_SOURCE_ROOT) / "tests" / "corpus"; }

std::vector<std::filesystem::path> corpus_files(const std::vector<std::string>& extensions) {
    std::vector<std::filesystem::path> files;
    std::filesystem::path dir = corpus_dir();
    if (!std::filesystem::is_directory(dir)) {
        ADD_FAILURE() << "corpus folder missing: " << dir;
        return files;
    }
    auto lower = [](std::string s) {
        // tolower takes values of unsigned char; a negative char from a non-ASCII name would be
        // outside its range.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = lower(entry.path().filename().string());
        for (const std::string& ext : extensions) {
            // The name must be longer than the extension, so a file called just ".mod" is left
            // out.
            if (name.size() > ext.size() && name.ends_with(lower(ext))) files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    if (files.empty()) ADD_FAILURE() << "no corpus files in " << dir;
    return files;
}

MessageSink console_messages() {
    return {[](void*, const char* text, std::size_t bytes) { std::fwrite(text, 1, bytes, console()); }, nullptr};
}

namespace {
std::vector<std::string> extensions_of_table(bool with_converter_output) {
    std::vector<std::string> extensions;
    for (const Reader* reader : readers) {
        if (reader->converter_output && !with_converter_output) continue;
        for (std::string_view extension : reader->extensions) {
            // The table holds extensions without the dot, so "mod" becomes ".mod".
            std::string dotted = ".";
            dotted += extension;
            extensions.push_back(dotted);
        }
    }
    return extensions;
}
}  // namespace

std::vector<std::string> song_extensions() { return extensions_of_table(false); }
std::vector<std::string> all_extensions() { return extensions_of_table(true); }

void expect_cuts_fail_as_listed(const Bytes& whole, std::span<const CutCase> cases) {
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.where);
        {
            // keep must not exceed the size of whole, as the range is taken without a check. The
            // inner block ends the load before live blocks are counted.
            Loaded l = load_bytes(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.keep)));
            EXPECT_EQ(l.error, c.want);
            // A module is expected exactly when the case wants ERR_NONE.
            EXPECT_EQ(l.module != nullptr, c.want == ERR_NONE);
            EXPECT_EQ(l.console, "");
        }
        EXPECT_EQ(live_blocks(), 0u);
    }
}
