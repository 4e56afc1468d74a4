/*
 * Checks how optimize_tracks drops repeated tracks from a module and renumbers the pattern entries
 * that named them. Small modules built from note lists through TrackBuilder are held against
 * results written out by hand: kept tracks, entries and printed progress. Larger ones are drawn
 * from seeds as raw track bytes, loaded by module_of and held against linear_scan, a plain model
 * of the same rule. Both builders set the counts in a loaned record, make the tables, fill them
 * and take the module, in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "tests/support/template_loan.h"
#include "track/track.h"

namespace {
// A module of one pattern whose channels play the given tracks; a negative note
// stands for a null track.
struct DedupModule {
    // Nothing here writes pattern_tracks: the tests rely on the new table naming track i for
    // channel i, so three notes start with entries 0, 1, 2.
    explicit DedupModule(const std::vector<int>& notes) {
        TrackBuilder builder;
        EXPECT_EQ(builder.init(64), 1);
        TemplateLoan loan;
        Module& t = loan.record();
        t.channel_count = static_cast<std::uint8_t>(notes.size());
        t.pattern_count = 1;
        t.track_count = static_cast<std::uint16_t>(notes.size());
        EXPECT_EQ(loan.context().make_pattern_tables() && loan.context().make_track_table(), 1);
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (notes[i] < 0) continue;
            builder.reset();
            builder.note(static_cast<std::uint8_t>(notes[i]));
            builder.end_row();
            t.tracks[i] = builder.finish();
        }
        builder.done();
        m = loan.take();
    }
    ~DedupModule() {
        free_module(m);
        // Counts the blocks still held once the module is gone, so whatever else a test allocates
        // must be freed before its DedupModule goes out of scope.
        EXPECT_EQ(live_blocks(), 0u);
    }
    std::vector<std::uint16_t> pattern_tracks() const {
        return {m->pattern_tracks, m->pattern_tracks + m->channel_count};
    }
    std::vector<int> notes() const {
        std::vector<int> out;
        // A track here is a record header, OP_NOTE, the note and the closing zero, so byte 2 is
        // the note; a null track reads back as -1, the way the constructor took it.
        for (int i = 0; i < m->track_count; ++i) out.push_back(m->tracks[i] == nullptr ? -1 : m->tracks[i][2]);
        return out;
    }
    Module* m;
};
using Dedup = LeakCheckedTest;
}  // namespace

// For the mix 7, 8, 7, 9, 8, 9 the first 7, 8 and 9 become tracks 0, 1 and 2, and the entries turn
// into 0, 1, 0, 2, 1, 2. Progress is a truncated percentage, 2 of 6 giving 33, and the closing
// line counts the tracks removed, 6 - 3 = 3.
TEST_F(Dedup, KeepsFirstCopiesInOrderAndRenumbers) {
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
        std::string printed = capture_console([&] { kept = optimize_tracks(dm.m, console_messages()); });
        EXPECT_EQ(kept, c.kept.size());
        EXPECT_EQ(dm.notes(), c.kept);
        EXPECT_EQ(dm.pattern_tracks(), c.pattern_tracks);
        EXPECT_EQ(printed, c.printed);
    }
}

TEST_F(Dedup, EntriesNamingNoTrackAreLeftAlone) {
    DedupModule dm({3, 3});
    // A module of two tracks has no track 500, so there is no new number to give this entry.
    dm.m->pattern_tracks[1] = 500;
    capture_console([&] { optimize_tracks(dm.m, console_messages()); });
    EXPECT_EQ(dm.pattern_tracks(), (std::vector<std::uint16_t>{0, 500}));
}

TEST_F(Dedup, RefusedTableLeavesTheModuleAsItWas) {
    DedupModule dm({2, 2});
    // Armed after the module is built, so that the refused allocation falls inside
    // optimize_tracks. kept starts at 1 to tell a returned 0 from a value never assigned.
    fail_allocation_at(1);
    std::uint16_t kept = 1;
    std::string printed = capture_console([&] { kept = optimize_tracks(dm.m, console_messages()); });
    fail_allocation_at(0);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(dm.m->track_count, 2);
    EXPECT_EQ(dm.pattern_tracks(), (std::vector<std::uint16_t>{0, 1}));
}

TEST_F(Dedup, TracksEqualComparesWholeTracksAndNeverNulls) {
    // A header's low five bits hold the record size and its top three the extra repeats: 0x03 is 3
    // bytes played once, 0x23 adds 1 << 5 and plays them twice. a and c are separate arrays, so
    // their equality has to come from the bytes.
    const std::uint8_t a[] = {0x03, OP_NOTE, 1, 0x00};
    const std::uint8_t b[] = {0x23, OP_NOTE, 1, 0x00};  // the same row twice
    const std::uint8_t c[] = {0x03, OP_NOTE, 1, 0x00};
    EXPECT_EQ(tracks_equal(a, c), 1);
    EXPECT_EQ(tracks_equal(a, b), 0);
    EXPECT_EQ(tracks_equal(a, nullptr), 0);
    EXPECT_EQ(tracks_equal(nullptr, nullptr), 0);
}

TEST_F(Dedup, RemapReplacesEveryEntryOfTheOldNumber) {
    DedupModule dm({1, 2, 3});
    // The entries are now 0, 1, 1, so a remap that stopped at the first match would be caught.
    dm.m->pattern_tracks[2] = 1;
    remap_track_index(dm.m, 1, 0);
    EXPECT_EQ(dm.pattern_tracks(), (std::vector<std::uint16_t>{0, 0, 0}));
}

namespace {
using TrackList = std::vector<std::optional<Bytes>>;  // nullopt stands for a null track

// A draw from 0 to n - 1; the modulo keeps the sequence of a seed the same with every
// standard library, which the distributions do not promise.
std::size_t below(std::mt19937& rng, std::size_t n) { return rng() % n; }

// A well-formed track of 1 to 24 row records, each of up to three events and a random
// repeat count: from 2 bytes up to past the 32-byte blocks that hashing works in.
Bytes random_track(std::mt19937& rng) {
    Bytes track;
    const std::size_t records = 1 + below(rng, 24);
    for (std::size_t r = 0; r < records; ++r) {
        const std::size_t events = below(rng, 4);
        // Two events and a repeat draw of 3 give 3 << 5 | 5 = 0x65. The size counts the header
        // itself and is at least 1, so no header is 0 and a zero byte can end the track.
        track.push_back(static_cast<std::uint8_t>(below(rng, 8) << 5 | (1 + 2 * events)));
        for (std::size_t e = 0; e < events; ++e) {
            track.push_back(static_cast<std::uint8_t>(OP_NOTE + below(rng, OP_S3M_F)));
            track.push_back(static_cast<std::uint8_t>(below(rng, 256)));
        }
    }
    track.push_back(0);
    return track;
}

std::vector<std::size_t> record_headers(const Bytes& track) {
    std::vector<std::size_t> at;
    // Steps by the size in each header, so a zero inside an event does not end the walk; the track
    // must be well formed.
    for (std::size_t i = 0; track[i] != 0; i += record_size(track[i])) at.push_back(i);
    return at;
}

// Tracks that make the search for equals work: fresh ones, exact copies of earlier
// ones, null tracks, and near misses of earlier ones that keep their length (one event
// byte changed, or only a repeat count) or share all but the last record.
TrackList planted_tracks(std::mt19937& rng, std::size_t count) {
    TrackList tracks;
    std::vector<std::size_t> present;
    while (tracks.size() < count) {
        const std::size_t kind = below(rng, 100);
        // Of the 100 values, 8 give a null track, 30 a fresh one, 42 an exact copy, 8 a changed
        // event byte, 8 a changed repeat count and 4 a cut tail. A draw that cannot be carried out
        // is dropped, and the loop goes on until the count is reached.
        if (kind < 8) {
            tracks.emplace_back();
            continue;
        }
        if (present.empty() || kind < 38) {
            present.push_back(tracks.size());
            tracks.emplace_back(random_track(rng));
            continue;
        }
        Bytes track = *tracks[present[below(rng, present.size())]];  // below 80 the copy stays exact
        const std::vector<std::size_t> headers = record_headers(track);
        if (kind >= 96) {
            // Cutting the last record of a one-record track would leave just the end mark.
            if (headers.size() < 2) continue;
            track.resize(headers.back());
            track.push_back(0);
        } else if (kind >= 88) {
            // The XOR value is never zero and touches the repeat bits alone, so the track changes
            // while its record sizes, and with them the later headers, stay put.
            track[headers[below(rng, headers.size())]] ^= static_cast<std::uint8_t>((1 + below(rng, 7)) << 5);
        } else if (kind >= 80) {
            std::vector<std::size_t> event_bytes;
            for (std::size_t i = 0; i + 1 < track.size(); ++i) {
                if (std::find(headers.begin(), headers.end(), i) == headers.end()) event_bytes.push_back(i);
            }
            if (event_bytes.empty()) continue;
            track[event_bytes[below(rng, event_bytes.size())]] ^= static_cast<std::uint8_t>(1 + below(rng, 255));
        }
        present.push_back(tracks.size());
        tracks.emplace_back(std::move(track));
    }
    return tracks;
}

ModuleHandle module_of(std::uint8_t channels, std::uint16_t patterns, const TrackList& tracks,
                       const std::vector<std::uint16_t>& pattern_tracks) {
    TemplateLoan loan;
    Module& t = loan.record();
    t.channel_count = channels;
    t.pattern_count = patterns;
    t.track_count = static_cast<std::uint16_t>(tracks.size());
    if (!loan.context().make_pattern_tables() || !loan.context().make_track_table()) return ModuleHandle{loan.take()};
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        if (!tracks[k]) continue;
        // Even an exact copy gets a block of its own, so equal tracks have different addresses and
        // must be recognised by their bytes.
        t.tracks[k] = static_cast<std::uint8_t*>(guarded_malloc(tracks[k]->size()));
        if (t.tracks[k] != nullptr) std::copy(tracks[k]->begin(), tracks[k]->end(), t.tracks[k]);
    }
    std::copy(pattern_tracks.begin(), pattern_tracks.end(), t.pattern_tracks);
    return ModuleHandle{loan.take()};
}

struct Deduplicated {
    TrackList tracks;
    std::vector<std::uint16_t> pattern_tracks;
};

// The rule read plainly: compare each track with every one kept so far; a null track
// equals nothing, so it is always kept.
Deduplicated linear_scan(const TrackList& tracks, const std::vector<std::uint16_t>& pattern_tracks) {
    Deduplicated out;
    // The new number of each old track: A, null, A, null are kept as A, null, null and numbered 0,
    // 1, 0, 2.
    std::vector<std::uint16_t> number(tracks.size());
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        std::size_t j = 0;
        while (tracks[k] && j < out.tracks.size() && out.tracks[j] != tracks[k]) ++j;
        if (!tracks[k]) j = out.tracks.size();
        if (j == out.tracks.size()) out.tracks.push_back(tracks[k]);
        number[k] = static_cast<std::uint16_t>(j);
    }
    for (std::uint16_t entry : pattern_tracks) {
        out.pattern_tracks.push_back(entry < tracks.size() ? number[entry] : entry);
    }
    return out;
}

// Where two lists first differ; the common size when one is a prefix of the other.
template <typename T>
std::size_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
    // Stops at the end of the shorter list, so the callers have to compare the sizes separately.
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}
}  // namespace

TEST_F(Dedup, AgreesWithALinearScanOnSeededModules) {
    for (const std::uint32_t seed : {1u, 7u, 42u, 2024u, 65521u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        const auto channels = static_cast<std::uint8_t>(1 + below(rng, 16));
        // Gives more than 1000 tracks: with 16 channels and a draw of 0, 1000 / 16 + 1 = 63
        // patterns make 1008.
        const auto patterns = static_cast<std::uint16_t>((1000 + below(rng, 2000)) / channels + 1);
        const TrackList tracks = planted_tracks(rng, std::size_t{channels} * patterns);
        // Mostly references to any track, some entries naming none.
        std::vector<std::uint16_t> pattern_tracks(tracks.size());
        for (std::uint16_t& entry : pattern_tracks) {
            const bool names_none = below(rng, 50) == 0;
            // A number naming no track stays below about 63100, so the cast to 16 bits does not
            // wrap it back onto a real track.
            const std::size_t number = names_none ? tracks.size() + below(rng, 60000) : below(rng, tracks.size());
            entry = static_cast<std::uint16_t>(number);
        }
        const Deduplicated want = linear_scan(tracks, pattern_tracks);
        ASSERT_LT(want.tracks.size(), tracks.size()) << "the seed planted no duplicate";

        ModuleHandle m = module_of(channels, patterns, tracks, pattern_tracks);
        ASSERT_NE(m->tracks, nullptr);
        std::vector<std::size_t> lengths;
        std::uint16_t kept = 0;
        const std::string printed = capture_console([&] { kept = optimize_tracks(m.get(), lengths, console_messages()); });

        ASSERT_EQ(kept, want.tracks.size());
        ASSERT_EQ(m->track_count, want.tracks.size());
        TrackList got;
        std::vector<std::size_t> want_lengths;
        for (std::size_t k = 0; k < kept; ++k) {
            got.push_back(m->tracks[k] == nullptr ? std::nullopt : std::optional<Bytes>(track_bytes(m->tracks[k])));
            // A length counts the closing zero, and a null track has length 0.
            want_lengths.push_back(want.tracks[k] ? want.tracks[k]->size() : 0);
        }
        EXPECT_EQ(first_difference(got, want.tracks), want.tracks.size()) << "first track that differs";
        EXPECT_EQ(first_difference(lengths, want_lengths), want_lengths.size()) << "first length that differs";
        EXPECT_EQ(lengths.size(), want_lengths.size());
        const std::vector<std::uint16_t> entries(m->pattern_tracks, m->pattern_tracks + pattern_tracks.size());
        EXPECT_EQ(first_difference(entries, want.pattern_tracks), entries.size()) << "first entry that differs";
        // Each progress text starts with a carriage return, so the last one begins the closing
        // line; the percentages before it are not compared here.
        const std::size_t last_line = printed.rfind('\r');
        ASSERT_NE(last_line, std::string::npos);
        EXPECT_EQ(printed.substr(last_line), "\rOptimized " + std::to_string(tracks.size() - kept) + " tracks\n");
    }
}
