#include "tests/support/sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "convert/convert.h"

namespace {
std::FILE* reusable(int slot) {
    static std::FILE* files[1] = {};
    if (files[slot] == nullptr) files[slot] = std::tmpfile();
    std::FILE* f = files[slot];
    std::fflush(f);
    if (ftruncate(fileno(f), 0) != 0) ADD_FAILURE() << "ftruncate failed";
    std::rewind(f);
    std::clearerr(f);
    return f;
}

}  // namespace

namespace {
const Bytes* written_whole = nullptr;  // the bytes the source file holds a prefix of
std::size_t written_size = 0;

// The ORB goes to the null device, the messages to memory: a sweep of thousands of
// conversions then costs the system little beyond the reads.
StreamConversion convert_source(std::FILE* src) {
    static std::FILE* dst = std::fopen("/dev/null", "wb");
    char* text = nullptr;
    std::size_t text_size = 0;
    std::FILE* out = open_memstream(&text, &text_size);
    bool ok = convert_streams(src, dst, out) == 1;
    std::fclose(out);
    StreamConversion result{ok, std::string(text, text_size)};
    std::free(text);
    return result;
}
}  // namespace

StreamConversion convert_in_process(const Bytes& source) {
    std::FILE* src = reusable(0);
    written_whole = nullptr;
    if (!source.empty()) std::fwrite(source.data(), 1, source.size(), src);
    std::fflush(src);
    std::rewind(src);
    return convert_source(src);
}

StreamConversion convert_cut_in_process(const Bytes& whole, std::size_t cut) {
    static std::FILE* src = std::tmpfile();
    if (written_whole != &whole || cut > written_size) {
        std::fflush(src);
        if (ftruncate(fileno(src), 0) != 0) ADD_FAILURE() << "ftruncate failed";
        std::rewind(src);
        if (!whole.empty()) std::fwrite(whole.data(), 1, whole.size(), src);
        std::fflush(src);
        written_whole = &whole;
        written_size = whole.size();
    }
    if (cut < written_size) {
        if (ftruncate(fileno(src), static_cast<off_t>(cut)) != 0) ADD_FAILURE() << "ftruncate failed";
        written_size = cut;
    }
    // A fresh stream on the file for every cut: a reused one could serve bytes from
    // its buffer that the file no longer holds.
    lseek(fileno(src), 0, SEEK_SET);
    FilePtr fresh{fdopen(dup(fileno(src)), "rb")};
    if (!fresh) {
        ADD_FAILURE() << "fdopen failed";
        return {false, {}};
    }
    return convert_source(fresh.get());
}

bool ends_with_read_error(const std::string& console) {
    for (int code = ERR_ALLOC; code < ERR_WRITE; ++code) {
        const std::string line = std::string("Korvid Error: ") + error_text(static_cast<ErrorCode>(code)) + "\n";
        if (console.size() >= line.size() && console.compare(console.size() - line.size(), line.size(), line) == 0) {
            // The line must stand on a line of its own.
            return console.size() == line.size() || console[console.size() - line.size() - 1] == '\n';
        }
    }
    return false;
}

std::vector<std::filesystem::path> corpus_list() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(), ec)) {
        if (entry.path().extension() != ".md") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}
