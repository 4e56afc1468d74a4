// The listener's controls: playing for ever, seeking, muting, channel volumes, the gain,
// float output and the channels' levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/player/song_fixture.h"

namespace ruzizi {
namespace {

// Four channels of looped notes that slide, swing and change speed and tempo, and a jump
// from the last order back to the second: a seam where a gap or a click would show.
void busy_song(TestSong& song) {
    song.orders = {0, 1, 2};
    song.pattern_rows = {4, 4, 4};
    TestSample looped;
    looped.length = 600;
    looped.loop_start = 100;
    looped.loop_end = 600;
    for (std::uint32_t i = 0; i < looped.length; ++i) looped.data.push_back(static_cast<std::int8_t>((i * 37) % 200 - 100));
    song.samples = {looped, looped};
    song.samples[1].volume = 40;
    song.at(0, 0, 0, {sample(0), note(48), fx(0x4, 0x46)});
    song.at(0, 0, 1, {sample(1), note(55)});
    song.at(0, 2, 2, {sample(0), note(36), fx(0xA, 0x02)});
    song.at(1, 0, 3, {sample(1), note(60), fx(0xF, 0x04)});
    song.at(1, 2, 0, {note(52), fx(0x3, 0x08)});
    song.at(2, 0, 1, {fx(0xF, 0x8C)});
    song.at(2, 1, 2, {sample(1), note(43), fx(0x0, 0x37)});
    song.at(2, 3, 3, {fx(0xB, 0x01)});
}

std::vector<std::int16_t> render_all(Player& player, std::size_t frames, std::size_t width = 2) {
    std::vector<std::int16_t> out(frames * width);
    out.resize(player.render(out.data(), frames) * width);
    return out;
}

TEST(PlayerForever, RendersThePassesFrameForFrameAndGoesOn) {
    TestSong song;
    busy_song(song);
    const Module& m = song.build();
    PlayerConfig forever;
    forever.forever = true;
    forever.loops = 2;         // not used
    forever.fade_seconds = 2;  // not used
    EXPECT_EQ(render_length_of(m, forever, 123456789), 123456789u);
    const SongLength length = song_length_of(m);
    EXPECT_EQ(length.rows, 3u * 4);  // one pass, whatever a player is set to

    std::unique_ptr<Player> endless = open_player(m, forever);
    std::uint64_t played = 0;
    for (const std::uint32_t loops : {3u, 5u}) {
        SCOPED_TRACE(loops);
        PlayerConfig passes;
        passes.loops = loops;
        const std::uint64_t frames = render_length_of(m, passes) - passes.rate / 10;  // less the closing ramp
        std::unique_ptr<Player> counted = open_player(m, passes);
        (void)render_all(*counted, played);
        const std::vector<std::int16_t> want = render_all(*counted, frames - played);
        ASSERT_EQ(want.size(), 2 * (frames - played));
        EXPECT_EQ(render_all(*endless, frames - played), want);
        played = frames;
    }
    EXPECT_GT(played, 3 * static_cast<std::uint64_t>(length.seconds * 44100));  // later passes start at order 1
    EXPECT_EQ(render_all(*endless, 100000).size(), 2u * 100000);
    EXPECT_FALSE(endless->ended());
    EXPECT_LT(endless->position().seconds, length.seconds);  // song time within the pass
    EXPECT_NEAR(endless->position().rendered_seconds, static_cast<double>(played + 100000) / 44100, 1e-9);
}

// A player rendered frame by frame until its position reads `seconds`; false when it
// never does.
bool render_to(Player& player, double seconds) {
    std::int16_t frame[2];
    for (unsigned guard = 0; guard < 10 * 44100; ++guard) {
        if (player.position().seconds == seconds) return true;
        if (player.render(frame, 1) != 1) return false;
    }
    return false;
}

TEST(PlayerSeek, ToATimeLandsWithinATickAsIfTheSongHadPlayedThere) {
    TestSong song;
    busy_song(song);
    const Module& m = song.build();
    const double pass = song_length_of(m).seconds;
    for (const double t : {0.0, 0.3, 0.4799, 0.7123, 1.0, pass - 0.001}) {
        SCOPED_TRACE(t);
        std::unique_ptr<Player> player = open_player(m, {});
        (void)render_all(*player, 3000);
        ASSERT_EQ(player->seek_seconds(t), 1);
        const PlayPosition at = player->position();
        EXPECT_NEAR(at.seconds, t, 1.0 / 44100);  // within a frame, so within a tick
        // The song as it plays from there; the first frames may differ while a gain ramp
        // of the straight render ends.
        std::unique_ptr<Player> straight = open_player(m, {});
        ASSERT_TRUE(render_to(*straight, at.seconds));
        EXPECT_EQ(straight->position().order, at.order);
        EXPECT_EQ(straight->position().row, at.row);
        EXPECT_EQ(straight->position().tick, at.tick);
        EXPECT_EQ(straight->position().speed, at.speed);
        EXPECT_EQ(straight->position().tempo, at.tempo);
        const std::vector<std::int16_t> want = render_all(*straight, 20000);
        const std::vector<std::int16_t> got = render_all(*player, 20000);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin() + 200, got.end(), want.begin() + 200));
    }
    std::unique_ptr<Player> player = open_player(m, {});
    EXPECT_EQ(player->seek_seconds(pass + 0.1), 0);  // past the pass: nothing changes
    EXPECT_EQ(player->seek_seconds(-1), 0);
    EXPECT_EQ(player->position().seconds, 0.0);
}

