/*
 * Records the guarded block count before a test and compares it afterwards, so a derived fixture
 * that overrides either method must call it.
 */
#include "tests/support/leak_checked_test.h"

#include "tests/support/support.h"

void LeakCheckedTest::SetUp() { blocks_before_ = live_blocks(); }

void LeakCheckedTest::TearDown() {
    fail_allocation_at(0);
    set_sample_loader(nullptr);
    set_sample_unloader(nullptr);
    allow_untagged_mod(0);
    set_console(nullptr);
    EXPECT_EQ(live_blocks(), blocks_before_) << "guarded blocks still allocated at the end of the test";
}
