// Shared pieces of the fuzz targets: bytes into a real temporary file (a memory
// stream would refuse seeks past its end where a file accepts them), and a console
// that swallows the converter's messages.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "loader/accounting.h"
#include "loader/module.h"
#include "loader/reader_kit.h"

using namespace ruzizi;  // NOLINT(google-build-using-namespace)

inline std::FILE* fuzz_file(int slot) {
    static std::FILE* files[4] = {};
    if (files[slot] == nullptr) files[slot] = std::tmpfile();
    if (files[slot] == nullptr) std::abort();
    return files[slot];
}

// The bytes as the whole content of temporary file number `slot`, positioned at 0.
inline std::FILE* fuzz_file_of(int slot, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = fuzz_file(slot);
    std::fflush(f);
    if (ftruncate(fileno(f), 0) != 0) std::abort();
    std::rewind(f);
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fflush(f);
    std::rewind(f);
    return f;
}

// An emptied temporary file to write into.
inline std::FILE* fuzz_output(int slot) { return fuzz_file_of(slot, nullptr, 0); }

inline std::vector<std::uint8_t> fuzz_contents(std::FILE* f) {
    std::fflush(f);
    std::vector<std::uint8_t> bytes;
    std::rewind(f);
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

inline std::FILE* fuzz_console() {
    static std::FILE* null_stream = std::fopen("/dev/null", "w");
    return null_stream;
}

// Every block a load allocated is released again: a leak the leak checker would only
// report at exit shows here at once.
inline void fuzz_require_no_live_blocks() {
    if (live_blocks() != 0) std::abort();
}
