/*
 * Checks read_stdin, which takes a byte limit and a longest wait, against a pipe that stands in
 * for standard input. Each test fills the pipe and then closes it or leaves it open, which decides
 * how the read ends: end of input, deadline or too large. The text read so far comes back in each
 * case.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/os_probe.hpp"

namespace {

using platform::console::StdinEnd;

// For reads whose pipe stays open. The others allow a minute, so a slow machine does not reach the
// deadline first.
constexpr std::chrono::milliseconds kSoon{300};

TEST(ReadStdin, EndsAtTheEndOfInput) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write("{\"session_id\":\"s\"}"));
  in.close_writer();
  auto got = platform::console::read_stdin(1024, std::chrono::minutes(1));
  EXPECT_EQ(got.end, StdinEnd::end_of_input);
  EXPECT_EQ(got.text, "{\"session_id\":\"s\"}");
}

// A writer that keeps the input open: what came by the deadline is what the caller gets.
TEST(ReadStdin, AnInputHeldOpenEndsAtTheDeadline) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write("{\"a\":1}"));
  auto got = platform::console::read_stdin(1024, kSoon);
  EXPECT_EQ(got.end, StdinEnd::deadline);
  EXPECT_EQ(got.text, "{\"a\":1}");
}

// The wait starts only when nothing is there yet: input that comes a little later is still read.
TEST(ReadStdin, InputThatComesLaterIsWaitedFor) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)in.write("late");
    in.close_writer();
  });
  auto got = platform::console::read_stdin(1024, std::chrono::minutes(1));
  writer.join();
  EXPECT_EQ(got.end, StdinEnd::end_of_input);
  EXPECT_EQ(got.text, "late");
}

TEST(ReadStdin, ALongInputIsReadWhole) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  std::string text;
  // Counting numbers make a lost or swapped piece visible. The total stays below the limit of
  // 60,000.
  for (int i = 0; text.size() < 50'000; ++i) text += std::to_string(i) + ',';
  ASSERT_TRUE(in.write(text));
  in.close_writer();
  auto got = platform::console::read_stdin(60'000, std::chrono::minutes(1));
  EXPECT_EQ(got.end, StdinEnd::end_of_input);
  EXPECT_EQ(got.text, text);
}

TEST(ReadStdin, StopsOneByteAfterTheLimit) {
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write(std::string(100, 'x')));
  auto got = platform::console::read_stdin(10, kSoon);
  EXPECT_EQ(got.end, StdinEnd::too_large);
  // Eleven is the limit of 10 plus the one byte that proves there was more.
  EXPECT_EQ(got.text, std::string(11, 'x'));
}

}  // namespace
