// Conversions on several threads at once: each thread loads, converts through real
// files and frees its own modules, and every result equals the one of a run alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "tests/support/support.h"

namespace {
struct Outcome {
    int status = -1;
    std::string console;
    Bytes output;
};

Outcome convert_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    const std::string src = source.string(), dst = target.string();
    const char* args[] = {src.c_str(), dst.c_str()};
    Outcome o;
    std::FILE* out = begin_capture();
    o.status = run_converter(args, out);
    o.console = end_capture(out);
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) o.output = read_file(target);
    return o;
}
}  // namespace

TEST(Concurrency, ThreadsConvertingAtOnceGiveTheBytesOfRunsAlone) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<std::filesystem::path> files = corpus_files({".mod", ".s3m", ".mtm", ".ult", ".far", ".669"});
    TempDir dir;
    std::vector<Outcome> alone(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        alone[i] = convert_file(files[i], dir / ("alone" + std::to_string(i) + ".orb"));
    }

    constexpr std::size_t THREADS = 6;
    std::vector<Outcome> together(files.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < files.size(); i += THREADS) {
                together[i] = convert_file(files[i], dir / ("together" + std::to_string(i) + ".orb"));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        EXPECT_EQ(together[i].status, alone[i].status);
        EXPECT_EQ(together[i].console, alone[i].console);
        EXPECT_EQ(together[i].output, alone[i].output);
    }
    EXPECT_EQ(live_blocks(), 0u);
}
