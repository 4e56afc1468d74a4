// Conversions on several threads at once: each thread loads, converts through real
// files or in memory and frees its own modules, and every result equals the one of a
// run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/s3m_fixture.h"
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

// The batch form in this process, so that its workers run under the thread checker:
// every song of the corpus at eight at once, beside a link that two sources race for.
// Each ORB equals the conversion alone, and of the two racing sources exactly one gets
// the file, the other failing with the line that names it.
TEST(Concurrency, BatchWorkersGiveTheBytesOfRunsAloneAndOneFileToOneSource) {
    SKIP_WITHOUT_CORPUS();
    TempDir dir;
    const std::filesystem::path out = dir.path() / "out";
    std::filesystem::create_directory(out);
    std::filesystem::create_symlink("x.orb", out / "y.orb");
    write_file(dir.path() / "x.mod", mod_one_note());
    write_file(dir.path() / "y.s3m", S3mFixture{}.build());
    std::vector<std::string> args = {"-j", "8", "-o", out.string(), (dir.path() / "x.mod").string(),
                                     (dir.path() / "y.s3m").string()};
    std::vector<std::filesystem::path> songs;
    std::vector<std::string> stems = {"x", "y"};
    for (const std::filesystem::path& file : corpus_files(song_extensions())) {
        const std::string stem = ruzizi::output_stem_of(file.filename().string());
        if (std::find(stems.begin(), stems.end(), stem) != stems.end()) continue;  // one source a name
        stems.push_back(stem);
        songs.push_back(file);
        args.push_back(file.string());
    }
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::FILE* report = std::tmpfile();
    std::FILE* reasons = std::tmpfile();
    ASSERT_TRUE(report != nullptr && reasons != nullptr);
    (void)ruzizi::run_converter(argv, report, reasons);
    std::rewind(report);
    std::string text;
    for (int c; (c = std::fgetc(report)) != EOF;) text += static_cast<char>(c);
    std::fclose(report);
    std::fclose(reasons);

    for (const std::filesystem::path& song : songs) {
        SCOPED_TRACE(song.filename().string());
        const Converted alone = convert_bytes(read_file(song));
        const std::filesystem::path orb = out / (ruzizi::output_stem_of(song.filename().string()) + ".orb");
        if (alone.status == 0) {
            EXPECT_EQ(read_file(orb), alone.output);
        }
    }
    const std::string x = (dir.path() / "x.mod").string(), y = (dir.path() / "y.s3m").string();
    const bool x_named = text.find("fail " + y + ": " + out.string() + "/x.orb already holds the conversion of " + x) !=
                         std::string::npos;
    const bool y_named = text.find("fail " + x + ": " + out.string() + "/y.orb already holds the conversion of " + y) !=
                         std::string::npos;
    EXPECT_NE(x_named, y_named) << text;
    EXPECT_EQ(read_file(out / "x.orb"), convert_bytes(x_named ? mod_one_note() : S3mFixture{}.build()).output);
}