TEST(PlayerSeek, ToARowTakesTheTimeTheSongGotThere) {
    TestSong song;
    song.orders = {0, 1, 2};
    song.pattern_rows = {2, 2, 2};
    song.at(0, 0, 0, {fx(0xF, 0x03)});
    std::unique_ptr<Player> player = open_player(song.build(), {});
    // Before anything plays, the position is where the song starts, at its own speed.
    EXPECT_EQ(player->position().speed, 6u);
    EXPECT_EQ(player->position().tempo, 125u);
    ASSERT_EQ(player->seek_order(1, 1), 1);
    EXPECT_NEAR(player->position().seconds, 3 * 3 * 0.02, 1e-9);
    // The position says where the seek landed at once, and the first tick plays there.
    for (bool ticked : {false, true}) {
        if (ticked) {
            ASSERT_TRUE(player->step_tick());
        }
        EXPECT_EQ(player->position().order, 1u);
        EXPECT_EQ(player->position().pattern, 1u);
        EXPECT_EQ(player->position().row, 1u);
        EXPECT_EQ(player->position().speed, 3u);
        EXPECT_EQ(player->position().tempo, 125u);
    }
    EXPECT_EQ(player->seek_order(1, 2), 0);  // the pattern has two rows
}

TEST(PlayerChannels, MutedEqualsVolumeZeroAndOnlyThatChannelFallsSilent) {
    TestSong song;
    busy_song(song);
    const Module& m = song.build();
    const std::uint64_t frames = render_length_of(m, {});
    std::unique_ptr<Player> muted = open_player(m, {});
    std::unique_ptr<Player> silent = open_player(m, {});
    std::unique_ptr<Player> plain = open_player(m, {});
    ASSERT_EQ(muted->set_channel_mute(1, true), 1);
    ASSERT_EQ(silent->set_channel_volume(1, 0), 1);
    EXPECT_EQ(muted->set_channel_mute(4, true), 0);  // the song has four channels
    EXPECT_EQ(silent->set_channel_volume(0, 1.5), 0);
    const std::vector<std::int16_t> a = render_all(*muted, frames + 1);
    const std::vector<std::int16_t> b = render_all(*silent, frames + 1);
    const std::vector<std::int16_t> c = render_all(*plain, frames + 1);
    EXPECT_EQ(a.size(), 2 * frames);  // the song's flow is the same
    EXPECT_EQ(b.size(), a.size());
    EXPECT_EQ(c.size(), a.size());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);

    // Half a channel's volume halves what it adds: channel 0 alone, then at half.
    TestSong one;
    one.samples[0] = {1000, 0, 1000, 8363, 64};
    one.at(0, 0, 0, {sample(0), note(48)});
    const Module& single = one.build();
    std::unique_ptr<Player> full = open_player(single, {});
    std::unique_ptr<Player> half = open_player(single, {});
    ASSERT_EQ(half->set_channel_volume(0, 0.5), 1);
    const std::vector<std::int16_t> loud = render_all(*full, 2000);
    const std::vector<std::int16_t> soft = render_all(*half, 2000);
    EXPECT_NEAR(soft[2 * 1999], loud[2 * 1999] / 2, 1);
}

