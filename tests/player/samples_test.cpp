// The sample bank and its decoder: every sample width and sign as signed 16-bit frames.
#include <gtest/gtest.h>

#include <vector>

#include <ruzizi/player.h>

#include "tests/support/mod_fixture.h"
#include "tests/support/support.h"

namespace ruzizi {
namespace {

TEST(SampleBank, DecodesEveryWidthAndSign) {
    struct Case {
        const char* what;
        std::uint16_t flags;
        std::vector<std::uint8_t> bytes;
        std::uint32_t length;
        std::vector<std::int16_t> frames;
    };
    const Case cases[] = {
        {"8-bit signed", SAMPLE_SIGNED, {0x00, 0x7F, 0x80, 0xFF}, 4, {0, 0x7F00, -0x8000, -0x100}},
        {"8-bit unsigned", 0, {0x80, 0xFF, 0x00, 0x7F}, 4, {0, 0x7F00, -0x8000, -0x100}},
        {"16-bit signed", SAMPLE_16BIT | SAMPLE_SIGNED, {0x34, 0x12, 0x00, 0x80}, 2, {0x1234, -0x8000}},
        {"16-bit unsigned", SAMPLE_16BIT, {0x00, 0x80, 0xFF, 0xFF}, 2, {0, 0x7FFF}},
        {"cut short", SAMPLE_SIGNED, {0x10}, 3, {0x1000}},
        {"16-bit cut inside a frame", SAMPLE_16BIT | SAMPLE_SIGNED, {0x34, 0x12, 0x56}, 2, {0x1234}},
        {"data past the sample's length", SAMPLE_SIGNED, {0x01, 0x02, 0x03}, 2, {0x100, 0x200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileHandle file{std::tmpfile()};
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), file.get());
        std::rewind(file.get());
        SampleInfo info{};
        info.length = c.length;
        info.flags = c.flags;
        const std::int16_t handle = bank_sample(file.get(), &info);
        ASSERT_GE(handle, 0);
        const SampleFrames got = banked_frames(handle);
        ASSERT_EQ(got.count, c.frames.size());
        EXPECT_EQ(std::vector<std::int16_t>(got.frames, got.frames + got.count), c.frames);
        unbank_sample(handle, &info);
        EXPECT_EQ(banked_frames(handle).frames, nullptr);

        // The bank's decoder, for frames a caller keeps.
        std::vector<std::int16_t> direct(c.length, 0x5555);
        direct.resize(decode_sample_frames(c.bytes.data(), c.bytes.size(), info, direct.data()));
        EXPECT_EQ(direct, c.frames);
    }
}

// The bank is process-wide and holds SAMPLE_BANK_HANDLES samples: a module loaded while
// it is full fails with a reason of its own, and one loaded once handles are back loads.
TEST(SampleBank, FullBankFailsTheLoadWithItsOwnReason) {
    std::vector<std::int16_t> taken;
    SampleInfo empty{};
    for (std::size_t i = 0; i < SAMPLE_BANK_HANDLES; ++i) {
        FileHandle file{std::tmpfile()};
        const std::int16_t handle = bank_sample(file.get(), &empty);
        if (handle < 0) break;
        taken.push_back(handle);
    }
    EXPECT_GT(taken.size(), SAMPLE_BANK_HANDLES - 100);  // other tests' samples are all freed
    use_sample_bank();
    {
        Loaded full = load_bytes(mod_one_note());
        ASSERT_TRUE(full.module);
        EXPECT_EQ(load_samples(full.module.get()), 0);
        EXPECT_EQ(last_error, ERR_BANK_FULL);
        EXPECT_STREQ(module_error_text(), "Sample bank full");
    }
    for (std::int16_t handle : taken) unbank_sample(handle, &empty);
    {
        Loaded room = load_bytes(mod_one_note());
        ASSERT_TRUE(room.module);
        EXPECT_EQ(load_samples(room.module.get()), 1);
    }
    set_sample_loader(nullptr);
    set_sample_unloader(nullptr);
    // Without a hook a sample still fails as a sample, whatever an earlier load left.
    last_error = ERR_BANK_FULL;
    Loaded unhooked = load_bytes(mod_one_note());
    ASSERT_TRUE(unhooked.module);
    EXPECT_EQ(load_samples(unhooked.module.get()), 0);
    EXPECT_EQ(last_error, ERR_SAMPLE);
}

}  // namespace
}  // namespace ruzizi
