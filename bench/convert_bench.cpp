// The whole conversion in process: generated module in, ORB file out, through the
// same entry point as the command line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_mod.h"
#include "convert/convert.h"

using namespace ruzizi;  // NOLINT(google-build-using-namespace)

namespace fs = std::filesystem;

namespace {
// A private folder for the source and the target, removed when the run ends.
class BenchFolder {
public:
    // mkdtemp replaces the X characters in the string itself, so the real name is known only after
    // the call. On failure path_ stays empty, which the caller has to test.
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "ruzizi_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~BenchFolder() {
        std::error_code ec;
        // The error_code form reports failure without throwing, as a destructor needs.
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, perhaps while it is still in use.
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void run_conversion(benchmark::State& state, const BenchModShape& shape) {
    BenchFolder folder;
    const std::string src = (folder.path() / "in.mod").string();
    const std::string dst = (folder.path() / "out.orb").string();
    std::FILE* null_out = std::fopen("/dev/null", "w");
    // The folder is tested before anything is written: with an empty path, src would be plain
    // "in.mod" in the working directory.
    if (folder.path().empty() || null_out == nullptr || !write_bench_mod(shape, src.c_str())) {
        state.SkipWithError("could not prepare the source module");
        if (null_out != nullptr) std::fclose(null_out);
        return;
    }
    // Points into src and dst, which must outlive the loop and stay unchanged.
    const char* args[] = {src.c_str(), dst.c_str()};
    for (auto _ : state) {
        if (run_converter(args, null_out) != 0) {
            state.SkipWithError("the conversion failed");
            break;
        }
    }
    // Detaches the console before its stream is closed, so no later message goes to a closed file.
    set_console(nullptr);
    std::fclose(null_out);
    std::error_code ec;
    const auto bytes = fs::file_size(src, ec);
    // Throughput is counted in source bytes, not in the size of the result.
    if (!ec) state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_ConvertSmallMod(benchmark::State& state) { run_conversion(state, BENCH_SMALL); }
void BM_ConvertLarge32ChannelMod(benchmark::State& state) { run_conversion(state, BENCH_LARGE); }
}  // namespace

BENCHMARK(BM_ConvertSmallMod)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertLarge32ChannelMod)->Unit(benchmark::kMillisecond);
