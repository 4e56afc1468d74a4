// Tick-level behaviour of the player on small songs built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/player/song_fixture.h"
#include "tests/support/far_fixture.h"
#include "tests/support/support.h"

namespace ruzizi {
namespace {

std::vector<std::int32_t> periods(const std::vector<TickState>& ticks) {
    std::vector<std::int32_t> out;
    for (const TickState& t : ticks) out.push_back(t.channel.period);
    return out;
}

std::vector<unsigned> volumes(const std::vector<TickState>& ticks) {
    std::vector<unsigned> out;
    for (const TickState& t : ticks) out.push_back(t.channel.volume);
    return out;
}

// Order and row of every row played, in order, until the song ends.
std::vector<std::pair<unsigned, unsigned>> rows_played(const Module& module) {
    std::vector<std::pair<unsigned, unsigned>> out;
    std::unique_ptr<Player> player = open_player(module, {});
    for (unsigned guard = 0; guard < 10000 && player->step_tick(); ++guard) {
        const PlayPosition p = player->position();
        if (p.tick == 0) out.emplace_back(p.order, p.row);
    }
    return out;
}

using Rows = std::vector<std::pair<unsigned, unsigned>>;

// Channel 0 at the first frame of each tick, rendered (mono, 8000 Hz, 160 frames a tick
// at tempo 125), so that the mixer ends the samples that run out.
std::vector<ChannelView> rendered_ticks(const Module& module, unsigned ticks) {
    PlayerConfig config;
    config.rate = 8000;
    config.stereo = false;
    std::unique_ptr<Player> player = open_player(module, config);
    std::vector<std::int16_t> out(160);
    std::vector<ChannelView> seen;
    for (unsigned t = 0; t < ticks && player->render(out.data(), 1) == 1; ++t) {
        seen.push_back(player->channel(0));
        (void)player->render(out.data(), out.size() - 1);
    }
    return seen;
}

TEST(PlayerTicks, ArpeggioStepsOnLaterTicksOnly) {
    TestSong pt;
    pt.at(0, 0, 0, {sample(0), note(48), fx(0x0, 0x47)});
    EXPECT_EQ(periods(play_ticks(pt.build(), 0, 6)), (std::vector<std::int32_t>{428, 339, 285, 428, 339, 285}));

    TestSong st3;
    st3.type = "Screamtracker 3";
    st3.at(0, 0, 0, {sample(0), note(48), fx(0x0, 0x47)});
    // C-4, E-4 and G-4 in quarter periods at 8363 Hz.
    EXPECT_EQ(periods(play_ticks(st3.build(), 0, 6)), (std::vector<std::int32_t>{1712, 1356, 1140, 1712, 1356, 1140}));
}

TEST(PlayerTicks, ArpeggioPastB3ReadsOnIntoTheNextFinetuneRow) {
    struct Case {
        const char* what;
        std::uint16_t rate;
        unsigned param;
        std::vector<std::int32_t> want;
    };
    const Case cases[] = {
        {"the row's terminating 0, then C-1 of finetune +1", 8363, 0x12, {113, 0, 850, 113, 0, 850}},
        {"further into the next row", 8363, 0x3F, {113, 802, 401, 113, 802, 401}},
        {"behind the last row, the words that follow the table", 8280, 0x12, {114, 0, 774, 114, 0, 774}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSong song;
        song.samples[0].rate = c.rate;
        song.at(0, 0, 0, {sample(0), note(71), fx(0x0, c.param)});
        EXPECT_EQ(periods(play_ticks(song.build(), 0, 6)), c.want);
    }
}

TEST(PlayerTicks, VibratoNeitherActsNorAdvancesOnTheFirstTick) {
    TestSong song;
    song.at(0, 0, 0, {sample(0), note(48), fx(0x4, 0x4F)});
    song.at(0, 1, 0, {fx(0x4, 0x00)});
    const std::vector<std::int32_t> got = periods(play_ticks(song.build(), 0, 8));
    // Position 0, 16, 32 on ticks 1..3; row 1 starts unmodulated, then goes on from position 80.
    EXPECT_EQ(got[0], 428);
    EXPECT_EQ(got[1], 428);
    EXPECT_EQ(got[2], 428 + (97 * 15 >> 7));
    EXPECT_EQ(got[3], 428 + (180 * 15 >> 7));
    EXPECT_EQ(got[6], 428);
    EXPECT_EQ(got[7], 428 + (235 * 15 >> 7));
}

TEST(PlayerTicks, FinetuneCommandChoosesTheTableRowOfLaterNotes) {
    TestSong song;
    song.samples[0].rate = 7895;  // finetune -8
    song.at(0, 0, 0, {sample(0), note(66)});
    song.at(0, 1, 0, {note(66), fx(0xE, 0x51)});
    song.at(0, 2, 0, {fx(0xE, 0x5F)});
    song.at(0, 3, 0, {note(66)});
    song.at(0, 4, 0, {sample(0)});
    song.at(0, 5, 0, {note(66), fx(0x3, 0x10)});
    const std::vector<std::int32_t> got = periods(play_ticks(song.build(), 0, 32));
    // F#-3 of the rows -8, +1 and -1: E5x without a note sets what the next note uses, a
    // lone instrument number brings the sample's own finetune back for the porta target.
    EXPECT_EQ((std::vector<std::int32_t>{got[0], got[6], got[12], got[18], got[24], got[30], got[31]}),
              (std::vector<std::int32_t>{160, 150, 150, 152, 152, 152, 160}));
}

TEST(PlayerTicks, RetriggerCountsTicksFromTheRowStart) {
    TestSong song;
    song.at(0, 0, 0, {sample(0), note(48), fx(0xE, 0x93)});
    song.at(0, 1, 0, {fx(0xE, 0x92)});
    std::vector<unsigned> starts;
    for (const TickState& t : play_ticks(song.build(), 0, 12)) starts.push_back(t.channel.starts);
    // With a note, tick 0 is the note itself; without one, tick 0 retriggers too.
    EXPECT_EQ(starts, (std::vector<unsigned>{1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5}));
}

TEST(PlayerTicks, RowDelayStartsNoNoteAndSkipsTheBreakTarget) {
    TestSong song;
    song.orders = {0, 1};
    song.pattern_rows = {64, 64};
    song.at(0, 0, 0, {sample(0), note(48), fx(0xE, 0xE1)});
    song.at(0, 0, 2, {fx(0xD, 0x02)});
    const Module& m = song.build();
    const std::vector<TickState> ticks = play_ticks(m, 0, 13);
    ASSERT_EQ(ticks.size(), 13u);
    EXPECT_EQ(ticks[11].at.row, 0u);  // the row lasts two times six ticks
    EXPECT_EQ(ticks[11].at.tick, 11u);
    EXPECT_EQ(ticks[11].channel.starts, 1u);  // the repetition starts no note
    EXPECT_EQ(ticks[12].at.order, 1u);
    EXPECT_EQ(ticks[12].at.row, 3u);
}

TEST(PlayerTicks, RowDelayRepeatsTheFineVolumeSlide) {
    TestSong song;
    song.samples[0].volume = 10;
    song.at(0, 0, 0, {sample(0), note(48), fx(0xE, 0xA2)});
    song.at(0, 0, 1, {fx(0xE, 0xE2)});
    const std::vector<unsigned> got = volumes(play_ticks(song.build(), 0, 19));
    EXPECT_EQ(got[0], 12u);
    EXPECT_EQ(got[6], 14u);
    EXPECT_EQ(got[12], 16u);
    EXPECT_EQ(got[18], 16u);  // the next row has no effect
}

TEST(PlayerFlow, BreakAndJumpOnOneRow) {
    struct Case {
        const char* what;
        TestEvent left, right;
        std::pair<unsigned, unsigned> next;
    };
    const Case cases[] = {
        {"jump right of the break resets the row", fx(0xD, 0x05), fx(0xB, 0x02), {2, 0}},
        {"break right of the jump gives the row", fx(0xB, 0x02), fx(0xD, 0x05), {2, 5}},
        {"break rows are decimal digits", fx(0xB, 0x02), fx(0xD, 0x12), {2, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSong song;
        song.orders = {0, 0, 1};
        song.pattern_rows = {1, 64};
        song.at(0, 0, 0, {c.left});
        song.at(0, 0, 1, {c.right});
        const Rows rows = rows_played(song.build());
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows[1], c.next);
    }
}

TEST(PlayerFlow, BreakInsideAPatternLoopKeepsTheLoopCounter) {
    TestSong song;
    song.orders = {0, 1};
    song.pattern_rows = {4, 1};
    song.at(0, 0, 0, {fx(0xE, 0x60)});
    song.at(0, 1, 1, {fx(0xD, 0x00)});
    song.at(1, 0, 0, {fx(0xB, 0x00)});
    song.at(1, 0, 1, {fx(0xD, 0x02)});
    song.at(0, 2, 0, {fx(0xE, 0x61)});
    // The second visit of order 1 comes with the loop counter at 1: a new state.
    EXPECT_EQ(rows_played(song.build()), (Rows{{0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}}));
}

TEST(PlayerFlow, PatternLoopAndBreakOnOneRow) {
    // ProTracker takes the loop jump, which clears the break's row, and still leaves the
    // pattern; multichannel trackers play the loop out and then break.
    struct Case {
        const char* type;
        Rows rows;
    };
    const Case cases[] = {
        {"Protracker", {{0, 0}, {0, 1}, {1, 0}}},
        {"Digital Tracker", {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 0}, {0, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TestSong song;
        song.type = c.type;
        song.orders = {0, 1};
        song.pattern_rows = {4, 4};
        song.at(0, 0, 0, {fx(0xE, 0x60)});
        song.at(0, 1, 0, {fx(0xE, 0x62)});
        song.at(0, 1, 1, {fx(0xD, 0x02)});
        Rows rows = rows_played(song.build());
        rows.resize(std::min(rows.size(), c.rows.size()));
        EXPECT_EQ(rows, c.rows);
    }
}

TEST(PlayerTicks, TonePortamentoTargetIsKeptByPlainNotesAndClearedWhenReached) {
    TestSong reached;
    reached.at(0, 0, 0, {sample(0), note(48)});
    reached.at(0, 1, 0, {note(47), fx(0x3, 0x08)});
    reached.at(0, 2, 0, {fx(0x2, 0x04)});
    reached.at(0, 3, 0, {fx(0x3, 0x08)});
    const std::vector<std::int32_t> got = periods(play_ticks(reached.build(), 0, 24));
    EXPECT_EQ((std::vector<std::int32_t>(got.begin() + 6, got.begin() + 12)), (std::vector<std::int32_t>{428, 436, 444, 452, 453, 453}));
    EXPECT_EQ(got[17], 473);
    EXPECT_EQ(got[23], 473);  // the target was cleared: 3xx no longer slides back

    TestSong kept;
    kept.at(0, 0, 0, {sample(0), note(48)});
    kept.at(0, 1, 0, {note(40), fx(0x3, 0x01)});
    kept.at(0, 2, 0, {note(48)});
    kept.at(0, 3, 0, {fx(0x3, 0x00)});
    const std::vector<std::int32_t> k = periods(play_ticks(kept.build(), 0, 20));
    EXPECT_EQ(k[12], 428);
    EXPECT_EQ(k[19], 429);  // still heading for the E of the earlier porta note
}

TEST(PlayerTicks, SampleOffsetMemory) {
    TestSong pt;
    pt.samples[0].length = 4000;
    pt.at(0, 0, 0, {sample(0), note(48), fx(0x9, 0x01)});
    pt.at(0, 1, 0, {note(48)});
    pt.at(0, 2, 0, {note(48), fx(0x9, 0x00)});
    pt.at(0, 3, 0, {sample(0), note(48)});
    std::vector<std::uint32_t> frames;
    const std::vector<TickState> ticks = play_ticks(pt.build(), 0, 19);
    for (unsigned row = 0; row < 4; ++row) frames.push_back(ticks[row * 6].channel.frame);
    // ProTracker adds the offset before and after the trigger, and keeps the sum.
    EXPECT_EQ(frames, (std::vector<std::uint32_t>{256, 512, 768, 0}));

    TestSong st3;
    st3.type = "Screamtracker 3";
    st3.samples[0] = {1000, 200, 600, 8363, 64};
    st3.at(0, 0, 0, {sample(0), note(48), fx(0x9, 0x01)});
    st3.at(0, 1, 0, {note(48)});
    st3.at(0, 2, 0, {sample(0), note(48)});
    st3.at(0, 3, 0, {note(48), fx(0x9, 0x04)});
    const std::vector<TickState> s = play_ticks(st3.build(), 0, 19);
    frames.clear();
    for (unsigned row = 0; row < 4; ++row) frames.push_back(s[row * 6].channel.frame);
    // Remembered without adding up, reset by an instrument, and wrapped into the loop.
    EXPECT_EQ(frames, (std::vector<std::uint32_t>{256, 256, 0, 200 + (1024 - 200) % 400}));
}

TEST(PlayerTicks, LoneInstrumentNumber) {
    for (const char* type : {"Protracker", "Screamtracker 3"}) {
        SCOPED_TRACE(type);
        TestSong song;
        song.type = type;
        song.samples = {{200, 0, 0, 8363, 60}, {1000, 0, 1000, 8363, 20}};
        song.at(0, 0, 0, {sample(0), note(48)});
        song.at(0, 1, 0, {sample(1)});
        const Module& m = song.build();
        const std::vector<TickState> ticks = play_ticks(m, 0, 7);
        EXPECT_EQ(ticks[6].channel.volume, 20u);  // the new default volume at once
        EXPECT_EQ(ticks[6].channel.starts, 1u);   // no restart

        // ProTracker plays the new sample's loop once the old pass has ended; Scream
        // Tracker keeps the sample that was playing, which has ended for good.
        std::unique_ptr<Player> player = open_player(m, {});
        std::vector<std::int16_t> out(2 * 44100);
        ASSERT_EQ(player->render(out.data(), 44100 / 4), 44100u / 4);
        EXPECT_EQ(player->channel(0).sounding, std::string(type) == "Protracker");
    }
}

// ProTracker: a note on an empty sample plays a pass of nothing; a lone instrument number
// of a looped sample then fills the next-loop registers, and that loop starts at once, from
// its loop start. The voice is swappable whether it never played before or a sample had
// played on it.
TEST(PlayerRender, LoneInstrumentAfterANoteOnAnEmptySampleStartsItsLoop) {
    struct Case {
        const char* name;
        bool played_before;  // a looped sample sounded before the note on the empty one
        bool swap_loops;     // the lone instrument's sample loops
    };
    for (const Case& c : {Case{"first note", false, true}, Case{"after a sample", true, true},
                          Case{"to an unlooped sample", false, false}}) {
        SCOPED_TRACE(c.name);
        TestSong song;
        song.samples = {{0, 0, 0, 8363, 64}, {1000, 100, 1000, 8363, 40}, {1000, 0, 0, 8363, 40}};
        unsigned row = 0;
        if (c.played_before) song.at(0, row++, 0, {sample(1), note(48)});
        song.at(0, row++, 0, {sample(0), note(48)});
        const unsigned swap_row = row;
        song.at(0, swap_row, 0, {sample(c.swap_loops ? 1 : 2)});
        const Module& m = song.build();

        const std::vector<ChannelView> ticks = rendered_ticks(m, 6 * swap_row + 2);
        ASSERT_EQ(ticks.size(), 6u * swap_row + 2);
        EXPECT_FALSE(ticks[6 * swap_row - 1].sounding);  // the empty sample's row is silent
        const ChannelView& swapped = ticks[6 * swap_row];  // one frame into the swap's row
        EXPECT_EQ(swapped.sounding, c.swap_loops);
        EXPECT_EQ(swapped.volume, 40u);
        EXPECT_EQ(swapped.starts, ticks[6 * swap_row - 1].starts);  // no note: the loop takes over
        EXPECT_EQ(swapped.period, ticks[6 * swap_row - 1].period);
        if (c.swap_loops) {
            EXPECT_EQ(swapped.frame, 101u);  // one output frame into the loop at 8287 Hz
        }

        // The frames: within the first two of the row the loop is heard.
        PlayerConfig config;
        config.rate = 8000;
        config.stereo = false;
        std::unique_ptr<Player> player = open_player(m, config);
        std::vector<std::int16_t> out(6 * 160 * swap_row + 2);
        ASSERT_EQ(player->render(out.data(), out.size()), out.size());
        EXPECT_EQ(*std::max_element(out.end() - 162, out.end() - 2), 0);
        EXPECT_EQ(std::max(out[out.size() - 2], out.back()) > 0, c.swap_loops);
    }
}

// The module behind the case above: channel 0 starts an empty sample, then swaps a looped
// one in, out to the empty one again and back, every four rows. Alone it sounds after each
// swap in and is silent once the loop pass after each swap out has ended.
TEST(PlayerRender, ProTrackerSwapBetweenAnEmptyAndALoopedSample) {
    SKIP_WITHOUT_CORPUS();
    BankedModule module{corpus_dir() / "openmpt-mod-PTSwapEmpty.mod"};
    ASSERT_TRUE(module.get());
    PlayerConfig config;
    config.rate = 8000;
    config.stereo = false;
    std::unique_ptr<Player> player = open_player(*module.get(), config);
    for (unsigned c = 1; c < 4; ++c) ASSERT_EQ(player->set_channel_mute(c, true), 1);
    constexpr std::size_t ROW = 6 * 160;  // speed 6, tempo 125
    std::vector<std::int16_t> out(17 * ROW);
    ASSERT_EQ(player->render(out.data(), out.size()), out.size());
    const auto peak = [&](std::size_t from, std::size_t to) {
        int most = 0;
        for (std::size_t i = from; i < to; ++i) most = std::max(most, std::abs(int{out[i]}));
        return most;
    };
    EXPECT_EQ(peak(0, ROW), 0);  // the empty sample
    for (unsigned swap_in = 1; swap_in < 17; swap_in += 4) {
        SCOPED_TRACE(swap_in);
        EXPECT_GT(peak(swap_in * ROW + 2, (swap_in + 1) * ROW), 300);
        EXPECT_EQ(peak((swap_in + 3) * ROW, (swap_in + 4) * ROW - 1), 0);  // its loop pass ended in the row before
    }
}

TEST(PlayerTicks, PeriodLimits) {
    TestSong strict;
    strict.at(0, 0, 0, {sample(0), note(70), fx(0x1, 0x10)});
    EXPECT_EQ(periods(play_ticks(strict.build(), 0, 6)).back(), 113);

    TestSong wide;
    wide.type = "Fasttracker";
    wide.at(0, 0, 0, {sample(0), note(70), fx(0x1, 0x10)});
    EXPECT_EQ(periods(play_ticks(wide.build(), 0, 6)).back(), 120 - 5 * 16);

    // B-3 of finetune +4 is 110 in the table; ProTracker's own limits sound it at 113.
    for (const char* type : {"Protracker", "Fasttracker"}) {
        SCOPED_TRACE(type);
        TestSong tuned;
        tuned.type = type;
        tuned.samples[0].rate = 8581;
        tuned.at(0, 0, 0, {sample(0), note(71)});
        const ChannelView b3 = play_ticks(tuned.build(), 0, 1).back().channel;
        EXPECT_EQ(b3.period, 110);
        EXPECT_NEAR(b3.frequency, 3546895.0 / (std::string(type) == "Protracker" ? 113 : 110), 0.01);
    }

    TestSong st3;
    st3.type = "Screamtracker 3";
    st3.at(0, 0, 0, {sample(0), note(95), s3m(OP_S3M_F, 0x7F)});
    st3.at(0, 0, 1, {sample(0), note(0), s3m(OP_S3M_E, 0x7F)});
    st3.at(0, 1, 1, {s3m(OP_S3M_E, 0x7F)});
    st3.at(0, 2, 1, {s3m(OP_S3M_E, 0x7F)});
    const Module& m = st3.build();
    const TickState up = play_ticks(m, 0, 6).back();
    EXPECT_EQ(up.channel.period, 0);
    EXPECT_EQ(up.channel.frequency, 0.0);  // period 0 stops the sound
    EXPECT_EQ(play_ticks(m, 1, 18).back().channel.period, 32767);
}

TEST(PlayerTicks, ScreamTrackerPlaysAPeriodAVibratoDroveBelowZeroAtTheCap) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.samples[0].rate = 65535;
    song.at(0, 0, 0, {sample(0), note(95), fx(0x4, 0xFF)});  // B-7: period 14
    const std::vector<TickState> ticks = play_ticks(song.build(), 0, 5);
    const double clock = 14317056.0;
    // Ticks 1 to 4 add 0, 118, 22 and -115 to the period: the small ones are floored at
    // 64, the one below 0 wraps past the cap of 32767.
    EXPECT_EQ(periods(ticks), (std::vector<std::int32_t>{14, 14, 132, 36, -101}));
    const double want[] = {clock / 64, clock / 64, clock / 132, clock / 64, clock / 32767};
    for (unsigned t = 0; t < 5; ++t) EXPECT_NEAR(ticks[t].channel.frequency, want[t], 0.01) << "tick " << t;
}

TEST(PlayerTicks, MiddleCSoundsAtTheClockOfTheSongsTracker) {
    struct Case {
        const char* type;
        double hz;
    };
    const Case cases[] = {
        {"Protracker", 3546895.0 / 428},  // the Amiga's PAL clock
        {"Fasttracker", 3546895.0 / 428},
        {"MTM", 8363},                    // PC trackers: the sample's own rate
        {"Ultra Tracker V1.6", 8363},
        {"669", 8363},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TestSong song;
        song.type = c.type;
        song.at(0, 0, 0, {sample(0), note(48)});
        EXPECT_NEAR(play_ticks(song.build(), 0, 1).back().channel.frequency, c.hz, 0.01);
    }
}

TEST(PlayerTicks, ScreamTrackerVolumeSlidesAndSharedMemory) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.samples[0].volume = 32;
    song.at(0, 0, 0, {sample(0), note(48), s3m(OP_S3M_D, 0x04)});
    song.at(0, 1, 0, {s3m(OP_S3M_D, 0x00)});
    song.at(0, 2, 0, {s3m(OP_S3M_D, 0x3F)});
    song.at(0, 3, 0, {s3m(OP_S3M_D, 0xF2)});
    song.at(0, 4, 0, {s3m(OP_S3M_E, 0x00)});
    const std::vector<TickState> ticks = play_ticks(song.build(), 0, 30);
    const std::vector<unsigned> v = volumes(ticks);
    EXPECT_EQ(v[0], 32u);   // a normal slide does nothing on the first tick
    EXPECT_EQ(v[5], 12u);   // 5 x -4
    EXPECT_EQ(v[11], 0u);   // D00 repeats -4 and stops at 0
    EXPECT_EQ(v[12], 3u);   // fine up on the first tick only
    EXPECT_EQ(v[17], 3u);
    EXPECT_EQ(v[18], 1u);   // fine down
    // E00 takes the last parameter of any command (F2): a fine slide down by 4 x 2.
    EXPECT_EQ(ticks[24].channel.period, 1712 + 8);
    EXPECT_EQ(ticks[29].channel.period, 1712 + 8);
}

TEST(PlayerTicks, ScreamTrackerLSlidesAfterTheFirstTickOnlyAndItsFineFormsDoNothing) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.speed = 4;
    song.at(0, 0, 0, {sample(0), note(48), fx(0x3, 0x10)});
    song.at(0, 1, 0, {note(50), fx(0x5, 0xF1)});  // fine down: nothing, but the porta runs
    song.at(0, 2, 0, {fx(0x5, 0x0E)});
    const std::vector<TickState> ticks = play_ticks(song.build(), 0, 12);
    const std::vector<std::int32_t> p = periods(ticks);
    const std::vector<unsigned> v = volumes(ticks);
    EXPECT_EQ((std::vector<std::int32_t>(p.begin() + 4, p.begin() + 8)), (std::vector<std::int32_t>{1712, 1648, 1584, 1524}));
    EXPECT_EQ((std::vector<unsigned>(v.begin() + 4, v.end())), (std::vector<unsigned>{63, 63, 63, 63, 63, 49, 35, 21}));
}

TEST(PlayerTicks, ScreamTrackerTonePortamentoRestartsAnEndedSampleOnlyWithAnInstrument) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.samples[0].length = 100;  // over within the first tick
    song.at(0, 0, 0, {sample(0), note(48)});
    song.at(0, 1, 0, {note(50), fx(0x3, 0x10)});
    song.at(0, 2, 0, {sample(0), note(50), fx(0x3, 0x10)});
    const std::vector<ChannelView> seen = rendered_ticks(song.build(), 13);
    ASSERT_EQ(seen.size(), 13u);
    EXPECT_FALSE(seen[6].sounding);
    EXPECT_EQ(seen[6].starts, 1u);
    EXPECT_TRUE(seen[12].sounding);
    EXPECT_EQ(seen[12].starts, 2u);
}

TEST(PlayerTicks, ScreamTrackerTremoloAndArpeggioMemory) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.samples[0].volume = 32;
    song.at(0, 0, 0, {sample(0), note(48), fx(0x6, 0x44)});
    song.at(0, 1, 0, {fx(0x0, 0x47)});
    song.at(0, 2, 0, {fx(0x0, 0x00)});
    const std::vector<TickState> ticks = play_ticks(song.build(), 0, 18);
    const std::vector<unsigned> v = volumes(ticks);
    // R is a tremolo here, with half of ProTracker's depth: 32, then the sine from 0 on.
    EXPECT_EQ((std::vector<unsigned>(v.begin(), v.begin() + 4)), (std::vector<unsigned>{32, 32, 32 + (97 * 4 >> 7), 32 + (180 * 4 >> 7)}));
    EXPECT_EQ(ticks[7].channel.period, 1356);
    EXPECT_EQ(ticks[14].channel.period, 1140);  // J00 repeats the last parameter
}

TEST(PlayerTicks, ScreamTrackerTremoloSwingsAroundTheSetVolumeAndKeepsWhereItEnds) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.samples[0].volume = 32;
    song.at(0, 0, 0, {sample(0), note(48)});
    song.at(0, 1, 0, {s3m(OP_S3M_D, 0x04)});
    song.at(0, 2, 0, {fx(0x6, 0x48)});
    song.at(0, 4, 0, {fx(0x6, 0x04)});
    const std::vector<unsigned> v = volumes(play_ticks(song.build(), 0, 30));
    EXPECT_EQ((std::vector<unsigned>(v.begin() + 6, v.begin() + 12)), (std::vector<unsigned>{32, 28, 24, 20, 16, 12}));
    // Around 32, which the slide did not move: 0, then the sine at steps of 16.
    EXPECT_EQ((std::vector<unsigned>(v.begin() + 12, v.begin() + 18)), (std::vector<unsigned>{12, 32, 38, 43, 46, 47}));
    EXPECT_EQ(v[23], 47u);  // a row without command keeps the volume the tremolo left
    // R04: the speed is 0, not the one before, so the position stays at 80.
    EXPECT_EQ((std::vector<unsigned>(v.begin() + 24, v.begin() + 30)), (std::vector<unsigned>{47, 39, 39, 39, 39, 39}));
}