TEST(PlayerOutput, FloatsAreTheMixOver32768UnclippedAndTheLevelIsTheChannelsPeak) {
    TestSong song;
    busy_song(song);
    const Module& m = song.build();
    for (const double gain_db : {0.0, 18.0}) {
        SCOPED_TRACE(gain_db);
        PlayerConfig config;
        config.gain_db = gain_db;
        std::unique_ptr<Player> ints = open_player(m, config);
        std::unique_ptr<Player> floats = open_player(m, config);
        std::vector<std::int16_t> i16(2 * 30000);
        std::vector<float> f32(2 * 30000);
        ASSERT_EQ(ints->render(i16.data(), 30000), 30000u);
        ASSERT_EQ(floats->render_float(f32.data(), 30000), 30000u);
        std::size_t clipped = 0;
        for (std::size_t k = 0; k < i16.size(); ++k) {
            if (i16[k] == 32767 || i16[k] == -32768) {
                ++clipped;
                EXPECT_GE(std::fabs(f32[k]), 32767.0f / 32768);
            } else {
                ASSERT_EQ(f32[k], static_cast<float>(i16[k]) / 32768) << k;
            }
        }
        EXPECT_EQ(clipped != 0, gain_db > 0);
        if (gain_db > 0) {
            EXPECT_GT(*std::max_element(f32.begin(), f32.end()), 1.0f);
        }
    }

    // One channel sounding alone: its level is the peak of the output, and 0 when muted.
    TestSong one;
    one.samples[0] = {1000, 0, 1000, 8363, 64};
    one.at(0, 0, 0, {sample(0), note(48)});
    const Module& alone = one.build();
    for (const double gain_db : {0.0, -6.0}) {
        SCOPED_TRACE(gain_db);
        std::unique_ptr<Player> player = open_player(alone, {});
        ASSERT_EQ(player->set_gain_db(gain_db), 1);
        EXPECT_EQ(player->channel(0).level, 0.0);
        std::vector<std::int16_t> out = render_all(*player, 2000);
        int peak = 0;
        for (const std::int16_t v : out) peak = std::max(peak, std::abs(int{v}));
        ASSERT_GT(peak, 100);
        EXPECT_NEAR(player->channel(0).level, peak / 32768.0, 1.5 / 32768);
        EXPECT_EQ(player->channel(1).level, 0.0);
        ASSERT_EQ(player->set_channel_mute(0, true), 1);
        (void)render_all(*player, 2000);
        (void)render_all(*player, 2000);  // the fall is over by now
        EXPECT_EQ(player->channel(0).level, 0.0);
    }
    std::unique_ptr<Player> player = open_player(alone, {});
    EXPECT_EQ(player->set_gain_db(PLAYER_MAX_GAIN_DB + 1), 0);
    PlayerConfig loud;
    loud.gain_db = PLAYER_MAX_GAIN_DB + 1;
    EXPECT_EQ(open_player(alone, loud), nullptr);
}

TEST(PlayerOutput, CallerFramesPlayAsTheBanksDo) {
    TestSong song;
    busy_song(song);
    const Module& m = song.build();
    std::vector<SampleFrames> frames;
    for (unsigned i = 0; i < m.sample_count; ++i) frames.push_back(banked_frames(m.samples[i].handle));
    std::unique_ptr<Player> given = open_player(m, frames.data(), frames.size(), {});
    ASSERT_TRUE(given);
    EXPECT_EQ(render_all(*given, 40000), render_all(*open_player(m, {}), 40000));
    // Samples the table does not reach are silent.
    std::unique_ptr<Player> none = open_player(m, nullptr, 0, {});
    const std::vector<std::int16_t> quiet = render_all(*none, 40000);
    EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](std::int16_t v) { return v == 0; }));
}

}  // namespace
}  // namespace ruzizi
