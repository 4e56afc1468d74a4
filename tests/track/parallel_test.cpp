// The threaded track conversion against the same conversion on one thread: tracks,
// messages, the failing track's error and the refused allocation's effect must agree.
#include "track/parallel.h"

#include <gtest/gtest.h>

#include <vector>

#include "loader/shared_block.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"

namespace {
// Must be large enough that build_tracks_parallel agrees to run: the last test shows 1023 tracks
// being turned down.
constexpr std::size_t TRACKS = 2048;
// Small enough that the longest tracks overflow and print their messages.
constexpr std::size_t CAPACITY = 64;

// Track t's row r: events from a fixed generator, some rows repeated, some empty.
TrackRow row_of(std::size_t t, std::size_t r) {
    // Depends on t and r alone, so both conversions see the same input whatever thread asks.
    // Dividing by 3 gives rows 0 to 2 one hash, rows 3 to 5 the next, which leaves equal
    // neighbours for the builder to merge.
    std::uint32_t h = static_cast<std::uint32_t>(t * 2654435761u) ^ static_cast<std::uint32_t>((r / 3) * 40503u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    TrackRow row;
    track_row_add(row, OP_NOTE, static_cast<std::uint8_t>(h & 0x3F), (h & 0x100) != 0);
    // Only tracks 0, 7, 14 and so on can hold instruments. A record with both events takes 5 bytes
    // against 3 for a lone note, which pushes these tracks towards overflow.
    track_row_add(row, OP_INSTRUMENT, static_cast<std::uint8_t>(h >> 24), (h & 0x200) != 0 && t % 7 == 0);
    return row;
}

// Converts track t; the track `failing` fails with ERR_TRACK halfway through.
std::uint8_t* convert_track(std::size_t t, std::size_t failing) {
    TrackAssembler builder;
    for (std::size_t r = 0; r < 64; ++r) {
        // The 32 rows already added may have printed overflow messages, and those count in the
        // comparison too. The builder is dropped without finish().
        if (t == failing && r == 32) {
            last_error = ERR_TRACK;
            return nullptr;
        }
        builder.add(row_of(t, r));
    }
    return builder.finish();
}

struct Outcome {
    bool ok = false;
    ErrorCode error = ERR_NONE;
    std::string console;
    std::vector<Bytes> tracks;
};

// The reference result: tracks are converted in order and the loop stops at the first null, so
// later slots stay null.
Outcome alone(std::size_t failing, std::size_t refused) {
    Outcome o;
    std::vector<std::uint8_t*> tracks(TRACKS, nullptr);
    EXPECT_EQ(track_init(CAPACITY), 1);
    // Armed after track_init, so the buffer's own request is not counted; request n then belongs
    // to track n - 1.
    fail_allocation_at(refused);
    o.console = capture_console([&] {
        o.ok = true;
        for (std::size_t t = 0; t < TRACKS && o.ok; ++t) {
            tracks[t] = convert_track(t, failing);
            o.ok = tracks[t] != nullptr;
        }
    });
    fail_allocation_at(0);
    o.error = o.ok ? ERR_NONE : last_error;
    for (std::uint8_t* track : tracks) {
        o.tracks.push_back(track_bytes(track));
        guarded_free(track);
    }
    track_done();
    return o;
}

// Needs no track_init, since the capacity goes in as an argument.
Outcome threaded(std::size_t failing, std::size_t refused) {
    Outcome o;
    std::vector<std::uint8_t*> tracks(TRACKS, nullptr);
    auto run = [failing](std::size_t first, std::size_t last, TrackSink& sink) {
        for (std::size_t t = first; t < last; ++t) {
            // A failed track's null goes to the sink as well; a false answer ends this run early.
            if (!sink.put(convert_track(t, failing))) return;
        }
    };
    // alone() has usually just failed with the very error expected here. Without the reset, a
    // build that lost its error would still match.
    last_error = ERR_NONE;
    fail_allocation_at(refused);
    ParallelBuild result = ParallelBuild::NOT_RUN;
    o.console = capture_console([&] { result = build_tracks_parallel(TRACKS, 1, CAPACITY, tracks.data(), run); });
    fail_allocation_at(0);
    // NOT_RUN would otherwise read as ok == false and pass for a genuine failure.
    EXPECT_NE(result, ParallelBuild::NOT_RUN);
    o.ok = result == ParallelBuild::DONE;
    o.error = o.ok ? ERR_NONE : last_error;
    for (std::uint8_t* track : tracks) o.tracks.push_back(track_bytes(track));
    guarded_free_all(tracks.data(), tracks.size());
    return o;
}

class ParallelTracks : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        set_track_threads(4);
    }
    void TearDown() override {
        // Keeps later tests from inheriting the 4, or the 1 that the last test sets.
        set_track_threads(0);
        LeakCheckedTest::TearDown();
    }
};
}  // namespace

TEST_F(ParallelTracks, GiveWhatOneThreadGives) {
    if (!parallel_build_worth(TRACKS)) GTEST_SKIP() << "one processor: no helper threads";
    struct Case {
        const char* what;
        std::size_t failing;  // TRACKS: none fails
        std::size_t refused;  // the guarded request refused, 0: none
    };
    // With failing 900 and refused 300, track 299 is refused first, so the allocation error must
    // win. With 300 and 900, one thread stops at track 300 and never makes request 900, though a
    // helper may already have got there.
    const Case cases[] = {
        {"all tracks", TRACKS, 0},
        {"the first track fails", 0, 0},
        {"a track in a later run fails", 1500, 0},
        {"the last track fails", TRACKS - 1, 0},
        {"the first track's request refused", TRACKS, 1},
        {"a request in a later run refused", TRACKS, 1601},
        {"the last request refused", TRACKS, TRACKS},
        {"a request refused before the failing track", 900, 300},
        {"the failing track comes before the refused request", 300, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome one = alone(c.failing, c.refused);
        const Outcome many = threaded(c.failing, c.refused);
        EXPECT_EQ(many.ok, one.ok);
        EXPECT_EQ(many.error, one.error);
        EXPECT_EQ(many.console, one.console);
        EXPECT_EQ(many.tracks, one.tracks);
        // Both outcomes hold copies and have freed their tracks, so a block still live would be
        // one converted past the failure and not released.
        EXPECT_EQ(live_blocks(), 0u);
    }
    // The overflows this shape gives are part of what must agree.
    EXPECT_NE(alone(TRACKS, 0).console.find("Track overflow\n"), std::string::npos);
}

TEST_F(ParallelTracks, SmallModulesAndTheSettingOfOneStayOnTheirThread) {
    std::vector<std::uint8_t*> tracks(TRACKS, nullptr);
    // Being called at all fails the test, so NOT_RUN must mean that no track was started.
    auto run = [](std::size_t, std::size_t, TrackSink&) { ADD_FAILURE() << "no run expected"; };
    EXPECT_EQ(build_tracks_parallel(1023, 1, CAPACITY, tracks.data(), run), ParallelBuild::NOT_RUN);
    set_track_threads(1);
    EXPECT_FALSE(parallel_build_worth(TRACKS));
    EXPECT_EQ(build_tracks_parallel(TRACKS, 1, CAPACITY, tracks.data(), run), ParallelBuild::NOT_RUN);
}
