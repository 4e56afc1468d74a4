// Base of the test fixtures that reach the loader. A test ends with every guarded
// block it allocated freed again, and with the settings it may have changed at module
// level put back (the refused allocation, the sample hooks, untagged MODs, the
// console), so that no test passes or fails for what an earlier one left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::size_t blocks_before_ = 0;
};
