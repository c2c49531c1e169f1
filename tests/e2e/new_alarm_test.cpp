// new-alarm end to end: the body sources, refusals, and several runs at once losing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "yav/new_alarm.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::run_yav;
using test_support::YavResult;

// Each run is a real process whose home lies inside a temporary directory. GoogleTest builds the
// fixture anew for each test, so no test sees alarms set by another.
class NewAlarmEndToEnd : public ::testing::Test {
 protected:
  YavResult yav(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
    return run_yav(args, {.home = home(), .cwd = dir_.path(), .path_prepend = {}, .env = {}, .stdin_text = stdin_text, .program = {}, .time_limit = {}});
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path pulse_file() const { return home() / "pulses" / "alice.json"; }
  // Read afresh on each call, in the test's own process, so it shows what the finished runs left
  // on disk.
  std::vector<yav::new_alarm::PulseEntry> entries() const { return yav::new_alarm::load_with_mtime(pulse_file()).entries; }
  test_support::TempDir dir_;
};

TEST_F(NewAlarmEndToEnd, BodyFromWordsFileOrStdin) {
  // Once a body word has come, `--message-file` is no longer an option: it and `x` join the body,
  // and no file is opened.
  auto words = yav({"new-alarm", "alice", "2026-03-29T15:30:00Z", "review", "--message-file", "x"});
  EXPECT_EQ(words.status, 0) << words.err;
  EXPECT_TRUE(words.out.starts_with("Alarm set for alice at ")) << words.out;

  auto file = dir_.path() / "body.txt";
  test_support::write_file(file, "from file\r\n");
  // Stdin holds text here to show that the file wins over it.
  auto from_file = yav({"new-alarm", "alice", "+2h", "--message-file", common::utf8::from_path(file)}, "not read");
  EXPECT_EQ(from_file.status, 0) << from_file.err;

  auto piped = yav({"new-alarm", "alice", "+-5m"}, "piped\nbody\n");
  EXPECT_EQ(piped.status, 0) << piped.err;

  auto got = entries();
  // The entries stand in the order of the runs, not of their times: the +2h one comes before the
  // +-5m one. A line ending at the end of a body is dropped, CRLF or LF, while the one inside
  // "piped\nbody" stays.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (yav::new_alarm::PulseEntry{1774798200, "review --message-file x"}));
  EXPECT_EQ(got[1].message, "from file");
  EXPECT_EQ(got[2].message, "piped\nbody");
}

TEST_F(NewAlarmEndToEnd, RefusalsFailAndScheduleNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string err_prefix;
  };
  // The "no body" row pipes a lone newline, which counts as empty. The time spec is quoted in its
  // error without the leading plus.
  const Row rows[] = {
      {"rewritten by Git Bash", {"new-alarm", "alice", "+5m", "/usr/bin/thing"}, "",
       "NEW-ALARM-INVALID: message body looks rewritten by the Git Bash shell"},
      {"no body", {"new-alarm", "alice", "+5m"}, "\n", "NEW-ALARM-INVALID: no message body."},
      {"bad spec", {"new-alarm", "alice", "+1h30", "x"}, "",
       "NEW-ALARM-INVALID: unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm\n"},
      {"id escaping the directory", {"new-alarm", "..", "+5m", "x"}, "", "NEW-ALARM-INVALID: invalid agent_id '..'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = yav(row.args, row.stdin_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(row.err_prefix)) << r.err;
  }
  EXPECT_FALSE(fs::exists(pulse_file()));
}

// Separate processes add to one pulse file at once; the lock keeps every entry.
TEST_F(NewAlarmEndToEnd, ConcurrentRunsKeepEveryAlarm) {
  constexpr int kRuns = 6;
  // Sized before the threads start, so each writes its own element and nothing is reallocated
  // under them.
  std::vector<YavResult> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] { results[i] = yav({"new-alarm", "alice", "+1h", "run-" + std::to_string(i)}); });
  // The results and the pulse file may be read only after every run has ended.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> messages;
  for (const auto& e : entries()) messages.push_back(e.message);
  // The runs finish in no fixed order. Sorting by text matches the counting order below only while
  // the numbers have one digit: "run-10" would sort before "run-2".
  std::sort(messages.begin(), messages.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) expected.push_back("run-" + std::to_string(i));
  EXPECT_EQ(messages, expected);
}

}  // namespace
