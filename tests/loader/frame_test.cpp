/*
 * Checks the plumbing every load rests on: trimmed names, size-limited guarded allocations, the
 * tables of the module template, the error texts, the packed images of header and sample, and the
 * sample hooks. Calls report failure by their return value, and most also leave a code in
 * last_error, so tests set or read that shared variable around a call. The table builders take no
 * arguments and read their counts from the template, which must therefore be borrowed and filled
 * first. The Samples fixture instead builds a module by hand and records what the hooks are called
 * with.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "loader/module.h"
#include "readers/readers.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/support.h"
#include "tests/support/template_loan.h"

namespace {
// Tests that fill the template by hand borrow it, so that what they allocated goes to
// free_module as after a failed load.
using Template = LeakCheckedTest;

// Reads the copy back as a C string, with "<null>" standing for a field that gave no name, and
// frees it so that the cases leave no block behind.
std::string name_of(const Bytes& field) {
    char* name = copy_name(field.data(), field.size());
    std::string text = name == nullptr ? "<null>" : name;
    guarded_free(name);
    return text;
}
using CopyName = LeakCheckedTest;
using GuardedAlloc = LeakCheckedTest;
using LoadModule = LeakCheckedTest;
using LoadModuleAs = LeakCheckedTest;
}  // namespace

TEST_F(CopyName, DropsTrailingBlanksControlsAndHighBytesOnly) {
    struct Case {
        Bytes field;
        const char* want;
    };
    // Trimming runs from the end and stops at the first byte from 33 to 125. In the last case that
    // byte is the 'C', so the NUL stays inside the copy and hides what follows it.
    const Case cases[] = {
        {{'A', 'b', ' ', ' '}, "Ab"},
        {{'A', 0, 0, 0}, "A"},
        {{' ', ' ', ' '}, "<null>"},
        {{0, 0}, "<null>"},
        {{'A', '~'}, "A"},     // 126 dropped
        {{'A', 127}, "A"},     // DEL dropped
        {{'A', 128}, "A"},     // bytes from 128 up are negative as signed bytes
        {{'A', 0xFF}, "A"},
        {{'A', '}'}, "A}"},    // 125 kept
        {{'A', '!'}, "A!"},    // 33 kept
        {{' ', 'A', 0x80, 'B'}, " A\x80" "B"},  // inner bytes stay
        {{'A', 'B', 0, 'C'}, "AB"},  // an inner NUL ends the C string
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(name_of(c.field), c.want);
    }
}

TEST_F(CopyName, FailedCopyLeavesTheErrorAlone) {
    // A code set beforehand shows that a refused name does not overwrite it with ERR_ALLOC: a
    // missing name must not turn a load into a failure or mask an earlier error.
    last_error = ERR_PATTERN;
    fail_allocation_at(1);
    const std::uint8_t field[] = {'x'};
    EXPECT_EQ(copy_name(field, 1), nullptr);
    EXPECT_EQ(last_error, ERR_PATTERN);
}

TEST_F(GuardedAlloc, RefusesEmptyAndOversizedBlocks) {
    struct Case {
        std::size_t count, size;
        bool ok;
    };
    // The limit is on the product, 65535 bytes at most: 32768 x 2 is 65536 and is refused though
    // each factor would pass. SIZE_MAX x 2 overflows std::size_t, and must not come out as a small
    // block.
    const Case cases[] = {{0, 1, false}, {1, 0, false}, {65535, 1, true}, {65536, 1, false}, {32768, 2, false},
                          {SIZE_MAX, 2, false}};
    for (const Case& c : cases) {
        // Cleared on each pass, since a refusal leaves ERR_ALLOC behind and the accepted case
        // follows two refusals.
        last_error = ERR_NONE;
        void* block = guarded_calloc(c.count, c.size);
        EXPECT_EQ(block != nullptr, c.ok) << c.count << " x " << c.size;
        EXPECT_EQ(last_error, c.ok ? ERR_NONE : ERR_ALLOC);
        guarded_free(block);
    }
    last_error = ERR_NONE;
    EXPECT_EQ(guarded_malloc(0), nullptr);
    EXPECT_EQ(last_error, ERR_ALLOC);
}

TEST_F(Template, PatternTablesNumberTracksAndSetSixtyFourRows) {
    const TemplateLoan loan;
    Module& m = loan.record();
    m.channel_count = 3;
    m.pattern_count = 2;
    // Three channels by two patterns give six entries, numbered 0 to 5. The row table holds the
    // last row's index, so 64 rows are stored as 63.
    ASSERT_EQ(make_pattern_tables(), 1);
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(m.pattern_tracks[i], i);
    EXPECT_EQ(m.pattern_rows[0], 63);
    EXPECT_EQ(m.pattern_rows[1], 63);
}

TEST_F(Template, TableLimitsCountTheSixteenBitSizes) {
    struct Case {
        const char* what;
        std::uint8_t channels;
        std::uint16_t patterns, tracks, samples;
        int (*make)();
        int want;
    };
    // Each pair sits on either side of 65535 bytes, counted with 16-bit sizes and not with sizeof
    // on the building platform. A pattern entry counts 2 bytes (32767 x 2 = 65534), a track entry
    // 4 (16383 x 4 = 65532) and a sample entry 27 (2427 x 27 = 65529, while 2428 x 27 = 65556). A
    // count of zero is a failure too.
    const Case cases[] = {
        {"pattern_tracks 32767 entries", 1, 32767, 0, 0, make_pattern_tables, 1},
        {"pattern_tracks 32768 entries", 32, 1024, 0, 0, make_pattern_tables, 0},
        {"no patterns", 4, 0, 0, 0, make_pattern_tables, 0},
        {"no channels", 0, 4, 0, 0, make_pattern_tables, 0},
        {"16383 tracks", 0, 0, 16383, 0, make_track_table, 1},
        {"16384 tracks", 0, 0, 16384, 0, make_track_table, 0},
        {"no tracks", 0, 0, 0, 0, make_track_table, 0},
        {"2427 samples", 0, 0, 0, 2427, make_sample_table, 1},
        {"2428 samples", 0, 0, 0, 2428, make_sample_table, 0},
        {"no samples", 0, 0, 0, 0, make_sample_table, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The inner block ends the loan, and with it the table, before the live blocks are
            // counted.
            const TemplateLoan loan;
            Module& m = loan.record();
            m.channel_count = c.channels;
            m.pattern_count = c.patterns;
            m.track_count = c.tracks;
            m.sample_count = c.samples;
            EXPECT_EQ(c.make(), c.want);
            EXPECT_EQ(last_error, c.want ? ERR_NONE : ERR_ALLOC);
        }
        EXPECT_EQ(live_blocks(), 0u);
    }
}

TEST_F(Template, SampleTableStartsUnloaded) {
    const TemplateLoan loan;
    Module& m = loan.record();
    m.sample_count = 3;
    ASSERT_EQ(make_sample_table(), 1);
    for (int i = 0; i < 3; ++i) {
        // Zero is a valid handle, so "not loaded" has to be -1 and a zero-filled table would not
        // do.
        EXPECT_EQ(m.samples[i].handle, -1);
        EXPECT_EQ(m.samples[i].length, 0u);
        EXPECT_EQ(m.samples[i].name, nullptr);
    }
}

TEST_F(Template, FreeModuleReleasesAHalfBuiltModule) {
    // The counts promise more than exists: the pattern tables are never made, sample 0 has no name
    // and seven of the eight tracks are null. The release happens when the loan ends, so it has to
    // go by the pointers as well as the counts.
    const TemplateLoan loan;
    Module& m = loan.record();
    m.channel_count = 4;
    m.pattern_count = 2;
    m.track_count = 8;
    m.sample_count = 2;
    m.title = copy_string("title");
    ASSERT_EQ(make_sample_table(), 1);
    m.samples[1].name = copy_string("name");
    ASSERT_EQ(make_track_table(), 1);
    m.tracks[3] = static_cast<std::uint8_t*>(guarded_calloc(1, 1));  // the other entries stay null
    EXPECT_GT(live_blocks(), 0u);
}

TEST_F(LoadModule, EmptyFileIsUnknownAndLeavesNothing) {
    Loaded none = load_bytes({});
    EXPECT_EQ(none.module, nullptr);
    EXPECT_EQ(none.error, ERR_UNKNOWN);
    EXPECT_STREQ(error_text(none.error), "Unknown type of module");
    const Module& t = module_template();
    EXPECT_EQ(t.source, nullptr);  // the template is dead once the load returns
}

TEST_F(LoadModule, ErrorTextsAreTheConvertersOwn) {
    // Indexed by the value of the error code, so the order must follow ErrorCode. A code added
    // after ERR_BANK_FULL is not reached by the loop below.
    const char* texts[] = {"No error",
                           "Failed allocating structure",
                           "Error loading module header",
                           "Unknown type of module",
                           "Error loading track",
                           "Error loading pattern",
                           "Error loading sampleinfo",
                           "Error loading sample",
                           "Error writing module",
                           "Sample bank full"};
    for (int code = ERR_NONE; code <= ERR_BANK_FULL; ++code) {
        last_error = static_cast<ErrorCode>(code);
        EXPECT_STREQ(module_error_text(), texts[code]);
    }
    last_error = ERR_NONE;
}

TEST(ModuleRecord, PersistentHeaderIsPackedLittleEndian) {
    // The two bytes of each 16-bit field differ, so a swapped order shows: 0x0102 must be stored
    // as 02 01. The fields take bytes 0 to 10, the 256 positions 11 to 266 and the 32 pannings 267
    // to 298.
    Module m{};
    m.channel_count = 0x20;
    m.song_length = 0x0102;
    m.pattern_count = 0x0304;
    m.track_count = 0x0506;
    m.sample_count = 0x0708;
    m.initial_speed = 6;
    m.initial_tempo = 125;
    for (int i = 0; i < 256; ++i) m.positions[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 32; ++i) m.panning[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::uint8_t image[MODULE_HEADER_BYTES];
    header_persist(m, image);
    const std::uint8_t head[] = {0x20, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 6, 125};
    EXPECT_EQ(std::memcmp(image, head, sizeof head), 0);
    EXPECT_EQ(image[11], 0);
    EXPECT_EQ(image[11 + 255], 255);
    EXPECT_EQ(image[267], 0xA0);
    EXPECT_EQ(image[298], 0xA0 + 31);
    Module back{};
    header_restore(image, back);
    EXPECT_EQ(std::memcmp(&back.song_length, &m.song_length, sizeof m.song_length), 0);
    EXPECT_EQ(back.sample_count, m.sample_count);
    EXPECT_EQ(std::memcmp(back.panning, m.panning, 32), 0);
}

TEST(ModuleRecord, SampleFieldsArePackedLittleEndian) {
    SampleInfo s{};
    s.base_rate = 8363;
    s.volume = 64;
    s.length = 0x01020304;
    s.loop_start = 0x05060708;
    s.loop_end = 0x090A0B0C;
    s.flags = SAMPLE_SIGNED | SAMPLE_LOOP;
    std::uint8_t image[SAMPLE_PERSIST_BYTES];
    sample_persist(s, image);
    // 8363 is 0x20AB, hence AB 20. The rate takes 2 bytes, the volume 1, length and loop points 4
    // each and the flags 2, which makes 17.
    const std::uint8_t want[] = {0xAB, 0x20, 64, 4, 3, 2, 1, 8, 7, 6, 5, 0x0C, 0x0B, 0x0A, 0x09, 0x0C, 0x00};
    EXPECT_EQ(std::memcmp(image, want, sizeof want), 0);
    SampleInfo back{};
    sample_restore(image, back);
    EXPECT_EQ(back.length, s.length);
    EXPECT_EQ(back.loop_end, s.loop_end);
    EXPECT_EQ(back.flags, s.flags);
}

namespace {
// The hooks are plain functions without a user pointer, so they record into these namespace
// variables, which SetUp empties for each test.
std::vector<std::uint32_t> loaded_at;
// Notes where the sample starts, then moves past its data as a real loader would, since a sample
// without its own position starts where the previous one ended. The handle is the number of the
// call, from 0.
std::int16_t record_position(std::FILE* f, SampleInfo* s) {
    loaded_at.push_back(static_cast<std::uint32_t>(std::ftell(f)));
    std::fseek(f, static_cast<long>(s->length), SEEK_CUR);
    return static_cast<std::int16_t>(loaded_at.size() - 1);
}
// The first call finds the list empty and records. The second finds one entry and returns -1
// without recording.
std::int16_t refuse_second(std::FILE* f, SampleInfo* s) {
    return loaded_at.size() == 1 ? std::int16_t{-1} : record_position(f, s);
}
std::vector<std::int16_t> unloaded;
void record_unload(std::int16_t handle, SampleInfo*) { unloaded.push_back(handle); }

class Samples : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        loaded_at.clear();
        unloaded.clear();
        set_sample_unloader(record_unload);
        file = file_of(Bytes(100, 0));
        // Guarded and zero-filled, because free_module releases it: whatever is not set below
        // stays null.
        module = static_cast<Module*>(guarded_calloc(1, sizeof(Module)));
        module->source = file.get();
        module->sample_count = 4;
        module->samples = static_cast<SampleInfo*>(guarded_calloc(4, sizeof(SampleInfo)));
        for (int i = 0; i < 4; ++i) module->samples[i].handle = -1;
        module->samples[0].length = 10;  // follows where the stream stands
        module->samples[1].length = 0;   // no data: skipped
        module->samples[2].length = 5;
        module->samples[2].seek_pos = 50;
        module->samples[3].length = 3;  // follows sample 2
        std::fseek(file.get(), 20, SEEK_SET);
    }
    void TearDown() override {
        // Frees what the test did not. A test that frees the module itself must set the pointer to
        // null, or it would be freed twice here.
        free_module(module);
        LeakCheckedTest::TearDown();
    }
    FilePtr file;
    Module* module = nullptr;
};
}  // namespace

TEST_F(Samples, LoadSkipsEmptySamplesAndSeeksWhereAsked) {
    set_sample_loader(record_position);
    ASSERT_EQ(load_samples(module), 1);
    // Sample 0 starts at 20 and ends at 30, sample 1 is skipped, sample 2 seeks to 50 and ends at
    // 55, where sample 3 follows. Handles go by hook calls, so sample 3 gets 2.
    EXPECT_EQ(loaded_at, (std::vector<std::uint32_t>{20, 50, 55}));
    EXPECT_EQ(module->samples[0].handle, 0);
    EXPECT_EQ(module->samples[1].handle, -1);
    EXPECT_EQ(module->samples[3].handle, 2);
    free_module(module);
    module = nullptr;
    EXPECT_EQ(unloaded, (std::vector<std::int16_t>{0, 1, 2}));
}

TEST_F(Samples, FailedHookStopsWithSampleErrorAndKeepsEarlierHandles) {
    // The second hook call is for sample 2, as sample 1 has no data. Sample 0 keeps its handle,
    // and freeing the module must still unload it.
    set_sample_loader(refuse_second);
    EXPECT_EQ(load_samples(module), 0);
    EXPECT_EQ(last_error, ERR_SAMPLE);
    EXPECT_EQ(module->samples[0].handle, 0);
    EXPECT_EQ(module->samples[2].handle, -1);
    free_module(module);
    module = nullptr;
    EXPECT_EQ(unloaded, (std::vector<std::int16_t>{0}));
}

TEST_F(Samples, NoSampleWithDataCallsNoHook) {
    set_sample_loader(record_position);
    for (int i = 0; i < 4; ++i) module->samples[i].length = 0;
    EXPECT_EQ(load_samples(module), 1);
    EXPECT_TRUE(loaded_at.empty());
}

TEST_F(LoadModuleAs, RefusesAnUnknownReaderIndex) {
    FilePtr f = file_of({1, 2, 3});
    // Valid indexes end at reader_count - 1, so this is the first one out of range.
    EXPECT_EQ(load_module_as(reader_count, f.get()), nullptr);
    EXPECT_EQ(last_error, ERR_UNKNOWN);
}