TEST(PlayerRender, SoundingVoicesFadeOutAfterTheLastTick) {
    TestSong song;
    song.samples[0] = {1000, 0, 1000, 8363, 64};  // constant frames, looped
    song.pattern_rows = {1};
    song.at(0, 0, 0, {sample(0), note(48)});
    PlayerConfig config;
    config.rate = 8000;
    config.stereo = false;
    const Module& m = song.build();
    const std::uint64_t song_frames = 6 * 160;
    ASSERT_EQ(render_length_of(m, config), song_frames + 800);
    std::vector<std::int16_t> out(song_frames + 800);
    ASSERT_EQ(open_player(m, config)->render(out.data(), out.size()), out.size());
    const int level = out[song_frames - 1];
    ASSERT_GT(level, 100);
    EXPECT_NEAR(out[song_frames + 400], level / 2, level / 20);
    EXPECT_LE(std::abs(int{out.back()}), level / 50);
}

TEST(PlayerRender, AVoiceFallingSilentKeepsItsPitchThroughTheFall) {
    TestSong song;
    song.samples[0] = {1000, 0, 1000, 8363, 64};
    song.at(0, 0, 0, {sample(0), note(48), fx(0x4, 0x4F)});
    song.at(0, 1, 0, {fx(0xC, 0x00)});  // back to the plain period, and silent
    PlayerConfig config;
    config.rate = 8000;
    config.stereo = false;
    std::unique_ptr<Player> player = open_player(song.build(), config);
    std::vector<std::int16_t> out(160);  // one tick
    std::vector<double> heard;
    for (int tick = 0; tick < 8; ++tick) {
        ASSERT_EQ(player->render(out.data(), out.size()), out.size());
        heard.push_back(player->channel(0).frequency);
    }
    const double plain = heard[0];
    ASSERT_NE(heard[5], plain);
    EXPECT_EQ(heard[6], heard[5]);  // the ramp down plays at the vibrato's last pitch
    EXPECT_EQ(heard[7], plain);
}

