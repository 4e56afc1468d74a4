// FAR, S3M and ULT modules large enough for helper threads convert as they do on one
// thread: whole, with a late pattern or track that fails, with patterns that are not
// stored or share their bytes, and with tracks of every shape of event run.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "tests/support/far_fixture.h"
#include "tests/support/helper_threads.h"
#include "tests/support/s3m_fixture.h"
#include "tests/support/support.h"
#include "tests/support/ult_fixture.h"
#include "track/parallel.h"

namespace {
constexpr std::size_t FAR_PATTERNS = 160;  // 2560 tracks
constexpr std::size_t FAR_LATE = 140;

// Patterns of 2 to 121 rows with events at random, every ninth storing only its first
// half; patterns 10 and 47 are not stored.
FarFixture large_far() {
    FarFixture f;
    f.patterns.clear();
    for (std::uint32_t p = 0; p < FAR_PATTERNS; ++p) {
        if (p == 10 || p == 47) continue;
        FarPattern pattern;
        pattern.number = p;
        pattern.break_row = static_cast<std::uint8_t>(mix(p) % 120);
        const std::size_t rows = std::size_t{pattern.break_row} + 2;
        pattern.events.resize((p % 9 == 0 ? rows / 2 : rows) * 64);
        for (std::uint32_t i = 0; i < pattern.events.size(); ++i) {
            const std::uint32_t r = mix(p << 16 | i);
            pattern.events[i] = (r & 3) == 0 ? 0 : static_cast<std::uint8_t>(r >> 8);
        }
        f.patterns.push_back(pattern);
    }
    f.song_length = 3;
    f.orders[1] = 1;
    f.orders[2] = 2;
    return f;
}

// The fixture's entry for pattern number p, which it stores.
FarPattern& far_pattern(FarFixture& f, std::size_t p) {
    const auto stored = std::find_if(f.patterns.begin(), f.patterns.end(),
                                     [p](const FarPattern& pattern) { return pattern.number == p; });
    EXPECT_NE(stored, f.patterns.end());
    return stored != f.patterns.end() ? *stored : f.patterns.front();
}

constexpr std::size_t S3M_PATTERNS = 144;  // 2304 tracks
constexpr std::size_t S3M_LATE = 130;

// Source channels 0 to 15 kept as they are, 16 feeding channel 3 and 17 dropped;
// four entries a row of random fields on random channels.
S3mFixture large_s3m() {
    S3mFixture f;
    f.settings = s3m_settings({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 3, 200});
    f.orders = {0, 1, 2};
    f.instruments = 2;
    f.patterns.clear();
    for (std::uint32_t p = 0; p < S3M_PATTERNS; ++p) {
        std::vector<Bytes> rows;
        for (std::uint32_t row = 0; row < 64; ++row) {
            Bytes groups;
            for (std::uint32_t e = 0; e < 4; ++e) {
                const std::uint32_t r = mix(p << 16 | row << 4 | e);
                const auto flags = static_cast<std::uint8_t>((r % 18) | (r >> 8 & 0xE0));
                if ((flags & 0xE0) == 0) continue;
                groups.push_back(flags);
                const std::uint32_t fields = mix(r);
                if ((flags & 0x20) != 0) groups.insert(groups.end(), {std::uint8_t(fields), std::uint8_t(fields >> 8)});
                if ((flags & 0x40) != 0) groups.push_back(static_cast<std::uint8_t>(fields >> 16 & 0x7F));
                if ((flags & 0x80) != 0) {
                    groups.insert(groups.end(), {std::uint8_t(fields >> 24 & 0x1F), std::uint8_t(fields >> 3)});
                }
            }
            rows.push_back(groups);
        }
        f.patterns.push_back(s3m_rows(rows));
    }
    return f;
}

// Points pattern p at the bytes of pattern q.
void share_pattern(Bytes& bytes, const S3mFixture& f, std::size_t p, std::size_t q) {
    const std::size_t pointers = f.layout().pointers + 2 * f.instruments;
    bytes[pointers + 2 * p] = bytes[pointers + 2 * q];
    bytes[pointers + 2 * p + 1] = bytes[pointers + 2 * q + 1];
}

// Instrument 0 takes its data from wherever the stream stands after the patterns.
void sample_where_patterns_end(Bytes& bytes, const S3mFixture& f) {
    const std::size_t at = f.layout().instruments[0];
    bytes[at + 13] = 0;
    poke16le(bytes, at + 14, 0);
}
constexpr std::uint32_t ULT_TRACKS = 2048;  // 32 channels, 64 patterns

// Tracks whose events come from event(t, row), which gives a plain event or a repeat;
// the bytes 0xFC in event fields lie where a walk that is out of step with the events
// would take them for markers.
template <class Event>
UltFixture large_ult(Event event) {
    UltFixture f;
    f.version = '3';
    f.channel_byte = 31;
    f.pattern_byte = static_cast<std::uint8_t>(ULT_TRACKS / 32 - 1);
    f.pans = Bytes(32, 7);
    for (std::uint32_t t = 0; t < ULT_TRACKS; ++t) {
        Bytes track;
        for (std::uint32_t row = 0; row < 64;) {
            const Bytes e = event(t, row);
            track.insert(track.end(), e.begin(), e.end());
            row += e[0] == 0xFC ? std::uint32_t{e[1]} : 1u;
        }
        f.tracks.push_back(track);
    }
    return f;
}

Bytes ult_mixed_event(std::uint32_t t, std::uint32_t row) {
    const std::uint32_t r = mix(t << 8 | row);
    const Bytes plain = ult_plain(static_cast<std::uint8_t>(1 + r % 96), static_cast<std::uint8_t>(r >> 8 & 3),
                                  static_cast<std::uint8_t>(r >> 10), (r >> 18 & 3) == 0 ? 0xFC : 0,
                                  static_cast<std::uint8_t>(r >> 24));
    return (r & 7) == 0 ? ult_repeat(static_cast<std::uint8_t>(2 + (r >> 3) % 5), plain) : plain;
}

struct ThreadCase {
    const char* what;
    Bytes bytes;
    ErrorCode want;  // of the load on one thread, to show the case is what it says
};

void expect_cases_alike(std::span<const ThreadCase> cases) {
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load_bytes(c.bytes).error, c.want);
        expect_helpers_give_what_one_thread_gives(c.bytes);
    }
    EXPECT_EQ(live_blocks(), 0u);
}
}  // namespace

