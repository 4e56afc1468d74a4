/*
 * Checks the comparison figures against synthesised signals whose right answer is known
 * beforehand, and the lists of timing exceptions and shortfalls against small module files built
 * in memory. Steady or pulsed tones exercise pitch and loudness on their own, while a repeatable
 * pseudo-random tune exercises the alignment in song time. The module tests generally build a
 * song, check the verdict, then change the song so that the telling command is no longer played
 * and check again. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/player/peer/peer_audio.h"
#include "tests/player/peer/peer_exceptions.h"
#include "tests/player/peer/peer_shortfalls.h"
#include "tests/support/far_fixture.h"
#include "tests/support/m669_fixture.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/support.h"

namespace ruzizi {
namespace {

// A tone with three partials, the lowest the strongest, in bursts of `on` seconds every
// `period` seconds (all sound when on == period).
MonoPcm tone(double hz, double seconds, double on = 1, double period = 1) {
    MonoPcm pcm;
    pcm.rate = PEER_RATE;
    const auto n = static_cast<std::size_t>(seconds * pcm.rate);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / pcm.rate;
        const double phase = 2 * std::numbers::pi * hz * t;
        // With `on` 0.5 and `period` 1, t = 2.3 sounds and t = 2.7 is silent. The phase runs on
        // through the rests, so bursts do not restart the wave.
        const bool sounding = std::fmod(t, period) < on;
        // The amplitudes add up to 15000 at most, well inside the 16-bit range, so the cast cannot
        // overflow.
        const double v = sounding ? 9000 * std::sin(phase) + 4000 * std::sin(2 * phase) + 2000 * std::sin(3 * phase) : 0;
        pcm.frames.push_back(static_cast<std::int16_t>(std::lround(v)));
    }
    return pcm;
}

// Goes through the whole comparison, so the segment shifts found from the envelopes affect the
// windows these tests count.
PitchAgreement pitch(const MonoPcm& played, const MonoPcm& reference, double ratio, bool measured = false) {
    return peer_compare_sound(played, reference, {ratio, measured}).pitch;
}

TEST(PeerPitch, StrongestPeakIsFoundWellInsideTheAllowanceAcrossTheBand) {
    // 45 Hz is eight bins of the transform; without the fit between bins a bin's width
    // alone would be 12 % there.
    for (const double hz : {45.0, 61.7, 110.0, 440.0, 1234.5, 4000.0}) {
        SCOPED_TRACE(hz);
        const MonoPcm pcm = tone(hz, 0.2);
        // 4410 frames is the length of one pitch window in the real comparison. Starting at frame
        // 1000 cuts into the running wave, and the 8820 frames of the tone leave enough after it.
        const double found = peer_window_peak_hz(pcm.frames.data() + 1000, 4410);
        // Ten times tighter than PEER_PITCH_TARGET, so the peak search uses up little of the
        // allowance meant for the players.
        EXPECT_LT(std::abs(found - hz) / hz, 0.001);
    }
}

TEST(PeerPitch, DetunedRenderFailsUnlessTheRatioIsAllowedFor) {
    const MonoPcm reference = tone(220, 3);
    const MonoPcm semitone_down = tone(220 * std::pow(2.0, -1.0 / 12), 3);
    const PitchAgreement same = pitch(tone(220, 3), reference, 1.0);
    // Three seconds hold exactly 30 windows of 0.1 s. Any shift other than zero would push one of
    // them over an end, so the count also shows that identical renders stay in place.
    EXPECT_EQ(same.windows, 30u);
    EXPECT_TRUE(same.agrees());
    const PitchAgreement off = pitch(semitone_down, reference, 1.0);
    // A semitone down is a ratio of 0.9439, which is 0.056 away from 1 and far above the 0.01
    // target.
    EXPECT_NEAR(off.median, 0.056, 0.002);
    EXPECT_FALSE(off.agrees());
    // The same render passes once the expected ratio is a semitone down, since errors are taken
    // relative to that ratio.
    EXPECT_TRUE(pitch(semitone_down, reference, std::pow(2.0, -1.0 / 12)).agrees());
}

TEST(PeerPitch, OnlyWindowsHeardInBothAreCompared) {
    // Half of every second is silent in the first render; a detuned tone in the silent
    // halves of the second must not count, and a quiet tail far below the loudest window
    // is no sound either.
    const MonoPcm bursts = tone(300, 4, 0.5, 1);
    MonoPcm other = tone(300, 4);
    const MonoPcm wrong = tone(330, 4);
    // The result sounds throughout: in tune where the bursts sound and at 330 Hz in their rests.
    // Counting the rests would bring in ratios near 1.1.
    for (std::size_t i = 0; i < other.frames.size(); ++i)
        if (bursts.frames[i] == 0) other.frames[i] = wrong.frames[i];
    const PitchAgreement a = pitch(other, bursts, 1.0);
    // Of the 40 windows in four seconds, 20 lie inside bursts. The lower bound leaves room for a
    // few lost at the edges while still requiring most of them.
    EXPECT_LE(a.windows, 20u);
    EXPECT_GE(a.windows, 16u);
    EXPECT_TRUE(a.agrees());

    MonoPcm faint = tone(300, 1);
    // The tone has an RMS of about 7100, so its threshold is about 71. Divided by 200 it falls to
    // about 35, which is above the absolute floor of 16; it is the relative limit that must reject
    // it.
    for (std::int16_t& f : faint.frames) f = static_cast<std::int16_t>(f / 200);
    MonoPcm loud_then_faint = tone(300, 1);
    loud_then_faint.frames.insert(loud_then_faint.frames.end(), faint.frames.begin(), faint.frames.end());
    EXPECT_EQ(pitch(loud_then_faint, loud_then_faint, 1.0).windows, 10u);
}

TEST(PeerEnvelope, CorrelationFollowsRhythmNotGainOrLength) {
    const MonoPcm beat = tone(200, 6, 0.25, 0.5);
    MonoPcm quieter = beat;
    // Integer division rounds the samples, so the envelopes are not exactly proportional and the
    // correlation is only required to come very close to 1.
    for (std::int16_t& f : quieter.frames) f = static_cast<std::int16_t>(f / 3);
    EXPECT_GT(peer_envelope_correlation(peer_envelope(quieter), peer_envelope(beat)), 0.999);

    // The same beat a little slower drifts out of step within a few bars.
    const MonoPcm slower = tone(200, 6, 0.25 * 1.15, 0.5 * 1.15);
    EXPECT_LT(peer_envelope_correlation(peer_envelope(slower), peer_envelope(beat)), PEER_ENVELOPE_TARGET);

    // A render that stops at half the length is silent from there on.
    MonoPcm cut = beat;
    cut.frames.resize(cut.frames.size() / 2);
    EXPECT_LT(peer_envelope_correlation(peer_envelope(cut), peer_envelope(beat)), 0.8);

    // A flat envelope has no variance, so these two results are the fixed values returned for that
    // case and can be compared exactly. The shorter silence is extended to the beat's length
    // first.
    const std::vector<double> silence(100, 0.0);
    EXPECT_EQ(peer_envelope_correlation(silence, silence), 1.0);
    EXPECT_EQ(peer_envelope_correlation(silence, peer_envelope(beat)), 0.0);
}

// A tune of notes of uneven lengths and pitches with rests between, the same every time:
// `stretch` plays it that much slower, `delay` starts it later, `ratio` transposes it.
MonoPcm tune(double seconds, double stretch = 1, double delay = 0, double ratio = 1) {
    MonoPcm pcm;
    pcm.rate = PEER_RATE;
    // The whole length starts out silent and the notes are written over it, which leaves the delay
    // and the rests as zeros.
    pcm.frames.assign(static_cast<std::size_t>(seconds * pcm.rate), 0);
    constexpr double pitches[] = {220, 247, 277, 330, 370, 415, 440};
    // The fixed seed makes the tune repeatable. Each note draws three numbers in a fixed order,
    // for pitch, length and rest, and no parameter changes the draws. Adding or reordering a draw
    // would change the tune in every test that uses it.
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (double t = delay; t < seconds;) {
        const double hz = pitches[next() % 7] * ratio;
        // Notes last 0.06 to 0.238 s before stretching, and the rests after them 0 to 0.079 s.
        const double length = (0.06 + 0.002 * (next() % 90)) * stretch;
        const auto from = static_cast<std::size_t>(t * pcm.rate);
        const auto to = std::min(pcm.frames.size(), static_cast<std::size_t>((t + length) * pcm.rate));
        for (std::size_t i = from; i < to; ++i) {
            // The phase counts from the note's own start in real time, so `stretch` lengthens a
            // note without lowering its pitch; only `ratio` does that.
            const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i - from) / pcm.rate;
            pcm.frames[i] = static_cast<std::int16_t>(std::lround(9000 * std::sin(phase) + 3000 * std::sin(2 * phase)));
        }
        t += length + 0.001 * (next() % 80) * stretch;
    }
    return pcm;
}

TEST(PeerSongTime, DriftWithinTheShiftIsAlignedAndAStretchIsNot) {
    const MonoPcm reference = tune(40);
    // Whole-frame ticks against exact ones: 2 ms a second, 80 ms by the end.
    const MonoPcm drifting = tune(40, 1.002);
    // Without alignment the drift alone ruins the correlation, which shows that the pass below
    // comes from the segment shifts.
    EXPECT_LT(peer_envelope_correlation(peer_envelope(drifting), peer_envelope(reference)), 0.5);
    const SoundFigures aligned = peer_compare_sound(drifting, reference, {});
    EXPECT_TRUE(aligned.agrees()) << aligned.envelope << " " << aligned.pitch.median;
    // 40 s give 7997 envelope values, so the fourth segment is three hops short of the full 2000.
    ASSERT_EQ(aligned.shifts.size(), 4u);
    // The last segment runs from 30 to 40 s; its middle at 35 s lags by 35 * 0.002 = 0.07 s, or 14
    // hops. The tolerance is just over two hops.
    EXPECT_NEAR(aligned.shifts.back(), 0.07, 0.011);  // the last segment's middle lags 70 ms

    // At 15 % slower the lag passes the 100 ms limit within the first second, so no shift can line
    // up a whole segment.
    const SoundFigures stretched = peer_compare_sound(tune(40, 1.15), reference, {});
    EXPECT_FALSE(stretched.agrees());
    EXPECT_LT(stretched.envelope, 0.5);
    // More than the shift allows is not aligned either.
    EXPECT_FALSE(peer_compare_sound(tune(40, 1, 0.15), reference, {}).agrees());
    // 90 ms is 18 hops, inside the 20 that are searched, while the 150 ms above is 30.
    EXPECT_TRUE(peer_compare_sound(tune(40, 1, 0.09), reference, {}).agrees());
}

TEST(PeerSongTime, PitchWindowsAreComparedAtTheirSegmentsShift) {
    const MonoPcm reference = tune(30);
    // A delay of 50 ms is 10 hops or 2205 whole frames, so at the right shift the paired windows
    // hold nearly the same samples and the median error almost vanishes.
    const PitchAgreement late = peer_compare_sound(tune(30, 1, 0.05), reference, {}).pitch;
    // 30 s hold 300 windows; requiring more than 200 keeps the small median from resting on a
    // handful of notes.
    EXPECT_GT(late.windows, 200u);
    EXPECT_LT(late.median, 0.001);
}

TEST(PeerSongTime, MeasuredRatioMustLieNearTheExpectedOneAndErrorsCountFromIt) {
    const MonoPcm reference = tune(20);
    const double semitone_down = std::pow(2.0, -1.0 / 12);
    // A transposition 1.5 % off a semitone: wrong by a fixed ratio, right by its own.
    const MonoPcm off = tune(20, 1, 0, semitone_down * 0.985);
    // Measured from the fixed ratio, the windows are about 0.015 off, above the 0.01 target.
    EXPECT_FALSE(peer_compare_sound(off, reference, {semitone_down, false}).agrees());
    // The median ratio is 0.015 from the expected one, inside the allowance of 0.02, and the
    // errors are then taken from that median.
    const PitchAgreement measured = peer_compare_sound(off, reference, {semitone_down, true}).pitch;
    EXPECT_TRUE(measured.agrees());
    EXPECT_NEAR(measured.ratio, semitone_down * 0.985, 0.001);
    // Half a semitone away from the expected ratio is too far, measured or not.
    const PitchAgreement far = peer_compare_sound(tune(20, 1, 0, 1.03), reference, {1.0, true}).pitch;
    // A ratio of 1.03 is 0.03 from the expected 1.0. With windows heard in both renders, a false
    // ratio_ok is enough to make agrees() false, however small the median.
    EXPECT_FALSE(far.ratio_ok);
    EXPECT_FALSE(far.agrees());
}

TEST(PeerDuration, AllowanceIsOnePercentOrAFifthOfASecondWhicheverIsLarger) {
    struct Case {
        double measured, expected;
        bool agree;
    };
    // 100 s allows 1 s through the relative rule, and 10 s allows 0.2 s through the absolute one.
    // The last case shows that a song shorter than 0.2 s may even measure zero. The values stay
    // off the exact limits, where binary rounding could decide the result.
    constexpr Case cases[] = {
        {100.9, 100, true}, {101.1, 100, false}, {98.9, 100, false},
        {10.19, 10, true},  {10.21, 10, false},  {0.0, 0.19, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.measured);
        EXPECT_EQ(peer_durations_agree(c.measured, c.expected), c.agree);
    }
}

TEST(PeerWav, ReadsWhatItWroteAndRefusesOtherLayouts) {
    TempDir dir;
    MonoPcm pcm = tone(500, 0.1);
    // The lowest sample value has no positive counterpart, so it checks that the sign survives the
    // trip through unsigned bytes.
    pcm.frames[0] = -32768;
    ASSERT_EQ(peer_write_wav(dir / "a.wav", pcm), 1);
    MonoPcm back;
    std::string why;
    ASSERT_EQ(peer_read_wav(dir / "a.wav", back, why), 1) << why;
    EXPECT_EQ(back.rate, pcm.rate);
    EXPECT_EQ(back.frames, pcm.frames);

    // A header written before the length was known may declare more than follows.
    Bytes bytes = read_file(dir / "a.wav");
    // 100 bytes are 50 frames. The header still declares the full length, and the reader must
    // return the remaining 4360 frames. `back` is reused, so this also needs the reader to drop
    // the earlier frames.
    bytes.resize(bytes.size() - 100);
    write_file(dir / "cut.wav", bytes);
    ASSERT_EQ(peer_read_wav(dir / "cut.wav", back, why), 1) << why;
    EXPECT_EQ(back.frames.size(), pcm.frames.size() - 50);

    bytes = read_file(dir / "a.wav");
    // Offset 22 is the low byte of the channel count: 12 bytes of preamble, 8 of chunk head, then
    // 2 of format tag. No other field changes, so the refusal can only come from the channels.
    bytes[22] = 2;  // stereo
    write_file(dir / "stereo.wav", bytes);
    EXPECT_EQ(peer_read_wav(dir / "stereo.wav", back, why), 0);
    EXPECT_NE(why.find("mono"), std::string::npos);
}

TEST(PeerExceptions, S3mQualifiesOnlyByTimingCommandsTheConverterDrops) {
    struct Case {
        const char* what;
        std::uint8_t command, info;
        bool qualifies;
    };
    // The command number is the letter's place in the alphabet, so S is 19 and T is 20. For S the
    // high half of the info byte selects the effect and the low half is its parameter, and a
    // parameter of zero does not qualify. T32 and T33 pin both sides of a limit.
    constexpr Case cases[] = {
        {"pattern loop SB2", 19, 0xB2, true}, {"loop start SB0", 19, 0xB0, false},
        {"row delay SE3", 19, 0xE3, true},    {"no delay SE0", 19, 0xE0, false},
        {"note cut SC2", 19, 0xC2, false},    {"tempo T32", 20, 32, true},
        {"tempo T33", 20, 33, false},         {"speed A02", 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        S3mFixture song;
        // Row 0 is empty, row 1 has a note, and row 2 carries the command by itself.
        song.patterns = {s3m_rows({{}, {0x20, 0x40, 1}, {0x80, c.command, c.info}})};
        EXPECT_EQ(!peer_timing_exception(song.build(), ".S3M").empty(), c.qualifies);
        // The same command in a pattern the order list never reaches changes nothing.
        song.patterns.insert(song.patterns.begin(), s3m_rows({}));
        // The empty pattern inserted in front has moved the command to pattern 1, which this order
        // list leaves out.
        song.orders = {0};
        EXPECT_TRUE(peer_timing_exception(song.build(), ".s3m").empty());
    }
}

TEST(PeerExceptions, A669SongQualifiesByItsPlayedPatternsSpeeds) {
    const M669Fixture song{.samples = {{"s", 16, 0, 16}}, .patterns = 2};
    const M669Layout at = song.layout();
    Bytes file = song.build();
    // Overwrites one three-byte event in the finished file, so a single file can be stepped
    // through the cases below. Each step builds on the changes before it.
    const auto put_event = [&](std::size_t pattern, std::size_t row, std::size_t channel, std::uint8_t b0,
                               std::uint8_t b1, std::uint8_t b2) {
        const std::size_t event = at.event(pattern, row, channel);
        file[event] = b0;
        file[event + 1] = b1;
        file[event + 2] = b2;
    };
    file[M669_FIX_TEMPOS] = 3;
    file[M669_FIX_TEMPOS + 1] = 3;
    EXPECT_EQ(peer_timing_exception(file, ".669"), "");
    put_event(1, 7, 2, 0xFF, 0xFF, 0x54);  // tempo command, speed 4
    EXPECT_EQ(peer_timing_exception(file, ".669"), "669: tempo command in pattern 1 row 7");
    // Takes the tempo command away again, so that the next verdict can only come from the
    // pattern's speed.
    put_event(1, 7, 2, 0xFF, 0xFF, 0xFF);
    file[M669_FIX_TEMPOS + 1] = 5;
    EXPECT_EQ(peer_timing_exception(file, ".669"), "669: pattern 1 plays at speed 5");
    file[M669_FIX_ORDERS + 1] = 0xFF;  // the song ends before pattern 1
    EXPECT_EQ(peer_timing_exception(file, ".669"), "");
    EXPECT_EQ(peer_timing_exception(file, ".far"), "");  // a Farandole ORB keeps its timing
}

TEST(PeerShortfalls, ARowHoldsOnlyWithItsEvidence) {
    // Stands in for a real check of a source file: a first byte of 1 means that the feature is
    // present, and an empty source does not have it.
    const auto holds = [](const Bytes& b) { return !b.empty() && b[0] == 1; };
    const std::string tests = "TEST(PlayerTicks, Pinned) {\n";
    struct Case {
        const char* what;
        Shortfall row;
        Bytes source;
        const char* complaint;
    };
    // An empty complaint means that the row holds. "PlayerTicks.Pin" is only the beginning of the
    // name in `tests`, so that case requires a match on the full test name.
    const Case cases[] = {
        {"the ORB lacks what the source holds", {"m", ShortfallCause::ORB_LACKS, "flag", holds, nullptr}, {1}, ""},
        {"the source does not hold it", {"m", ShortfallCause::ORB_LACKS, "flag", holds, nullptr}, {0},
         "its source does not hold flag"},
        {"no check of the bytes", {"m", ShortfallCause::ORB_LACKS, "flag", nullptr, nullptr}, {1},
         "no check of the source's bytes"},
        {"the peer deviates from a pinned behaviour", {"m", ShortfallCause::PEER_DEVIATES, "x", nullptr, "PlayerTicks.Pinned"},
         {}, ""},
        {"a test that does not exist", {"m", ShortfallCause::PEER_DEVIATES, "x", nullptr, "PlayerTicks.Pin"}, {},
         "no player test PlayerTicks.Pin"},
        {"no test named", {"m", ShortfallCause::PEER_DEVIATES, "x", nullptr, nullptr}, {}, "no player test named"},
        {"a deviation whose subject is not in the source", {"m", ShortfallCause::PEER_DEVIATES, "x", holds, "PlayerTicks.Pinned"},
         {0}, "its source does not hold x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(peer_shortfall_complaint(c.row, c.source, tests), c.complaint);
    }
}

TEST(PeerShortfalls, FarEffectsAreFoundInPlayedPatternsOnly) {
    const Shortfall* retrigger = peer_shortfall_of("far_effect4.far");
    ASSERT_NE(retrigger, nullptr);
    FarFixture song;
    song.message = Bytes(5, 'm');  // the order block moves, the patterns with it
    song.patterns.push_back(FarPattern{.number = 1, .events = Bytes(2 * 64, 0)});
    far_put_event(song.patterns[1], 1, 15, {.note = 10, .instrument = 0, .volume = 0, .effect = 0x42});
    // Pattern 1 is reached only through both changes: an order entry that names it and a song
    // length that covers the entry.
    song.song_length = 2;
    song.orders[1] = 1;
    EXPECT_TRUE(retrigger->source_holds(song.build()));
    song.song_length = 1;  // pattern 1 is stored but not played
    EXPECT_FALSE(retrigger->source_holds(song.build()));
    // Pattern 0 is played, so this effect is within reach of the search and must be turned down
    // for its number. The 0x42 event is still stored in the unplayed pattern 1.
    far_put_event(song.patterns[0], 0, 0, {.note = 10, .instrument = 0, .volume = 0, .effect = 0x24});
    EXPECT_FALSE(retrigger->source_holds(song.build()));  // 2 with parameter 4 is another effect
}

TEST(PeerShortfalls, S3mCommandsAreFoundInPlayedPatternsOnly) {
    S3mFixture song;
    song.patterns = {s3m_rows({}), s3m_rows({{}, {0x80, 11, 0x05}})};
    song.orders = {0, 1};
    std::vector<PeerS3mCommand> seen;
    // Returning false from the callback means "keep looking", so the search visits every played
    // command and itself returns false because none was accepted.
    EXPECT_FALSE(peer_s3m_find_command(song.build(), [&](const PeerS3mCommand& c) {
        seen.push_back(c);
        return false;
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pattern, 1u);
    EXPECT_EQ(seen[0].row, 1u);
    EXPECT_EQ(seen[0].command, 11u);
    EXPECT_EQ(seen[0].info, 5u);
    song.orders = {0};
    // This callback would accept any command, so a false result proves that none was visited once
    // pattern 1 left the order list.
    EXPECT_FALSE(peer_s3m_find_command(song.build(), [](const PeerS3mCommand&) { return true; }));
}

}  // namespace
}  // namespace ruzizi
