// Conversions on several threads at once: each thread loads, converts through real
// files and frees its own modules, and every result equals the one of a run alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "convert/convert.h"
#include "tests/support/far_fixture.h"
#include "tests/support/helper_threads.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/process.h"
#include "tests/support/support.h"
#include "tests/support/ult_fixture.h"

namespace {
// 32 channels and 64 patterns: 2048 tracks of notes, effects and repeats.
UltFixture large_ult() {
    UltFixture f;
    f.version = '3';
    f.channel_byte = 31;
    f.pattern_byte = 63;
    f.pans = Bytes(32, 7);
    f.orders = {0, 1, 2, 3};
    for (std::uint32_t t = 0; t < 2048; ++t) {
        Bytes track;
        for (std::uint32_t row = 0; row < 64;) {
            const std::uint32_t r = mix(t * 64 + row);
            const Bytes plain = ult_plain(static_cast<std::uint8_t>(r % 97), static_cast<std::uint8_t>(r >> 8 & 3),
                                          static_cast<std::uint8_t>(r >> 10), static_cast<std::uint8_t>(r >> 18),
                                          static_cast<std::uint8_t>(r >> 24));
            const std::uint8_t rows = (r & 7) == 0 ? static_cast<std::uint8_t>(2 + (r >> 3) % 5) : 1;
            const Bytes event = rows == 1 ? plain : ult_repeat(rows, plain);
            track.insert(track.end(), event.begin(), event.end());
            row += rows;
        }
        f.tracks.push_back(track);
    }
    return f;
}

// 160 patterns of 64 rows: 2560 tracks, enough for helpers beside the loading thread's
// own run; one pattern in nine is not stored.
FarFixture large_far() {
    FarFixture f;
    f.patterns.clear();
    for (std::uint32_t p = 0; p < 160; ++p) {
        if (p % 9 == 4) continue;
        FarPattern pattern{.number = p, .break_row = 62};
        for (std::uint32_t cell = 0; cell < 64 * 16; ++cell) {
            const std::uint32_t r = mix(p * 1024 + cell);
            far_put_event(pattern, cell / 16, cell % 16,
                          {static_cast<std::uint8_t>(r % 5 == 0 ? 0 : 1 + r % 72), static_cast<std::uint8_t>(r >> 8 & 7),
                           static_cast<std::uint8_t>(r >> 12 & 0x1F), static_cast<std::uint8_t>((r >> 20 & 7) == 0 ? 0xF3 : 0)});
        }
        f.patterns.push_back(pattern);
    }
    return f;
}

// "32CN", 64 patterns: 2048 tracks, enough for a helper beside the loading thread's own run.
Bytes large_mod() {
    ModFixture f;
    f.tag = "32CN";
    f.channels = 32;
    f.patterns = 64;
    f.orders.clear();
    for (std::uint8_t p = 0; p < 64; ++p) f.orders.push_back(p);
    f.samples = {{"a", 8}};
    for (std::uint32_t cell = 0; cell < 64 * 64 * 32; ++cell) {
        const std::uint32_t r = mix(cell);
        if ((r & 3) == 0) continue;
        f.events.push_back({cell / 2048, cell / 32 % 64, cell % 32, r >> 4 & 31, 113 + (r >> 9) % 700, r >> 20 & 15,
                            r >> 24});
    }
    f.sample_data = Bytes(16, 0x33);
    return f.build();
}
}  // namespace

TEST(Concurrency, ThreadsConvertingAtOnceGiveTheBytesOfRunsAlone) {
    SKIP_WITHOUT_CORPUS();
    const std::vector<std::filesystem::path> files = corpus_files({".mod", ".s3m", ".mtm", ".ult", ".far", ".669"});
    std::vector<Bytes> sources(files.size());
    std::vector<Converted> alone(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        sources[i] = read_file(files[i]);
        alone[i] = convert_bytes(sources[i]);
    }

    constexpr std::size_t THREADS = 6;
    std::vector<Converted> together(files.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < files.size(); i += THREADS) together[i] = convert_bytes(sources[i]);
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

// Modules large enough for helper threads give what a conversion on one thread gives:
// whole, cut inside the tracks, with a track that fails, and with any one guarded
// request refused.
TEST(Concurrency, LargeModulesOnHelperThreadsGiveWhatOneThreadGives) {
    UltFixture ult = large_ult();
    const Bytes ult_bytes = ult.build();
    std::size_t late_track = ult.layout().tracks;
    for (std::size_t t = 0; t < 1700; ++t) late_track += ult.tracks[t].size();
    ult.tracks[1500] = ult_join({ult_repeat(0, ult_plain(1)), ult.tracks[1500]});
    const Bytes ult_zero_repeat = ult.build();
    // Later tracks that repeat one long written out, the one just before, or differ
    // from an earlier one in their last byte only.
    UltFixture repeating = large_ult();
    for (std::size_t t = 1200; t < repeating.tracks.size(); ++t) {
        if (t % 7 == 0) {
            repeating.tracks[t] = repeating.tracks[t - 1];
        } else if (t % 5 != 0) {
            repeating.tracks[t] = repeating.tracks[t % 900];
        } else if (t % 3 == 0) {
            repeating.tracks[t] = repeating.tracks[t % 900];
            repeating.tracks[t].back() ^= 0x40;
        }
    }
    const Bytes mod_bytes = large_mod();
    const FarFixture far = large_far();
    const Bytes far_bytes = far.build();
    FarFixture far_broken = far;
    far_broken.patterns[120].break_row = 255;  // more rows than a pattern holds
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"ULT", ult_bytes},
        {"ULT cut in a late track", Bytes(ult_bytes.begin(), ult_bytes.begin() + static_cast<long>(late_track + 3))},
        {"ULT with a repeat of count 0 in a late track", ult_zero_repeat},
        {"ULT whose later tracks repeat earlier ones", repeating.build()},
        {"MOD", mod_bytes},
        {"MOD cut in a late pattern", Bytes(mod_bytes.begin(), mod_bytes.begin() + 1084 + 55 * 8192 + 100)},
        {"FAR", far_bytes},
        {"FAR cut in a late pattern",
         Bytes(far_bytes.begin(), far_bytes.begin() + static_cast<long>(far.layout().pattern_blocks[130] + 1000))},
        {"FAR with a pattern of too many rows", far_broken.build()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_helpers_give_what_one_thread_gives(c.bytes);
    }
    EXPECT_EQ(live_blocks(), 0u);
}