TEST(PlayerRender, PeriodZeroHoldsTheFrameItReached) {
    // An arpeggio past B-3 reads ProTracker's table terminator: the sample stops where it
    // was and that frame goes on sounding.
    TestSong song;
    song.samples[0] = {1000, 0, 1000, 8363, 64};
    song.at(0, 0, 0, {sample(0), note(71), fx(0x0, 0x11)});
    PlayerConfig config;
    config.rate = 8000;
    config.stereo = false;
    std::unique_ptr<Player> player = open_player(song.build(), config);
    std::vector<std::int16_t> tick(160);
    ASSERT_EQ(player->render(tick.data(), tick.size()), tick.size());
    ASSERT_EQ(player->render(tick.data(), tick.size()), tick.size());
    const std::uint32_t frozen_at = player->channel(0).frame;
    ASSERT_EQ(player->render(tick.data(), tick.size()), tick.size());
    EXPECT_EQ(player->channel(0).period, 0);
    EXPECT_EQ(player->channel(0).frame, frozen_at);
    EXPECT_GT(tick.back(), 0);
    EXPECT_EQ(tick.front(), tick.back());
}

TEST(PlayerRender, FadeOutPlaysOnAfterTheLastPass) {
    TestSong song;
    song.samples[0] = {1000, 0, 1000, 8363, 64};
    song.pattern_rows = {2};
    song.at(0, 0, 0, {sample(0), note(48)});
    PlayerConfig config;
    config.rate = 8000;
    config.stereo = false;
    config.fade_seconds = 1;
    const Module& m = song.build();
    const std::uint64_t pass = 2 * 6 * 160;
    const std::uint64_t frames = render_length_of(m, config);
    EXPECT_GE(frames, pass + 8000);
    EXPECT_LE(frames, pass + 8000 + 160);  // to the end of the tick the fade ends in
    std::vector<std::int16_t> out(frames);
    std::unique_ptr<Player> player = open_player(m, config);
    ASSERT_EQ(player->render(out.data(), out.size()), frames);
    const auto peak = [&](std::uint64_t from, std::uint64_t to) {
        int p = 0;
        for (std::uint64_t i = from; i < to; ++i) p = std::max(p, std::abs(int{out[i]}));
        return p;
    };
    EXPECT_GT(peak(pass, pass + 800), 4 * peak(frames - 800, frames));
}

