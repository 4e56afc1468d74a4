// Generated modules of every format for the process benchmark: the large shapes
// and, for the linearity check, the same shapes at half the patterns or tracks.
#pragma once

#include <cstdint>
#include <vector>

struct BenchFile {
    const char* name;  // the file name; its extension names the format
    std::vector<std::uint8_t> (*make)();
};

std::vector<BenchFile> bench_files();
// 1 when the file was written whole into the folder, else 0.
int write_bench_file(const BenchFile& file, const char* folder);
