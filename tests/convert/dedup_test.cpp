#include <gtest/gtest.h>

#include "convert/convert.h"
#include "tests/support/support.h"
#include "track/track.h"

namespace {
// A module of one pattern whose channels play the given tracks; a negative note
// stands for a null track.
struct DedupModule {
    explicit DedupModule(const std::vector<int>& notes) {
        EXPECT_EQ(track_init(64), 1);
        Module& t = module_template();
        t = Module{};
        t.channel_count = static_cast<std::uint8_t>(notes.size());
        t.pattern_count = 1;
        t.track_count = static_cast<std::uint16_t>(notes.size());
        EXPECT_EQ(make_pattern_tables() && make_track_table(), 1);
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (notes[i] < 0) continue;
            track_reset();
            track_note(static_cast<std::uint8_t>(notes[i]));
            track_end_row();
            t.tracks[i] = track_finish();
        }
        track_done();
        m = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
        *m = t;
        t = Module{};
    }
    ~DedupModule() {
        free_module(m);
        EXPECT_EQ(live_blocks(), 0u);
    }
    std::vector<std::uint16_t> pattern_tracks() const {
        return {m->pattern_tracks, m->pattern_tracks + m->channel_count};
    }
    std::vector<int> notes() const {
        std::vector<int> out;
        for (int i = 0; i < m->track_count; ++i) out.push_back(m->tracks[i] == nullptr ? -1 : m->tracks[i][2]);
        return out;
    }
    Module* m;
};
}  // namespace

TEST(Dedup, KeepsFirstCopiesInOrderAndRenumbers) {
    struct Case {
        const char* what;
        std::vector<int> notes;
        std::vector<int> kept;
        std::vector<std::uint16_t> pattern_tracks;
        const char* printed;
    };
    const Case cases[] = {
        {"all equal", {5, 5, 5, 5}, {5}, {0, 0, 0, 0},
         "\rOptimizing 0%\rOptimizing 25%\rOptimizing 50%\rOptimizing 75%\rOptimized 3 tracks\n"},
        {"none equal", {1, 2, 3}, {1, 2, 3}, {0, 1, 2},
         "\rOptimizing 0%\rOptimizing 33%\rOptimizing 66%\rOptimized 0 tracks\n"},
        {"a mix", {7, 8, 7, 9, 8, 9}, {7, 8, 9}, {0, 1, 0, 2, 1, 2},
         "\rOptimizing 0%\rOptimizing 16%\rOptimizing 33%\rOptimizing 50%\rOptimizing 66%\rOptimizing 83%"
         "\rOptimized 3 tracks\n"},
        {"null tracks stay distinct", {-1, 4, -1, 4}, {-1, 4, -1}, {0, 1, 2, 1},
         "\rOptimizing 0%\rOptimizing 25%\rOptimizing 50%\rOptimizing 75%\rOptimized 1 tracks\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DedupModule dm(c.notes);
        std::uint16_t kept = 0;
        std::string printed = capture_console([&] { kept = optimize_tracks(dm.m); });
        EXPECT_EQ(kept, c.kept.size());
        EXPECT_EQ(dm.notes(), c.kept);
        EXPECT_EQ(dm.pattern_tracks(), c.pattern_tracks);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST(Dedup, EntriesNamingNoTrackAreLeftAlone) {
    DedupModule dm({3, 3});
    dm.m->pattern_tracks[1] = 500;
    capture_console([&] { optimize_tracks(dm.m); });
    EXPECT_EQ(dm.pattern_tracks(), (std::vector<std::uint16_t>{0, 500}));
}

TEST(Dedup, RefusedTableLeavesTheModuleAsItWas) {
    DedupModule dm({2, 2});
    fail_allocation_at(1);
    std::uint16_t kept = 1;
    std::string printed = capture_console([&] { kept = optimize_tracks(dm.m); });
    fail_allocation_at(0);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(dm.m->track_count, 2);
    EXPECT_EQ(dm.pattern_tracks(), (std::vector<std::uint16_t>{0, 1}));
}

TEST(Dedup, TracksEqualComparesWholeTracksAndNeverNulls) {
    const std::uint8_t a[] = {0x03, OP_NOTE, 1, 0x00};
    const std::uint8_t b[] = {0x23, OP_NOTE, 1, 0x00};  // the same row twice
    const std::uint8_t c[] = {0x03, OP_NOTE, 1, 0x00};
    EXPECT_EQ(tracks_equal(a, c), 1);
    EXPECT_EQ(tracks_equal(a, b), 0);
    EXPECT_EQ(tracks_equal(a, nullptr), 0);
    EXPECT_EQ(tracks_equal(nullptr, nullptr), 0);
}

TEST(Dedup, RemapReplacesEveryEntryOfTheOldNumber) {
    DedupModule dm({1, 2, 3});
    dm.m->pattern_tracks[2] = 1;
    remap_track_index(dm.m, 1, 0);
    EXPECT_EQ(dm.pattern_tracks(), (std::vector<std::uint16_t>{0, 0, 0}));
}