TEST(PlayerTiming, SpeedAndTempoCommands) {
    struct Case {
        const char* type;
        std::vector<unsigned> params;  // of the one cell's F commands
        double seconds;
    };
    const char* const ult = "Ultra Tracker V1.6";
    const Case cases[] = {
        {"Protracker", {0x20}, 0.02 + 5 * 2.5 / 32},  // tempo 32, from the next tick on
        {"Fasttracker", {0x20}, 6 * 2.5 / 32},        // tempo 32 at once
        {"Screamtracker 3", {0x20}, 32 * 0.02},       // speed 32
        {"Screamtracker 3", {0x21}, 6 * 2.5 / 33},
        {"Protracker", {0x00}, 6 * 0.02},             // ignored
        {"Protracker", {0x03, 0x00}, 3 * 0.02},
        {ult, {0x2F}, 47 * 0.02},
        {ult, {0x30}, 6 * 2.5 / 48},
        {ult, {0x03, 0x00}, 6 * 0.02},  // 00 restores speed 6
        {ult, {0x28, 0x1F}, 31 * 0.02},
        {ult, {0x2F, 0x30}, 47 * 0.02},  // the tempo beside a speed is passed over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " F" << std::hex << c.params[0]);
        TestSong song;
        song.type = c.type;
        song.pattern_rows = {1};
        std::vector<TestEvent> events;
        for (unsigned p : c.params) events.push_back(fx(0xF, p));
        song.at(0, 0, 0, events);
        const SongLength length = song_length_of(song.build());
        EXPECT_NEAR(length.seconds, c.seconds, 1e-9);
        EXPECT_EQ(length.rows, 1u);
    }
}