TEST(Concurrency, LargeFarModulesOnHelperThreadsGiveWhatOneThreadGives) {
    if (one_processor()) GTEST_SKIP() << "one processor: no helper threads";
    ASSERT_TRUE(parallel_build_worth(16 * FAR_PATTERNS)) << "one processor: no helper threads";
    const FarFixture fixture = large_far();
    const Bytes whole = fixture.build();
    const auto cut_at = static_cast<long>(fixture.layout().pattern_blocks[FAR_LATE - 2] + 100);
    auto with = [](auto change) {
        FarFixture f = large_far();
        change(far_pattern(f, FAR_LATE));
        return f.build();
    };
    const ThreadCase cases[] = {
        {"whole", whole, ERR_NONE},
        {"cut in a late pattern", Bytes(whole.begin(), whole.begin() + cut_at), ERR_PATTERN},
        {"a late break row past 254", with([](FarPattern& p) { p.break_row = 255; }), ERR_PATTERN},
        {"a late pattern stored without events", with([](FarPattern& p) { p.stored_length = 2; }), ERR_PATTERN},
        {"a late pattern stored longer than 256 rows",
         with([](FarPattern& p) { p.stored_length = 2 + 256 * 64 + 1; }), ERR_PATTERN},
    };
    expect_cases_alike(cases);
}

