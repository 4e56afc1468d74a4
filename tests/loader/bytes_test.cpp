#include "loader/bytes.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/support.h"

// Readers whose data end only where their contents say (ULT tracks, S3M patterns)
// take bytes through the cursor, and what follows is read from the stream itself:
// the stream must stand right after the last byte taken, across refills too.
TEST(StreamCursor, HandsOutTheStreamInOrderAndGivesBackWhatWasNotTaken) {
    Bytes bytes(100);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    FilePtr file = file_of(bytes);
    std::uint8_t buffer[8];
    StreamCursor cursor{file.get(), buffer};
    std::size_t taken = 0;
    // Steps of 3 and 5 bytes make the buffer's end fall inside a request.
    for (std::size_t step : {3u, 5u, 3u, 5u, 3u, 5u, 3u}) {
        const std::span<const std::uint8_t> got = cursor.peek(step);
        ASSERT_GE(got.size(), step);
        EXPECT_EQ(got[0], taken);
        EXPECT_EQ(got[step - 1], taken + step - 1);
        cursor.take(step);
        taken += step;
    }
    cursor.give_back();
    EXPECT_EQ(std::ftell(file.get()), static_cast<long>(taken));
    EXPECT_EQ(std::fgetc(file.get()), static_cast<int>(taken));
}

TEST(StreamCursor, PeeksFewerBytesOnlyAtTheEnd) {
    FilePtr file = file_of({1, 2, 3, 4, 5, 6, 7});
    std::uint8_t buffer[8];
    StreamCursor cursor{file.get(), buffer};
    EXPECT_EQ(cursor.peek(5).size(), 7u);  // the whole file fits the buffer
    cursor.take(5);
    EXPECT_EQ(cursor.peek(5).size(), 2u);
    cursor.take(2);
    EXPECT_TRUE(cursor.peek(1).empty());
}