// The image of a module whose tracks helpers built goes to a file straight from where
// the tracks lie; it holds what the buffered way writes, also for a track changed in
// place since (whose length then no longer stands before it), and it fails and goes to
// a pipe as that way does.
TEST(Concurrency, ImagesWrittenFromHelpersTracksHoldWhatTheBufferedWayWrites) {
    const Bytes ult_bytes = large_ult().build();
    Loaded loaded = load_bytes(ult_bytes);
    ASSERT_NE(loaded.module, nullptr);
    Module& m = *loaded.module;
    std::vector<std::size_t> lengths;
    std::uint16_t kept = 0;
    capture_console([&] { kept = optimize_tracks(&m, lengths); });
    ASSERT_EQ(kept, m.track_count);
    m.tracks[700][0] = 0;  // the terminator alone
    lengths[700] = 1;
    const auto image_on = [&m, &lengths](std::FILE* out) {
        set_target(out);
        write_module(m, lengths);
        set_target(nullptr);
        EXPECT_EQ(std::fflush(out), 0);
    };
    FilePtr file{std::tmpfile()};
    image_on(file.get());
    char* memory = nullptr;
    std::size_t memory_bytes = 0;
    std::FILE* stream = open_memstream(&memory, &memory_bytes);  // no descriptor: stdio alone
    ASSERT_NE(stream, nullptr);
    image_on(stream);
    std::fclose(stream);
    const Bytes buffered(memory, memory + memory_bytes);
    std::free(memory);
    std::rewind(file.get());
    Bytes gathered(buffered.size() + 1);
    gathered.resize(std::fread(gathered.data(), 1, gathered.size(), file.get()));
    EXPECT_EQ(gathered, buffered);
    loaded.module.reset();

    TempDir dir;
    write_file(dir / "big.ult", ult_bytes);
    const std::string source = (dir / "big.ult").string(), target = (dir / "big.orb").string();
    ChildResult whole = run_child({source, target});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const Bytes orb = read_file(target);
    ChildResult piped = run_child({source, "-"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), orb);
    std::filesystem::remove(target);
    ChildSetup limited;
    limited.file_size_limit = 200 * 1024;  // inside the tracks
    ChildResult cut = run_child({source, target}, limited);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.out.find("Error writing module"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.err, "ruzizi: " + target + ": File too large\n");
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The tracks of a threaded load go to the target while the helpers convert, where the
// front of the image will end; where the front turns out shorter than the room left
// for it, they move up to it, and the file holds what a conversion on one thread
// writes.
TEST(Concurrency, StreamedTracksMoveToWhereTheFrontEnds) {
    if (one_processor()) GTEST_SKIP() << "one processor: no helper threads";
    const Bytes bytes = large_far().build();
    set_track_threads(1);
    const Converted alone = convert_bytes(bytes);
    set_track_threads(0);
    ASSERT_EQ(alone.status, 0);
    FilePtr source = file_of(bytes);
    FilePtr target{std::tmpfile()};
    FilePtr console{std::tmpfile()};
    ImageStream stream(fileno(target.get()));
    stream.expect_front_bytes(5000);
    {
        const ConversionScope scope(console.get(), target.get());
        TrackStream* const before = set_track_stream(&stream);
        ModuleHandle module{load_module(source.get())};
        set_track_stream(before);
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(stream.holds(*module));
        EXPECT_EQ(stream.write_image(*module), 1);
        EXPECT_EQ(copy_samples(*module), 1);
        EXPECT_EQ(stream.write_error(), 0);
    }
    ASSERT_EQ(std::fflush(target.get()), 0);
    std::rewind(target.get());
    Bytes written(alone.output.size() + 1);
    written.resize(std::fread(written.data(), 1, written.size(), target.get()));
    EXPECT_EQ(written, alone.output);
    EXPECT_EQ(live_blocks(), 0u);
}