TEST(Concurrency, LargeS3mModulesOnHelperThreadsGiveWhatOneThreadGives) {
    if (one_processor()) GTEST_SKIP() << "one processor: no helper threads";
    ASSERT_TRUE(parallel_build_worth(16 * S3M_PATTERNS)) << "one processor: no helper threads";
    const S3mFixture fixture = large_s3m();
    const S3mLayout layout = fixture.layout();
    // Helpers convert only where no pattern can run out of the packed bytes all may
    // read, four for every byte of the file: bytes of no row end at the end make the
    // file large enough, and a pattern pointed at them never finds its rows' end.
    // Patterns begin in the first MiB, which a file this large holds whole, so no
    // pattern there is cut short by the end of the file.
    Bytes whole = fixture.build();
    const std::size_t filler_paragraph = (whole.size() + 15) / 16;
    whole.resize(16 * filler_paragraph + 3 * 1024 * 1024, 0xFF);
    const std::size_t pattern_pointers = layout.pointers + 2 * fixture.instruments;
    Bytes endless_late = whole;
    poke16le(endless_late, pattern_pointers + 2 * S3M_LATE, static_cast<unsigned>(filler_paragraph));
    Bytes shared_late = whole;
    share_pattern(shared_late, fixture, S3M_LATE, 5);
    Bytes sample_after_patterns = whole;
    sample_where_patterns_end(sample_after_patterns, fixture);
    // The stream then stands after the last pattern that was unpacked, not the last one.
    Bytes shared_last = sample_after_patterns;
    share_pattern(shared_last, fixture, S3M_PATTERNS - 1, 5);
    const ThreadCase cases[] = {
        {"whole", whole, ERR_NONE},
        {"a late pattern that finds no end of its rows", endless_late, ERR_PATTERN},
        {"a late pattern sharing an earlier one's bytes", shared_late, ERR_NONE},
        {"a sample read from where the patterns end", sample_after_patterns, ERR_NONE},
        {"the last pattern sharing an earlier one's bytes, a sample read after the patterns", shared_last,
         ERR_NONE},
    };
    expect_cases_alike(cases);
}

TEST(Concurrency, LargeUltModulesOnHelperThreadsGiveWhatOneThreadGives) {
    if (one_processor()) GTEST_SKIP() << "one processor: no helper threads";
    ASSERT_TRUE(parallel_build_worth(ULT_TRACKS)) << "one processor: no helper threads";
    auto no_repeats = [](std::uint32_t t, std::uint32_t row) {
        return ult_plain(static_cast<std::uint8_t>(1 + mix(t << 8 | row) % 96), 1, 0xFC, 0xFC, 0xFC);
    };
    auto repeats_alone = [](std::uint32_t t, std::uint32_t row) {
        return ult_repeat(static_cast<std::uint8_t>(1 + mix(t << 8 | row) % 255), ult_plain(4, 0xFC, 0xFC, 0xFC));
    };
    UltFixture zero_late = large_ult(ult_mixed_event);
    zero_late.tracks[ULT_TRACKS - 300] = ult_join({ult_plain(1), ult_repeat(0, ult_plain(2)), ult_blank_track()});
    // The last track ends in a repeat past its last row; the sample data follow it.
    UltFixture last_repeat = large_ult(ult_mixed_event);
    last_repeat.tracks.back().clear();
    for (int row = 0; row < 60; ++row) last_repeat.tracks.back() = ult_join({last_repeat.tracks.back(), ult_plain(5)});
    last_repeat.tracks.back() = ult_join({last_repeat.tracks.back(), ult_repeat(9, ult_plain(0xFC, 1, 0xCC, 0xFC, 0xFC))});
    const Bytes ends_in_repeat = last_repeat.build();
    auto cut = [&ends_in_repeat, &last_repeat](std::size_t short_of_tracks_end) {
        const std::size_t keep = ends_in_repeat.size() - last_repeat.sample_data.size() - short_of_tracks_end;
        return Bytes(ends_in_repeat.begin(), ends_in_repeat.begin() + static_cast<long>(keep));
    };
    const ThreadCase cases[] = {
        {"plain events and repeats", large_ult(ult_mixed_event).build(), ERR_NONE},
        {"a repeat of count 0 in a late track", zero_late.build(), ERR_TRACK},
        {"no repeats", large_ult(no_repeats).build(), ERR_NONE},
        {"repeats alone, some reaching past the last row", large_ult(repeats_alone).build(), ERR_NONE},
        {"the last track ending in a repeat", ends_in_repeat, ERR_NONE},
        {"cut in the last repeat's event", cut(1), ERR_TRACK},
        {"cut after the last repeat's count", cut(5), ERR_TRACK},
        {"cut after the last repeat's marker", cut(6), ERR_TRACK},
        {"cut before the last repeat", cut(7), ERR_TRACK},
    };
    expect_cases_alike(cases);
}
