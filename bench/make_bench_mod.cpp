// Writes a benchmark module: make_bench_mod small|large <out.mod>
#include <cstdio>
#include <cstring>

#include "bench/bench_mod.h"

// Picks a shape by name and writes it, exiting 2 on bad arguments and 1 on a failed write.
int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "small") != 0 && std::strcmp(argv[1], "large") != 0)) {
        std::fputs("Usage: make_bench_mod small|large <out.mod>\n", stderr);
        return 2;
    }
    // Past the check above, anything but "small" must be "large".
    const BenchModShape& shape = std::strcmp(argv[1], "small") == 0 ? BENCH_SMALL : BENCH_LARGE;
    if (!write_bench_mod(shape, argv[2])) {
        std::fprintf(stderr, "%s: write failed\n", argv[2]);
        return 1;
    }
    return 0;
}
