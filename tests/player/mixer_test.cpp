// The mixer: its SSE2 and scalar loops, interpolation and stereo separation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "player/song.h"
#include "tests/player/song_fixture.h"
#include "tests/support/support.h"

namespace ruzizi {
namespace {

// The song's first `frames` frames, mixed by the engine with the loops chosen.
std::vector<std::int16_t> engine_render(const Module& m, const PlayerConfig& config, bool vector_mix, std::size_t frames) {
    Player::State s;
    if (!engine_open(s, m, config, FrameSource{})) return {};
    s.vector_mix = vector_mix;
    const std::size_t width = config.stereo ? 2 : 1;
    std::vector<std::int16_t> out(frames * width);
    std::size_t done = 0;
    while (done < frames) {
        std::uint64_t tick = engine_tick(s);
        if (tick == 0) break;
        while (tick != 0 && done < frames) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({tick, frames - done, MIX_CHUNK_FRAMES}));
            mix_frames(s, n);
            write_frames(s, out.data() + done * width, n);
            tick -= n;
            done += n;
        }
    }
    out.resize(done * width);
    return out;
}

TEST(Mixer, ScalarAndSse2LoopsGiveTheSameFrames) {
    SKIP_WITHOUT_CORPUS();
    for (const char* name : {"m-sundance.mod", "m-inside_out.s3m", "m-fall1.mtm"}) {
        BankedModule module{corpus_dir() / name};
        ASSERT_TRUE(module.get()) << name;
        for (const bool stereo : {true, false}) {
            for (const Interpolation interpolation : {Interpolation::LINEAR, Interpolation::NONE}) {
                SCOPED_TRACE(testing::Message() << name << (stereo ? " stereo" : " mono")
                                                << (interpolation == Interpolation::LINEAR ? " linear" : " none"));
                PlayerConfig config;
                config.stereo = stereo;
                config.interpolation = interpolation;
                config.rate = 22050;
                const std::vector<std::int16_t> vector = engine_render(*module.get(), config, true, 30 * 22050);
                const std::vector<std::int16_t> scalar = engine_render(*module.get(), config, false, 30 * 22050);
                ASSERT_EQ(vector.size(), (stereo ? 2u : 1u) * 30 * 22050);
                EXPECT_TRUE(std::any_of(vector.begin(), vector.end(), [](std::int16_t v) { return std::abs(v) > 1000; }));
                EXPECT_EQ(vector, scalar);
            }
        }
    }
}

// A sample of frames 0 and 64 in turn, played at half a frame per output frame: C-4 of
// a PC tracker's clock sounds at exactly 8363 Hz, rendered at twice that.
std::vector<std::int16_t> half_step_render(Interpolation interpolation) {
    TestSong song;
    song.type = "MTM";
    song.samples[0].data.resize(1000);
    for (std::size_t i = 0; i < 1000; ++i) song.samples[0].data[i] = static_cast<std::int8_t>(i % 2 == 0 ? 0 : 64);
    song.at(0, 0, 0, {sample(0), note(48)});
    PlayerConfig config;
    config.rate = 2 * 8363;
    config.stereo = false;
    config.interpolation = interpolation;
    std::vector<std::int16_t> out(400);
    (void)open_player(song.build(), config)->render(out.data(), out.size());
    return {out.begin() + 100, out.end()};  // past the rise of the note's gain
}

TEST(Mixer, WithoutInterpolationEachFrameIsHeldAndLinearGoesBetween) {
    const std::vector<std::int16_t> held = half_step_render(Interpolation::NONE);
    const std::vector<std::int16_t> linear = half_step_render(Interpolation::LINEAR);
    const int high = *std::max_element(held.begin(), held.end());
    ASSERT_GT(high, 1000);
    for (std::size_t i = 0; i + 1 < held.size(); i += 2) {
        SCOPED_TRACE(i);
        ASSERT_EQ(held[i], held[i + 1]);  // frame 100 is the start of frame 50 of the sample
        ASSERT_TRUE(held[i] == 0 || held[i] == high);
        ASSERT_EQ(linear[i], held[i]);
        ASSERT_NEAR(linear[i + 1], high / 2, 1);  // halfway to the next frame
    }
}

TEST(Mixer, StereoSeparationNarrowsThePanningTowardsTheMiddle) {
    struct Case {
        std::uint8_t separation;
        double right_over_left;  // channel 0 is panned hard left
    };
    const Case cases[] = {{100, 0.0}, {50, 64.0 / 191}, {0, 128.0 / 127}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.separation));
        TestSong song;
        song.samples[0] = {1000, 0, 1000, 8363, 64};
        song.at(0, 0, 0, {sample(0), note(48)});
        PlayerConfig config;
        config.separation = c.separation;
        std::vector<std::int16_t> out(2 * 1000);
        ASSERT_EQ(open_player(song.build(), config)->render(out.data(), 1000), 1000u);
        const double left = out[2 * 999];
        const double right = out[2 * 999 + 1];
        ASSERT_GT(left, 200);
        EXPECT_NEAR(right / left, c.right_over_left, 0.01);
    }
}

// One note on channel 0 of a song of each format and channel count, against the same
// note in a 4-channel song of that format: MODs share full scale by the count (from 2
// to 8 channels), MTM and ULT give a channel the same level at any count, the others
// share it by the root of the count.
TEST(Mixer, EachFormatSetsAChannelsLevelByItsOwnRuleForTheChannelCount) {
    struct Case {
        const char* type;
        unsigned channels;
        double level;  // against 4 channels
    };
    const Case cases[] = {
        {"Protracker", 1, 2.0},          {"Protracker", 2, 2.0},          {"Protracker", 8, 0.5},
        {"Protracker", 16, 0.5},         {"Fasttracker", 6, 4.0 / 6},     {"MTM", 1, 1.0},
        {"MTM", 32, 1.0},                {"Ultra Tracker V1.4", 2, 1.0},  {"Ultra Tracker V1.6", 18, 1.0},
        {"Screamtracker 3", 1, 2.0},     {"Screamtracker 3", 16, 0.5},    {"Farandole", 16, 0.5},
    };
    const auto level = [](const char* type, unsigned channels) {
        TestSong song;
        song.type = type;
        song.channels = channels;
        song.samples[0] = {1000, 0, 1000, 8363, 64, std::vector<std::int8_t>(1000, 100)};
        song.at(0, 0, 0, {sample(0), note(48)});
        PlayerConfig config;
        config.stereo = false;
        std::vector<std::int16_t> out(1000);
        EXPECT_EQ(open_player(song.build(), config)->render(out.data(), out.size()), out.size());
        return static_cast<double>(out.back());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ", " + std::to_string(c.channels) + " channels");
        const double four = level(c.type, 4);
        ASSERT_GT(four, 2000);
        EXPECT_NEAR(level(c.type, c.channels) / four, c.level, 0.01 * c.level);
    }
}

}  // namespace
}  // namespace ruzizi
