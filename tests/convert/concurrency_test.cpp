// Conversions on several threads at once: each thread loads, converts through real
// files or in memory and frees its own modules, and every result equals the one of a
// run alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "tests/support/support.h"

TEST(Concurrency, ThreadsConvertingAtOnceGiveTheBytesOfRunsAlone) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<std::filesystem::path> files = corpus_files(song_extensions());
    std::vector<Bytes> sources(files.size());
    std::vector<Converted> alone(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        sources[i] = read_file(files[i]);
        alone[i] = convert_bytes(sources[i]);
    }

    constexpr std::size_t THREADS = 6;
    std::vector<Converted> together(files.size());
    std::vector<Bytes> in_memory(files.size());
    std::vector<std::string> in_memory_console(files.size());
    std::vector<int> in_memory_ok(files.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < files.size(); i += THREADS) {
                together[i] = convert_bytes(sources[i]);
                in_memory_ok[i] = ruzizi::convert_bytes(sources[i], false, in_memory[i], &in_memory_console[i]);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        EXPECT_EQ(together[i].status, alone[i].status);
        EXPECT_EQ(together[i].console, alone[i].console);
        EXPECT_EQ(together[i].output, alone[i].output);
        EXPECT_EQ(in_memory_ok[i], alone[i].status == 0 ? 1 : 0);
        EXPECT_EQ(in_memory_console[i], alone[i].console);
        EXPECT_EQ(in_memory[i], alone[i].output);
    }
    EXPECT_EQ(live_blocks(), 0u);
}