TEST(PlayerTiming, MultiTrackerRowSettingOnlySpeedOrTempoResetsTheOther) {
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned, unsigned>> commands;  // (channel, F parameter) on the song's one row
        double seconds;
    };
    // The song starts at speed 3 and tempo 150.
    const Case cases[] = {
        {"a speed alone brings tempo 125", {{0, 0x04}}, 4 * 2.5 / 125},
        {"a tempo alone brings speed 6", {{0, 0x64}}, 6 * 2.5 / 100},
        {"both in one cell keep both", {{0, 0x04}, {0, 0x64}}, 4 * 2.5 / 100},
        {"both on one row in two channels keep both", {{0, 0x04}, {1, 0x64}}, 4 * 2.5 / 100},
        {"no command keeps the song's", {}, 3 * 2.5 / 150},
    };
    for (const char* type : {"MTM", "Fasttracker"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << type << ": " << c.what);
            TestSong song;
            song.type = type;
            song.speed = 3;
            song.tempo = 150;
            song.pattern_rows = {1};
            std::vector<TestEvent> cells[2];
            for (const auto& [channel, param] : c.commands) cells[channel].push_back(fx(0xF, param));
            for (unsigned ch = 0; ch < 2; ++ch) song.at(0, 0, ch, cells[ch]);
            double want = c.seconds;
            if (std::string(type) != "MTM") {
                // Without the reset the other value stays at the song's.
                unsigned speed = 3, tempo = 150;
                for (const auto& command : c.commands) (command.second < 32 ? speed : tempo) = command.second;
                want = speed * 2.5 / tempo;
            }
            EXPECT_NEAR(song_length_of(song.build()).seconds, want, 1e-9);
        }
    }
}

