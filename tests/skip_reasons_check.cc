// A program of tests that skip, for skipped_reasons_test.sh: one skips
// itself, one leaves a case out (as skip_case in harness.h says so), one
// passes, each as the suite's own tests do.
#include <gtest/gtest.h>

namespace {

TEST(Skipping, SkipsItself) {
  GTEST_SKIP() << "needs what this machine lacks";
}

TEST(Skipping, LeavesACaseOut) {
  testing::Test::RecordProperty("case left out: Mixfade t.tab 64",
                                "only root can run it");
  EXPECT_TRUE(true);
}

TEST(Skipping, RunsWhole) {
  EXPECT_TRUE(true);
}

}  // namespace
