#include "common/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "support/temp_home.hpp"

namespace {

// A long-running process points the error sink at its log: the library's own lines (the trace
// here) land there whole, one per line, and standard error has them again once the sink is reset.
TEST(Diagnostics, TheErrorSinkTakesEveryErrorLineUntilReset) {
  test_support::TempDir dir;
  const auto log = dir.path() / "wrapper.log";
  std::FILE* file = std::fopen(common::utf8::from_path(log).c_str(), "ab");
  ASSERT_NE(file, nullptr);
  test_support::ScopedEnv env;
  env.set("KDT_TRACE", "1");
  EXPECT_EQ(common::diagnostics::set_error_sink(file), nullptr);
  common::diagnostics::err_line("first");
  common::trace::line("FIRE", "second");
  common::diagnostics::err("third\n");
  EXPECT_EQ(common::diagnostics::set_error_sink(nullptr), file);
  testing::internal::CaptureStderr();
  common::diagnostics::err_line("after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
  std::fclose(file);
  EXPECT_EQ(test_support::read_file(log), "first\n[FIRE] second\nthird\n");
}

}  // namespace