TEST(PlayerTiming, FarandoleSongsStoredAtTempo88PlayAtTempo80) {
    // The header's tempo is the song's speed; row 2 sets speed 3 with the tempo command.
    for (const std::uint8_t speed : {std::uint8_t{4}, std::uint8_t{6}}) {
        SCOPED_TRACE(static_cast<int>(speed));
        FarFixture far;
        far.speed = speed;
        far.patterns[0].break_row = 2;
        far_put_event(far.patterns[0], 3, 0, {});
        far_put_event(far.patterns[0], 2, 0, FarEvent{.effect = 0xF3});
        Loaded loaded = load_bytes(far.build());
        ASSERT_TRUE(loaded.module);
        Module& m = *loaded.module;
        ASSERT_EQ(m.initial_tempo, 88);
        const unsigned ticks = 2u * speed + 2 * 3;
        SongLength length = song_length_of(m);
        EXPECT_EQ(length.rows, 4u);
        EXPECT_NEAR(length.seconds, ticks * 2.5 / 80, 1e-9);
        // 1378.125 frames a tick at 44100 Hz, the fraction carried; then the closing ramp.
        EXPECT_EQ(render_length_of(m, {}), ticks * 1378125u / 1000 + 4410);

        m.initial_tempo = 100;  // a Farandole ORB that starts at another tempo plays at it
        EXPECT_NEAR(song_length_of(m).seconds, ticks * 2.5 / 100, 1e-9);
    }
}

