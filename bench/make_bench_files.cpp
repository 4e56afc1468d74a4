// Writes the benchmark modules of every format: make_bench_files <folder>
#include <cstdio>

#include "bench/bench_formats.h"

// Writes the files in list order and stops at the first failure, so standard output names just
// those already written; exits 2 on bad usage.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: make_bench_files <folder>\n", stderr);
        return 2;
    }
    for (const BenchFile& file : bench_files()) {
        if (!write_bench_file(file, argv[1])) {
            std::fprintf(stderr, "%s/%s: write failed\n", argv[1], file.name);
            return 1;
        }
        std::puts(file.name);
    }
    return 0;
}
