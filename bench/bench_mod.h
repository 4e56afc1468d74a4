// Generated MOD files for the benchmarks: tagged 31-sample modules of a chosen size,
// with varied events so that the tracks differ as they do in real songs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct BenchModShape {
    char tag[4];                // "M.K." for 4 channels, "32CN" for 32, ...
    std::uint8_t channels;      // must match the tag
    std::uint8_t patterns;      // 1..128, one order entry each
    std::uint8_t samples;       // samples with data, 0..31
    std::uint32_t sample_bytes; // even, at most 131070 (a length word of 65535)
};

// A handful of patterns and short samples: start-up and fixed costs dominate.
inline constexpr BenchModShape BENCH_SMALL = {{'M', '.', 'K', '.'}, 4, 4, 4, 4096};
// The largest shape the format allows in every dimension that costs work.
inline constexpr BenchModShape BENCH_LARGE = {{'3', '2', 'C', 'N'}, 32, 128, 31, 131070};

// repeated_lines: every fourth channel plays the same line in every pattern.
std::vector<std::uint8_t> make_bench_mod(const BenchModShape& shape, bool repeated_lines = true);
// 1 when the file was written whole, else 0.
int write_bench_mod(const BenchModShape& shape, const char* path);
