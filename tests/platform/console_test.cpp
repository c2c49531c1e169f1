#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/os_probe.hpp"

namespace {

using platform::console::StdinEnd;

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(300); }

TEST(ReadStdin, EndsAtTheEndOfInput) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write("{\"session_id\":\"s\"}"));
  in.close_writer();
  auto got = platform::console::read_stdin(1024, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  EXPECT_EQ(got.end, StdinEnd::end_of_input);
  EXPECT_EQ(got.text, "{\"session_id\":\"s\"}");
}

// A writer that keeps the input open: what came by the deadline is what the caller gets.
TEST(ReadStdin, AnInputHeldOpenEndsAtTheDeadline) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write("{\"a\":1}"));
  auto got = platform::console::read_stdin(1024, soon());
  EXPECT_EQ(got.end, StdinEnd::deadline);
  EXPECT_EQ(got.text, "{\"a\":1}");
}

TEST(ReadStdin, StopsOneByteAfterTheLimit) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write(std::string(100, 'x')));
  auto got = platform::console::read_stdin(10, soon());
  EXPECT_EQ(got.end, StdinEnd::too_large);
  EXPECT_EQ(got.text, std::string(11, 'x'));
}

}  // namespace