TEST(PlayerTiming, OnlyTheStartOfAFarandoleSongMovesFromTempo88) {
    struct Case {
        const char* type;
        double seconds;  // a row at the song's tempo 88, then one after an F58 (tempo 88)
    };
    const Case cases[] = {
        {"Farandole", 6 * 2.5 / 80 + 6 * 2.5 / 88},
        {"MTM", 2 * 6 * 2.5 / 88},
        {"Protracker", 2 * 6 * 2.5 / 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TestSong song;
        song.type = c.type;
        song.tempo = 88;
        song.pattern_rows = {2};
        song.at(0, 1, 0, {fx(0xF, 0x58)});
        EXPECT_NEAR(song_length_of(song.build()).seconds, c.seconds, 1e-9);
    }
}

TEST(PlayerTiming, TicksCarryTheFractionOfAFrame) {
    // 2.5 / 33 seconds is 3340.9 frames at 44100 Hz: 33 ticks last 110250 frames, not 33 * 3340.
    TestSong song;
    song.tempo = 33;
    song.speed = 3;
    song.pattern_rows = {11};
    EXPECT_EQ(render_length_of(song.build(), {}), 110250u + 44100 / 10);  // and the closing ramp
}

TEST(PlayerEnd, SongsEndWhereTheyWouldRepeat) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> orders;
        std::vector<unsigned> rows;
        std::vector<std::pair<std::pair<unsigned, unsigned>, TestEvent>> effects;  // (pattern, row), effect
        std::uint64_t played;
    };
    const Case cases[] = {
        {"one row", {0}, {1}, {}, 1},
        {"after the last order", {0, 0}, {4}, {}, 8},
        {"a jump back", {0, 1, 2}, {2, 3, 2}, {{{2, 1}, fx(0xB, 0x01)}}, 7},
        {"a break into the last order", {0, 1}, {8, 8}, {{{0, 1}, fx(0xD, 0x06)}}, 4},
        {"a pattern loop", {0}, {4}, {{{0, 1}, fx(0xE, 0x60)}, {{0, 2}, fx(0xE, 0x62)}}, 8},
        {"an order naming no pattern", {0, 7, 0}, {2}, {}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSong song;
        song.orders = c.orders;
        song.pattern_rows = c.rows;
        for (const auto& [where, effect] : c.effects) song.at(where.first, where.second, 0, {effect});
        const Module& m = song.build();
        const SongLength length = song_length_of(m);
        EXPECT_EQ(length.rows, c.played);
        EXPECT_NEAR(length.seconds, static_cast<double>(c.played) * 6 * 0.02, 1e-9);
        EXPECT_EQ(rows_played(m).size(), c.played);
    }
}

