/*
 * Runs yav once in temporary directories to check that it ends and prints something.
 */
#include "support/run_yav.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

TEST(E2e, YavRunsAndEnds) {
  test_support::TempDir home, cwd;
  auto r = test_support::run_yav({"--version"}, {home.path(), cwd.path(), {}, {}, "", {}, {}});
  // Any nonnegative exit code passes, even an error's.
  EXPECT_GE(r.status, 0) << "yav ended by itself, stderr: " << r.err;
  EXPECT_FALSE(r.out.empty() && r.err.empty()) << "yav says something";
}

}  // namespace
