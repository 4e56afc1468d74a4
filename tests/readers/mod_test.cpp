#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "readers/readers.h"
#include "tests/support/mod_fixture.h"
#include "track/track.h"

namespace {
// One row of channel 0 of pattern 0 converted: the bytes of its record.
Bytes row_record(unsigned sample, unsigned period, unsigned effect, unsigned parameter) {
    ModSpec fixture;
    fixture.events.push_back({0, 0, 0, sample, period, effect, parameter});
    Loaded l = load_bytes(fixture.build());
    EXPECT_NE(l.module, nullptr);
    if (!l.module) return {};
    Bytes track = track_bytes(l.module->tracks[0]);
    Bytes record(track.begin(), track.begin() + (track[0] & 0x1F));
    record[0] &= 0x1F;  // an empty row merges with the empty rows below it
    return record;
}

class UntaggedFlag : public ::testing::Test {
protected:
    void SetUp() override { allow_untagged_mod(1); }
    void TearDown() override { allow_untagged_mod(0); }
};
}  // namespace

TEST(ModRead, EveryTagGivesItsChannelsAndTracker) {
    struct Case {
        const char* tag;
        unsigned channels;
        const char* tracker;
    };
    const Case cases[] = {{"M.K.", 4, "Protracker"},  {"M!K!", 4, "Protracker"},  {"FLT4", 4, "Startracker"},
                          {"4CHN", 4, "Fasttracker"}, {"6CHN", 6, "Fasttracker"}, {"8CHN", 8, "Fasttracker"},
                          {"CD81", 8, "Oktalyzer"},   {"OKTA", 8, "Oktalyzer"},   {"16CN", 16, "TakeTracker"},
                          {"32CN", 32, "TakeTracker"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ModSpec fixture;
        fixture.tag = c.tag;
        fixture.channels = c.channels;
        fixture.events.push_back({0, 63, c.channels - 1, 1, 428, 0, 0});
        Loaded l = load_bytes(fixture.build());
        ASSERT_NE(l.module, nullptr);
        const Module& m = *l.module;
        EXPECT_EQ(m.channel_count, c.channels);
        EXPECT_STREQ(m.mod_type, c.tracker);
        EXPECT_EQ(m.track_count, c.channels);
        EXPECT_EQ(m.sample_count, 31);
        EXPECT_EQ(m.initial_speed, 6);
        EXPECT_EQ(m.initial_tempo, 125);
        // The last channel's event in the last row proves the row stride.
        Bytes last = track_bytes(m.tracks[c.channels - 1]);
        EXPECT_EQ(Bytes(last.end() - 6, last.end()), (Bytes{0x05, 0x02, 0x00, 0x01, 0x30, 0x00}));
    }
}

TEST(ModRead, NoTagNoModule) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    ModSpec lower;
    lower.tag = "m.k.";
    ModSpec blanks;
    blanks.tag = "    ";
    Bytes short_file = ModSpec{}.build();
    short_file.resize(1083);
    const Case cases[] = {{"letter case differs", lower.build()}, {"four blanks", blanks.build()},
                          {"1083 bytes", short_file}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load_bytes(c.bytes);
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, ERR_UNKNOWN);
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST(ModRead, PeriodsBecomeNotesOfTheNearestHigherPitch) {
    struct Case {
        unsigned period;
        Bytes record;
    };
    const Case cases[] = {
        {428, {0x03, OP_NOTE, 48}},  {1712, {0x03, OP_NOTE, 24}}, {56, {0x03, OP_NOTE, 83}},
        {4095, {0x03, OP_NOTE, 24}}, {430, {0x03, OP_NOTE, 48}},  {427, {0x03, OP_NOTE, 49}},
        {55, {0x01}},                {0, {0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        EXPECT_EQ(row_record(0, c.period, 0, 0), c.record);
    }
}

TEST(ModRead, SampleNumbersAndEffectsPassThrough) {
    struct Case {
        const char* what;
        unsigned sample, period, effect, parameter;
        Bytes record;
    };
    const Case cases[] = {
        {"sample 0 gives no instrument", 0, 0, 0xC, 0x20, {0x03, OP_EFFECT_C, 0x20}},
        {"sample 31", 31, 0, 0, 0, {0x03, OP_INSTRUMENT, 30}},
        {"sample 16 uses bit 4 of byte 0", 16, 0, 0, 0, {0x03, OP_INSTRUMENT, 15}},
        {"effect 0 parameter 0 is nothing", 0, 0, 0, 0, {0x01}},
        {"arpeggio", 0, 0, 0, 0x37, {0x03, OP_EFFECT_0, 0x37}},
        {"effect C with 0", 0, 0, 0xC, 0, {0x03, 15, 0}},
        {"effect F", 0, 0, 0xF, 0xFF, {0x03, OP_EFFECT_F, 0xFF}},
        {"instrument, note, effect in that order", 2, 856, 0xA, 0x0F,
         {0x07, OP_INSTRUMENT, 1, OP_NOTE, 36, OP_EFFECT_A, 0x0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(row_record(c.sample, c.period, c.effect, c.parameter), c.record);
    }
}

TEST(ModRead, SampleRecordsAreBigEndianWordsWithLimitedLoops) {
    ModSpec fixture;
    fixture.samples = {
        {"kick", 100, 0x0F, 64, 10, 20},   // loop inside the sample
        {"", 100, 0xF7, 80, 90, 20},       // loop past the end: cut to the length
        {"one word", 100, 0, 64, 10, 1},   // a loop of one word is no loop
        {"long", 65535, 0, 64, 0, 0},
    };
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    const SampleInfo* s = l.module->samples;
    EXPECT_STREQ(s[0].name, "kick");
    EXPECT_EQ(s[0].base_rate, 8280);
    EXPECT_EQ(s[0].length, 200u);
    EXPECT_EQ(s[0].loop_start, 20u);
    EXPECT_EQ(s[0].loop_end, 60u);
    EXPECT_EQ(s[0].flags, SAMPLE_SIGNED | SAMPLE_LOOP);
    EXPECT_EQ(s[1].name, nullptr);
    EXPECT_EQ(s[1].base_rate, 8757);  // only the low four bits of the finetune byte
    EXPECT_EQ(s[1].volume, 80);       // copied without a limit
    EXPECT_EQ(s[1].loop_start, 180u);
    EXPECT_EQ(s[1].loop_end, 200u);
    EXPECT_EQ(s[2].flags, SAMPLE_SIGNED);
    EXPECT_EQ(s[2].loop_end, 22u);
    EXPECT_EQ(s[3].length, 131070u);
    for (int i = 0; i < 31; ++i) EXPECT_EQ(s[i].seek_pos, 0u);
    EXPECT_EQ(s[30].base_rate, 8363);
    EXPECT_EQ(s[30].handle, -1);
}

TEST(ModRead, EveryOrderByteCountsTowardsThePatterns) {
    ModSpec fixture;
    fixture.song_length = 2;
    fixture.orders = {0, 1, 0, 40};  // 40 stands beyond the song
    fixture.patterns = 41;
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    const Module& m = *l.module;
    EXPECT_EQ(m.pattern_count, 41);
    EXPECT_EQ(m.song_length, 2);
    EXPECT_EQ(m.track_count, 164);
    EXPECT_EQ(m.positions[3], 40);
    EXPECT_EQ(m.pattern_tracks[163], 163);
    EXPECT_EQ(m.pattern_rows[40], 63);
    EXPECT_STREQ(m.title, "tiny song");
    const std::uint8_t default_pan[] = {0, 255, 255, 0, 0, 255, 255, 0};
    EXPECT_EQ(std::memcmp(m.panning, default_pan, 8), 0);
    EXPECT_EQ(m.panning[31], 0);

    l.module.reset();
    fixture.patterns = 40;  // the file ends before pattern 40
    Loaded cut = load_bytes(fixture.build());
    EXPECT_EQ(cut.module, nullptr);
    EXPECT_EQ(cut.error, ERR_PATTERN);
    EXPECT_EQ(live_blocks(), 0u);
}

TEST(ModRead, BlankTitleIsNullAndSongLengthIsNotLimited) {
    ModSpec fixture;
    fixture.title = "    ";
    fixture.song_length = 200;
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    EXPECT_EQ(l.module->title, nullptr);
    EXPECT_EQ(l.module->song_length, 200);
}

TEST(ModRead, LoadLeavesTheStreamAtTheSampleData) {
    ModSpec fixture;
    fixture.samples = {{"a", 2}, {"b", 0}, {"c", 1}};
    fixture.sample_data = {1, 2, 3, 4, 5, 6};
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    EXPECT_EQ(std::ftell(l.file.get()), 1084 + 1024);
}

TEST(ModRead, HeaderCutShortIsAHeaderError) {
    Bytes bytes = ModSpec{}.build();
    bytes.resize(1083);
    // The probe answers no for so short a file; only a forced read sees the header.
    Loaded l = load_bytes_as(READER_MOD, bytes);
    EXPECT_EQ(l.error, ERR_HEADER);
    EXPECT_EQ(live_blocks(), 0u);
}

TEST_F(UntaggedFlag, FifteenSampleModuleLoads) {
    ModSpec fixture;
    fixture.untagged = true;
    fixture.samples = {{"old", 4, 0, 40, 0, 0}};
    fixture.song_length = 3;
    fixture.orders = {0, 1, 0};
    fixture.patterns = 2;
    fixture.events.push_back({1, 0, 3, 16, 428, 0xF, 3});
    Loaded l = load_bytes(fixture.build());
    ASSERT_NE(l.module, nullptr);
    const Module& m = *l.module;
    EXPECT_STREQ(m.mod_type, "15-instrument");
    EXPECT_EQ(m.channel_count, 4);
    EXPECT_EQ(m.song_length, 3);
    EXPECT_EQ(m.pattern_count, 2);
    EXPECT_EQ(m.sample_count, 31);
    EXPECT_STREQ(m.samples[0].name, "old");
    EXPECT_EQ(m.samples[0].length, 8u);
    EXPECT_EQ(m.samples[0].volume, 40);
    for (int i = 15; i < 31; ++i) {
        EXPECT_EQ(m.samples[i].name, nullptr);
        EXPECT_EQ(m.samples[i].length, 0u);
        EXPECT_EQ(m.samples[i].base_rate, 8363);
        EXPECT_EQ(m.samples[i].flags, SAMPLE_SIGNED);
    }
    Bytes track = track_bytes(m.tracks[7]);  // pattern 1, channel 3
    EXPECT_EQ(Bytes(track.begin(), track.begin() + 7), (Bytes{0x07, OP_INSTRUMENT, 15, OP_NOTE, 48, OP_EFFECT_F, 3}));
}

TEST_F(UntaggedFlag, ImplausibleFifteenSampleHeaderIsUnknown) {
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    const Case cases[] = {{"finetune set", 20 + 24, 1}, {"volume above 64", 20 + 30 * 14 + 25, 65}, {"byte 471 above 127", 471, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModSpec fixture;
        fixture.untagged = true;
        fixture.patterns = 1;
        Bytes bytes = fixture.build();
        bytes[c.at] = c.value;
        Loaded l = load_bytes(bytes);
        EXPECT_EQ(l.module, nullptr);
        EXPECT_EQ(l.error, ERR_UNKNOWN);
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST(ModRead, UntaggedModuleIsUnknownWhileTheFlagIsOff) {
    ModSpec fixture;
    fixture.untagged = true;
    fixture.patterns = 2;
    Loaded l = load_bytes(fixture.build());
    EXPECT_EQ(l.module, nullptr);
    EXPECT_EQ(l.error, ERR_UNKNOWN);
}

TEST(ModRead, AllocationFailuresLeaveNothingBehind) {
    ModSpec fixture;
    fixture.samples = {{"a", 2}};
    fixture.events.push_back({0, 5, 1, 1, 428, 0, 0});
    check_refused_allocations(fixture.build());
}

TEST(ModCorpus, TaggedFilesLoadWithTheirChannelsOthersAreUnknown) {
    SKIP_WITHOUT_CORPUS();
    const std::pair<const char*, unsigned> tags[] = {{"M.K.", 4}, {"M!K!", 4}, {"FLT4", 4}, {"4CHN", 4},
                                                     {"6CHN", 6}, {"8CHN", 8}, {"CD81", 8}, {"OKTA", 8},
                                                     {"16CN", 16}, {"32CN", 32}};
    for (const auto& path : corpus_files({".mod"})) {
        SCOPED_TRACE(path.filename().string());
        Bytes bytes = read_file(path);
        unsigned channels = 0;
        if (bytes.size() >= 1084) {
            for (const auto& [tag, n] : tags) {
                if (std::memcmp(bytes.data() + 1080, tag, 4) == 0) channels = n;
            }
        }
        Loaded l = load_bytes(bytes);
        if (channels == 0) {
            EXPECT_EQ(l.error, ERR_UNKNOWN);
        } else if (l.module == nullptr) {
            EXPECT_EQ(l.error, ERR_PATTERN);
        } else {
            EXPECT_EQ(l.module->channel_count, channels);
        }
        l.module.reset();
        EXPECT_EQ(live_blocks(), 0u);
    }
}