TEST(PlayerEnd, ScreamTrackerOrderListSkipsItsMarkersAndEndsAtTheFirstEnd) {
    struct Case {
        const char* what;
        const char* type;
        std::vector<std::uint8_t> orders;
        Rows rows;
    };
    const Case cases[] = {
        {"+++ passed over, --- ends", "Screamtracker 3", {0, 254, 1, 254, 254, 0, 255, 1}, {{0, 0}, {2, 0}, {5, 0}}},
        {"without a ---, the zeros behind the list are no orders", "Screamtracker 3", {0, 254, 1}, {{0, 0}}},
        {"a list that stops at --- is the song", "Screamtracker 3", {0, 255, 1, 255}, {{0, 0}}},
        {"ProTracker rules know no markers", "Protracker", {0, 254, 1, 255}, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSong song;
        song.type = c.type;
        song.orders = c.orders;
        song.song_length = 1;
        song.pattern_rows = {1, 1};
        EXPECT_EQ(rows_played(song.build()), c.rows);
    }
}

TEST(PlayerEnd, ScreamTrackerJumpsAndSeeksIndexTheWholeOrderList) {
    TestSong song;
    song.type = "Screamtracker 3";
    song.orders = {0, 254, 1, 2, 255};
    song.song_length = 1;
    song.pattern_rows = {1, 1, 1};
    song.at(0, 0, 0, {fx(0xB, 0x03)});
    song.at(1, 0, 0, {fx(0xF, 0x03)});
    song.at(2, 0, 0, {fx(0xB, 0x01)});  // onto the +++, which leads to order 2
    const Module& m = song.build();
    EXPECT_EQ(rows_played(m), (Rows{{0, 0}, {3, 0}, {2, 0}}));
    const SongLength length = song_length_of(m);
    EXPECT_EQ(length.rows, 3u);
    EXPECT_NEAR(length.seconds, (6 + 6 + 3) * 0.02, 1e-9);

    std::unique_ptr<Player> player = open_player(m, {});
    ASSERT_EQ(player->seek_order(3), 1);
    ASSERT_TRUE(player->step_tick());
    EXPECT_EQ(player->position().order, 3u);
    EXPECT_EQ(player->position().pattern, 2u);
    EXPECT_EQ(player->seek_order(4), 0);  // the --- is no order to play
}

TEST(PlayerEnd, AnotherPassContinuesWhereTheJumpBackLeads) {
    TestSong song;
    song.orders = {0, 1};
    song.pattern_rows = {2, 2};
    song.at(1, 1, 0, {fx(0xB, 0x01)});
    PlayerConfig config;
    config.loops = 2;
    std::unique_ptr<Player> player = open_player(song.build(), config);
    std::vector<unsigned> orders;
    while (player->step_tick())
        if (player->position().tick == 0) orders.push_back(player->position().order);
    EXPECT_EQ(orders, (std::vector<unsigned>{0, 0, 1, 1, 1, 1}));
}

TEST(PlayerRender, WritesTheCountedFramesAndFewerOnlyAtTheEnd) {
    TestSong song;
    song.at(0, 0, 0, {sample(0), note(48)});
    song.pattern_rows = {3};
    const Module& m = song.build();
    for (const bool stereo : {true, false}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        PlayerConfig config;
        config.stereo = stereo;
        config.rate = 22050;
        const std::uint64_t total = render_length_of(m, config);
        EXPECT_EQ(total, 3u * 6 * 441 + 2205);  // the rows, and a tenth of a second of fading out
        std::unique_ptr<Player> player = open_player(m, config);
        std::vector<std::int16_t> out(2 * 1000);
        std::uint64_t got = 0;
        std::size_t n;
        while ((n = player->render(out.data(), 1000)) == 1000) got += n;
        EXPECT_EQ(got + n, total);
        EXPECT_TRUE(player->ended());
        EXPECT_EQ(player->render(out.data(), 1000), 0u);
    }
}

TEST(PlayerRender, ConfigurationOutOfRangeOpensNoPlayer) {
    TestSong song;
    const Module& m = song.build();
    PlayerConfig low;
    low.rate = PLAYER_MIN_RATE - 1;
    PlayerConfig no_pass;
    no_pass.loops = 0;
    PlayerConfig separation;
    separation.separation = 101;
    for (const PlayerConfig& c : {low, no_pass, separation}) EXPECT_EQ(open_player(m, c), nullptr);
    PlayerConfig high;
    high.rate = PLAYER_MAX_RATE;
    EXPECT_NE(open_player(m, high), nullptr);
}

TEST(PlayerRender, PlayersOnSeveralThreadsRenderTheSame) {
    TestSong song;
    song.at(0, 0, 0, {sample(0), note(48), fx(0x4, 0x44)});
    song.at(0, 8, 1, {sample(0), note(52), fx(0xA, 0x01)});
    const Module& m = song.build();
    std::vector<std::vector<std::int16_t>> out(4, std::vector<std::int16_t>(2 * 20000));
    std::vector<std::thread> threads;
    for (auto& buffer : out)
        threads.emplace_back([&m, &buffer] { (void)open_player(m, {})->render(buffer.data(), 20000); });
    for (std::thread& t : threads) t.join();
    for (const auto& buffer : out) EXPECT_EQ(buffer, out[0]);
}

TEST(PlayerSeek, OrderStartsWithTheSpeedTheSongHadThere) {
    TestSong song;
    song.orders = {0, 1, 2};
    song.pattern_rows = {2, 2, 2};
    song.at(0, 0, 0, {fx(0xF, 0x03)});
    song.at(1, 0, 0, {sample(0), note(48)});
    std::unique_ptr<Player> player = open_player(song.build(), {});
    ASSERT_EQ(player->seek_order(2), 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(player->step_tick());
    EXPECT_EQ(player->position().order, 2u);
    EXPECT_EQ(player->position().row, 0u);
    ASSERT_TRUE(player->step_tick());
    EXPECT_EQ(player->position().row, 1u);  // three ticks a row
    EXPECT_EQ(player->channel(0).starts, 0u);  // the channels were reset
    EXPECT_EQ(player->seek_order(3), 0);
}

TEST(PlayerDamage, PlaysWhatItCanOfADamagedModule) {
    TestSong song;
    song.orders = {0, 9, 1};
    song.pattern_rows = {4, 4};
    song.samples = {{100, 50, 400, 8363, 64}, {100, 60, 60, 8363, 64}, {0, 0, 0, 8363, 64}};
    song.at(0, 0, 0, {sample(0), note(48)});
    song.at(0, 0, 1, {sample(1), note(200)});
    song.at(0, 0, 2, {sample(2), note(48)});
    song.at(0, 1, 3, {sample(40), note(48), fx(0x0, 0xFF)});
    Module m = song.build();
    std::vector<std::uint16_t> tracks(m.pattern_tracks, m.pattern_tracks + 8);
    tracks[5] = 999;  // pattern 1, channel 1 names no track
    m.pattern_tracks = tracks.data();
    std::unique_ptr<Player> player = open_player(m, {});
    std::vector<std::int16_t> out(2 * 4096);
    std::uint64_t frames = 0;
    for (std::size_t n; (n = player->render(out.data(), 4096)) != 0;) frames += n;
    EXPECT_EQ(frames, render_length_of(m, {}));
    EXPECT_EQ(song_length_of(m).rows, 8u);
}

}  // namespace

}  // namespace ruzizi
