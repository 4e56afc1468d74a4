#include <gtest/gtest.h>

#include <cstdio>

#include "convert/convert.h"
#include "tests/support/leak_checked_test.h"
#include "tests/support/mod_fixture.h"
#include "tests/support/support.h"

namespace {
// An ORB of `channels` channels, one pattern whose every channel plays track 0, one
// track of one empty row, and one sample of 3 bytes.
Bytes orb_with_channels(unsigned channels) {
    ByteWriter w;
    w.text("OR00", 4).u8(channels).le16(1).le16(1).le16(1).le16(1);
    w.u8(6).u8(125).fill(256, 0).fill(32, 128);
    w.le16(0).le16(0);                                    // no title, no type
    w.le16(8363).u8(64).le32(3).le32(0).le32(0).le16(0);  // the sample entry
    w.le16(0);                                            // its name
    w.u8(63);
    for (unsigned c = 0; c < channels; ++c) w.le16(0);
    w.le16(2).u8(0x01).u8(0x00);
    w.raw({1, 2, 3});
    return w.bytes;
}

std::int16_t counting_loader(std::FILE*, SampleInfo*) { return 7; }
void counting_unloader(std::int16_t, SampleInfo*) {}

using OrbChannels = LeakCheckedTest;
using ModuleTrack = LeakCheckedTest;
using ConversionScopeTest = LeakCheckedTest;
}  // namespace

TEST_F(OrbChannels, MoreThanTheRecordHoldsAreRefusedAfterTheHeader) {
    Loaded most = load_bytes(orb_with_channels(32));
    ASSERT_NE(most.module, nullptr) << error_text(most.error);
    EXPECT_EQ(most.module->channel_count, 32);
    most.module.reset();

    Loaded over = load_bytes(orb_with_channels(33));
    EXPECT_EQ(over.module, nullptr);
    EXPECT_EQ(over.error, ERR_HEADER);
}

TEST_F(ModuleTrack, AnyIndexOutOfRangeGivesNull) {
    Bytes bytes = orb_with_channels(2);
    // The second channel's entry names track 5 of 1.
    poke16le(bytes, 4 + 299 + 4 + 17 + 2 + 1 + 2, 5);
    Loaded l = load_bytes(bytes);
    ASSERT_NE(l.module, nullptr) << error_text(l.error);
    const Module& m = *l.module;
    EXPECT_EQ(module_track(m, 0, 0), m.tracks[0]);
    EXPECT_NE(module_track(m, 0, 0), nullptr);
    EXPECT_EQ(module_track(m, 0, 1), nullptr);  // the entry names no track
    EXPECT_EQ(module_track(m, 0, 2), nullptr);  // no such channel
    EXPECT_EQ(module_track(m, 1, 0), nullptr);  // no such pattern
}

TEST_F(ConversionScopeTest, ARunLeavesTheThreadsSettingsAsTheyWere) {
    set_sample_loader(counting_loader);
    set_sample_unloader(counting_unloader);
    std::FILE* before = console();

    TempDir dir;
    ModFixture song;
    song.samples = {{"s", 2}};
    song.sample_data = Bytes(4, 1);
    write_file(dir / "a.mod", song.build());
    const std::string source = (dir / "a.mod").string(), target = (dir / "a.orb").string();
    const char* args[] = {source.c_str(), target.c_str()};
    FilePtr out{std::tmpfile()};
    EXPECT_EQ(run_converter(args, out.get()), 0);
    EXPECT_EQ(console(), before);

    // The player's hooks are still the ones its samples go through.
    Loaded l = load_bytes(read_file(dir / "a.orb"));
    ASSERT_NE(l.module, nullptr);
    ASSERT_EQ(load_samples(l.module.get()), 1);
    EXPECT_EQ(l.module->samples[0].handle, 7);
}
