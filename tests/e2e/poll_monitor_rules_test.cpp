// When a stream poll writes for the agent host's monitor, and what that changes: short lines, at
// least two seconds apart; and a line stuck behind a reader that stopped reading holds up no sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "support/background_yav.hpp"
#include "support/held_spool.hpp"
#include "support/os_probe.hpp"
#include "support/patient_delivery.hpp"
#include "support/run_yav.hpp"
#include "support/shown_messages.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "yav/line_order.hpp"
#include "yav/monitor_line.hpp"
#include "e2e/session_perch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::BackgroundYav;
using test_support::YavResult;

// A body of `bytes` plain characters, named on every word, far wider than a monitored line.
std::string message(const std::string& name, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += fmt::format("{}-{:05d} ", name, i);
  text.resize(bytes);
  return text;
}

std::vector<std::string> lines_of(std::string_view out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string_view::npos) nl = out.size();
    lines.emplace_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

class PollMonitorRulesE2E : public e2e::SessionPerchE2E {
 protected:
  void SetUp() override {
    SessionPerchE2E::SetUp();
    // A run of this suite inside the agent host must not put every poll under its monitor.
    env_.unset("CLAUDECODE");
  }
  bool listening() {
    return test_support::eventually(
        [&] { return common::registry::lookup_address("alice", common::yavery::yavery_dir()).has_value(); });
  }
  void send(const std::string& body) {
    YavResult r = yav({"send", "alice", "bob"}, body);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A stream poll ends once its perch's ready marker is gone; the marker comes back afterwards,
  // so the perch's hooks carry on what the poll left.
  void stop_poll() { fs::remove(common::yavery::ready_file("alice")); }
  void back_online() { test_support::write_file(common::yavery::ready_file("alice"), ""); }
  fs::path spool_file() const { return common::yavery::yavery_dir() / "alice" / "spool.db"; }
  // Rows that wait for the poll: undelivered and not left to the hooks.
  std::int64_t waiting_for_the_poll() {
    return common::spool::pending_count_non_deferred("alice", common::yavery::yavery_dir()).value_or(-1);
  }
  std::optional<std::uint32_t> poll_pid() {
    auto info = common::types::read_info("alice");
    return info ? info->pid.number() : std::nullopt;
  }
  // What the poll and then the hooks showed, against what the spool holds (see
  // expect_shown_as_stored).
  void expect_each_shown(test_support::ShownMessages& shown, const std::vector<std::string>& sent,
                         Frames frames = Frames::Stored) {
    hooks_until_quiet(shown);
    expect_shown_as_stored(shown, sent, frames);
  }
};

// Only a poll that writes to a pipe with CLAUDECODE exactly "1" keeps its lines short: a long
// message is cut there, and shown whole on one line everywhere else.
TEST_F(PollMonitorRulesE2E, OnlyCLAUDECODEOneOnAPipeCutsLongLines) {
  struct Case {
    const char* name;
    const char* claudecode;
    bool monitored;
  } cases[] = {
      {"CLAUDECODE=1", "1", true},
      {"CLAUDECODE=0", "0", false},
      {"CLAUDECODE empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = message(c.name, 2000);
    BackgroundYav poll({"poll", "alice", "listen"}, how("", {{"CLAUDECODE", c.claudecode}}));
    ASSERT_TRUE(listening());
    send(body);
    stop_poll();
    YavResult out = poll.finish();
    back_online();
    EXPECT_EQ(out.status, 0) << out.err;
    std::size_t widest = 0;
    for (const auto& line : lines_of(out.out)) widest = std::max(widest, yav::monitor_line::monitor_width(line));
    test_support::ShownMessages shown;
    shown.add_poll_output(out.out);
    if (c.monitored) {
      EXPECT_LE(widest, yav::monitor_line::kMaxWidth) << out.out;
    } else {
      ASSERT_FALSE(shown.messages().empty()) << out.out;
      for (const auto& m : shown.messages()) EXPECT_EQ(m.text, body);
      EXPECT_GT(widest, body.size()) << out.out;
    }
    expect_each_shown(shown, {body}, c.monitored ? Frames::Stored : Frames::MayPrint);
  }
}

// A person's terminal gets whole lines, whatever CLAUDECODE says.
TEST_F(PollMonitorRulesE2E, OnATerminalEveryLineIsWhole) {
  if (test_support::windows_binaries()) GTEST_SKIP() << "no pseudo-terminal to run a Windows poll on here";
  auto script = platform::process::find_executable("script");
  if (!script) GTEST_SKIP() << "no script(1) to give the poll a pseudo-terminal";
  const std::string body = message("terminal", 2000);
  const std::string command = fmt::format("'{}' poll alice", common::utf8::from_path(test_support::sibling_executable("yav")));
  auto options = test_support::yav_run_options(how("", {{"CLAUDECODE", "1"}}));
  auto poll = platform::process::start_captured(*script, {"-qfec", command, "/dev/null"}, options);
  ASSERT_TRUE(poll) << poll.error();
  ASSERT_TRUE(listening());
  send(body);
  stop_poll();
  platform::process::Captured out = poll->wait();
  back_online();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The terminal ends each line with CR LF.
  std::string text;
  for (char ch : out.out)
    if (ch != '\r') text += ch;
  test_support::ShownMessages shown;
  shown.add_poll_output(text);
  ASSERT_FALSE(shown.messages().empty()) << text;
  for (const auto& m : shown.messages()) EXPECT_EQ(m.text, body);
  expect_each_shown(shown, {body}, Frames::MayPrint);
}

// A stream poll of alice (`args` after "poll alice listen") writing to a file, which is read as
// it grows. It is stopped when the object goes, as PollMonitorRulesE2E::stop_poll stops it, and
// the perch is then back online.
class PollToFile {
 public:
  // `out`: where its standard output goes (a FIFO the test holds, say); poll.out by default.
  PollToFile(const fs::path& home, std::vector<std::string> args, std::optional<fs::path> out = std::nullopt)
      : out_(out.value_or(home / "poll.out")) {
    args.insert(args.begin(), {"poll", "alice", "listen"});
    const fs::path in = home / "poll.in";
    test_support::write_file(in, "");
    using Stream = test_support::ChildStream;
    const std::array<Stream, 3> streams{Stream{Stream::Kind::File, in}, Stream{Stream::Kind::File, out_},
                                        Stream{Stream::Kind::File, home / "poll.err"}};
    thread_ = std::thread([this, home, streams, args] {
      status_ = test_support::run_with_streams(test_support::sibling_executable("yav"), args, home / "work", streams);
    });
  }
  ~PollToFile() {
    const fs::path ready = common::yavery::ready_file("alice");
    fs::remove(ready);
    thread_.join();
    test_support::write_file(ready, "");
  }
  std::string text() const { return test_support::read_file(out_).value_or(""); }
  std::size_t lines() const {
    const std::string t = text();
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  fs::path out_;
  std::optional<int> status_;
  std::thread thread_;
};

// Under the monitor the host joins lines that come close together and drops events that come
// too fast: what arrives meanwhile waits, and each line comes about two seconds after the last.
TEST_F(PollMonitorRulesE2E, UnderTheMonitorLinesComeAtLeastSecondsApart) {
  env_.set("CLAUDECODE", "1");
  const std::vector<std::string> sent = {"first", "second", "third", "fourth"};
  // For each line, when a look last missed it (it came after) and when one first found it (it
  // came before): a watch that a busy machine holds up only widens the span between the two.
  std::vector<Clock::time_point> missed(sent.size()), found;
  {
    PollToFile poll(home(), {});
    ASSERT_TRUE(listening());
    // Watched from before the first send: a send can take longer than the gap (wine starts each
    // process slowly).
    bool all_seen = false;
    std::thread watch([&] {
      all_seen = test_support::eventually(
          [&] {
            const auto before = Clock::now();
            const std::size_t lines = poll.lines();
            const auto after = Clock::now();
            while (found.size() < lines) found.push_back(after);
            for (std::size_t i = lines; i < missed.size(); ++i) missed[i] = before;
            return found.size() >= sent.size();
          },
          test_support::kHangBound);
    });
    for (const auto& body : sent) send(body);
    watch.join();
    ASSERT_TRUE(all_seen) << poll.text();
  }
  // Line i - 1 came after missed[i - 1] and line i by found[i]: less than the span between the
  // two apart, which the gap between them keeps above it.
  for (std::size_t i = 1; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(found[i] - missed[i - 1]).count(), 1500);
  }
  test_support::ShownMessages shown;
  shown.add_poll_output(test_support::read_file(home() / "poll.out").value_or(""));
  expect_each_shown(shown, sent);
}

// A message that comes while the monitor rests is kept for the rest's end and then goes out, once,
// in its order; nothing else wakes the poll meanwhile (a long accept timeout). How soon after the
// rest it goes out is a speed, measured by the benchmark's "rest" section.
TEST_F(PollMonitorRulesE2E, AMessageSentDuringTheRestGoesOutAfterIt) {
  env_.set("CLAUDECODE", "1");
  constexpr int kRounds = 3;
  std::vector<std::string> sent = {"opens the first rest"};
  {
    PollToFile poll(home(), {"--timeout", "10000"});
    ASSERT_TRUE(listening());
    auto seen = [&](std::size_t lines) {
      return test_support::eventually([&] { return poll.lines() >= lines; });
    };
    test_support::deliver_patiently("alice", "bob", sent[0]);
    ASSERT_TRUE(seen(1)) << poll.text();
    for (int round = 0; round < kRounds; ++round) {
      // Well into the rest that the last line began.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sent.push_back(fmt::format("sent during rest {}", round));
      test_support::deliver_patiently("alice", "bob", sent.back());
      ASSERT_TRUE(seen(sent.size())) << poll.text();
    }
  }
  test_support::ShownMessages shown;
  shown.add_poll_output(test_support::read_file(home() / "poll.out").value_or(""));
  expect_each_shown(shown, sent);
}

// The poll's output is a pipe that nobody reads, filled by a first message: the next one's line
// is stuck, and the poll keeps it as a row of its own and answers its sender, who then stores no
// copy of its own.
TEST_F(PollMonitorRulesE2E, AFrameStuckInItsLineIsAcknowledgedOnceStored) {
  auto options = test_support::yav_run_options(how());
  auto poll = platform::process::start_captured(test_support::sibling_executable("yav"), {"poll", "alice"}, options);
  ASSERT_TRUE(poll) << poll.error();
  ASSERT_TRUE(listening());
  // Each fits an empty pipe of the usual 64 KiB, and the two do not.
  const std::vector<std::string> sent = {message("filler", 40000), message("stuck", 40000)};
  send(sent[0]);
  // Answered once stored: unanswered, the sender would spool its own copy, and the message,
  // once its line got out, would be shown twice. A sender that waits as long as a hang allows,
  // so that a busy machine never makes the answer come too late for it.
  test_support::deliver_patiently("alice", "bob", sent[1]);
  stop_poll();
  platform::process::Captured out = poll->wait();
  back_online();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  test_support::ShownMessages shown;
  shown.add_poll_output(out.out);
  expect_each_shown(shown, sent, Frames::MayPrint);
  // The stuck one went into the spool as the poll's own row, its sender stored none, and it was
  // shown once.
  EXPECT_EQ(stored_copies(sent[1]), 1u);
  const auto messages = shown.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m.text == sent[1]; }), 1);
}

// The host's monitor stops reading: the poll's output is a FIFO filled up, and its line is stuck.
// Its message goes to the hooks once the line has been stuck for kStuckLine, not before and not
// long after; a hand-over that the spool cannot take at that moment (another writer holds it) is
// tried again while the line stays stuck. The limit after the bound only bounds a hang.
TEST_F(PollMonitorRulesE2E, AStuckLineGoesToTheHooksAfterItsBoundAndAFailedHandOverIsTriedAgain) {
  if (test_support::windows_binaries()) GTEST_SKIP() << "no FIFO to give the poll here";
  using namespace std::chrono_literals;
  env_.set("CLAUDECODE", "1");
  // The rule's bound, said here apart from the poll's constant so that the test pins it.
  constexpr auto kBound = 10s;
  struct Case {
    const char* name;
    bool held;  // the spool held by another writer from before the bound until after it
  } cases[] = {{"nothing in the way", false}, {"the spool held as it goes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo_path = home() / fmt::format("poll-{}.fifo", c.held);
    test_support::FullFifo fifo(fifo_path);
    if (!fifo.ok()) GTEST_SKIP() << "no FIFO here";
    const std::string body = fmt::format("stuck, {}", c.name);
    {
      PollToFile poll(home(), {}, fifo_path);
      ASSERT_TRUE(listening());
      const auto began = Clock::now();
      send(body);  // acknowledged once stored and claimed, before its line starts
      const auto sent = Clock::now();
      std::this_thread::sleep_until(began + 5s);
      // The line started after `began` (a send can take long on a loaded machine): until the bound
      // has passed from then, every stored copy waits (a sender whose wait ran out stores one).
      if (Clock::now() - began < kBound) {
        EXPECT_EQ(waiting_for_the_poll(), static_cast<std::int64_t>(stored_copies(body)))
            << "the poll keeps it before the bound";
      }
      auto late = sent + kBound + 15s;
      if (c.held) {
        std::this_thread::sleep_until(sent + 6s);
        test_support::HeldSpool held(spool_file(), test_support::HeldSpool::Kind::WriteTransaction);
        ASSERT_TRUE(held.held());
        // The hand-over's first try, at the bound, waits for the spool and fails.
        std::this_thread::sleep_until(sent + kBound + 5s);
        late = Clock::now() + 15s;
      }
      ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }, late - Clock::now()))
          << "not with the hooks well after the bound";
      // Given by the hooks while the line is still stuck.
      test_support::ShownMessages shown;
      hooks_until_quiet(shown);
      ASSERT_EQ(shown.messages().size(), stored_copies(body));
      for (const auto& m : shown.messages()) EXPECT_EQ(m.text, body);
    }
  }
}

// An announcement's line gets out while another writer holds the spool, so the hand-over of its
// message to the hooks fails at first: it is tried again, and the hooks give the message while
// the poll still runs. Left claimed by the poll and not left to the hooks, it would be offered
// to the poll again and announced twice.
TEST_F(PollMonitorRulesE2E, AnAnnouncementWhoseHandOverFailsIsHandedOverLater) {
  if (test_support::windows_binaries()) GTEST_SKIP() << "no FIFO to give the poll here";
  using namespace std::chrono_literals;
  env_.set("CLAUDECODE", "1");
  const fs::path fifo_path = home() / "poll.fifo";
  test_support::FullFifo fifo(fifo_path);
  if (!fifo.ok()) GTEST_SKIP() << "no FIFO here";
  const std::string body = message("announced", 3000);
  test_support::ShownMessages shown;
  {
    PollToFile poll(home(), {}, fifo_path);
    ASSERT_TRUE(listening());
    send(body);
    {
      test_support::HeldSpool held(spool_file(), test_support::HeldSpool::Kind::WriteTransaction);
      ASSERT_TRUE(held.held());
      (void)fifo.read_more();  // the announcement gets out now, into a held spool
      ASSERT_TRUE(test_support::eventually([&] { return !fifo.read_more().empty(); }));
      // Longer than the poll's wait for the spool.
      std::this_thread::sleep_for(4s);
    }
    ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
    hooks_until_quiet(shown);
    EXPECT_EQ(shown.messages().size(), 1u) << "given while the poll runs";
  }
  EXPECT_EQ(lines_of(fifo.read_more()).size(), 1u) << "announced once: " << fifo.read_more();
  shown.add_poll_output(fifo.read_more());
  // And no later poll announces it again.
  back_online();
  YavResult once = yav({"poll", "alice", "--once", "--pulse-interval", "1"}, "", {{"CLAUDECODE", "1"}});
  EXPECT_TRUE(once.out.starts_with("PULSE_TRIGGER (")) << once.out.substr(0, 300);
  expect_each_shown(shown, {body});
}

// The monitor sees a line when it gets out: a line whose write took a while (the reader slow)
// is followed by the next one no sooner than kMonitorGap after it got out. The test asserts
// only that the gap is not shorter than the rule's.
TEST_F(PollMonitorRulesE2E, TheGapCountsFromWhenALineGotOut) {
  if (test_support::windows_binaries()) GTEST_SKIP() << "no FIFO to give the poll here";
  using namespace std::chrono_literals;
  env_.set("CLAUDECODE", "1");
  const fs::path fifo_path = home() / "poll.fifo";
  test_support::FullFifo fifo(fifo_path);
  if (!fifo.ok()) GTEST_SKIP() << "no FIFO here";
  const std::vector<std::string> sent = {"first, slow to get out", "second, waiting"};
  Clock::time_point freed, second_seen;
  {
    PollToFile poll(home(), {}, fifo_path);
    ASSERT_TRUE(listening());
    send(sent[0]);
    send(sent[1]);
    // Well into the monitor's gap as counted from the first line's start.
    std::this_thread::sleep_for(1500ms);
    freed = Clock::now();  // the first line cannot get out before this
    (void)fifo.read_more();
    ASSERT_TRUE(test_support::eventually(
        [&] { return std::count(fifo.read_more().begin(), fifo.read_more().end(), '\n') >= 2; },
        test_support::kHangBound));
    second_seen = Clock::now();
  }
  EXPECT_GE(second_seen - freed, yav::line_order::kMonitorGap)
      << std::chrono::duration_cast<std::chrono::milliseconds>(second_seen - freed).count() << " ms";
  test_support::ShownMessages shown;
  shown.add_poll_output(fifo.read_more());
  expect_each_shown(shown, sent);
}

// The host may not have read a line out for less than the window when it asks the poll to end:
// such a line comes again through the hooks. The poll is asked to end as soon as its line is
// seen, and its trace says whether it took the request in while the line was still held for its
// window. On a loaded machine it can take it in later, when the line already counts as shown:
// such a round judges nothing, and the test is skipped when no round did. None may lose it.
TEST_F(PollMonitorRulesE2E, ALineOutForLessThanItsWindowBeforeTheStopComesAgainThroughTheHooks) {
  env_.set("CLAUDECODE", "1");
  env_.set("KDT_TRACE", "1");
  constexpr int kMostRounds = 5;
  int judged = 0;
  for (int round = 0; round < kMostRounds && judged == 0; ++round) {
    SCOPED_TRACE(round);
    const std::string body = fmt::format("out just before the stop, round {}", round);
    fs::remove(home() / "poll.out");
    fs::remove(home() / "poll.err");
    {
      PollToFile poll(home(), {});
      ASSERT_TRUE(listening());
      auto pid = poll_pid();
      ASSERT_TRUE(pid);
      send(body);
      ASSERT_TRUE(test_support::eventually([&] { return poll.lines() >= 1; })) << poll.text();
      if (!test_support::request_stop(*pid)) GTEST_SKIP() << "no stop request can be sent to a process here";
      ASSERT_TRUE(test_support::eventually(
          [&] { return !common::registry::lookup_address("alice", common::yavery::yavery_dir()).has_value(); }));
    }
    const std::string err = test_support::read_file(home() / "poll.err").value_or("");
    // Held, or not yet known to be out: either way not counted as shown.
    const bool held = err.find("asked to end, its line held for ") != std::string::npos ||
                      err.find("asked to end, its line still being written") != std::string::npos;
    ASSERT_TRUE(held || err.find("asked to end, no line pending") != std::string::npos) << err;
    test_support::ShownMessages shown;
    hooks_until_quiet(shown);
    if (held) {
      ++judged;
      ASSERT_FALSE(shown.messages().empty()) << "a line held for its window at the stop was taken as shown\n" << err;
      EXPECT_EQ(shown.messages()[0].text, body);
    }
    shown.add_poll_output(test_support::read_file(home() / "poll.out").value_or(""));
    EXPECT_FALSE(shown.messages().empty()) << "lost";
  }
  if (judged == 0) GTEST_SKIP() << "too loaded a machine: the poll never took the stop in within its window";
}

}  // namespace

namespace {

// The poll's output is a pipe that nobody reads any more (an ssh session stalled, Ctrl-S), filled
// by a first message, so the next one's line is stuck and its row claimed by the poll: once the
// claim's bound has passed, the poll still running and stuck, the hooks give that message and all
// that came after it, whole. The poll shows none of those anew; only the stuck line, once read,
// is the writer's.
TEST_F(PollMonitorRulesE2E, AReaderThatStopsReadingHoldsTheHooksBackOnlyForTheClaimsBound) {
  auto options = test_support::yav_run_options(how());
  auto poll = platform::process::start_captured(test_support::sibling_executable("yav"), {"poll", "alice"}, options);
  ASSERT_TRUE(poll) << poll.error();
  ASSERT_TRUE(listening());
  const std::vector<std::string> sent = {message("filler", 40000), message("stuck", 40000), "third", "fourth", "fifth"};
  // Patient: a sender whose wait ran out on a busy machine would store a copy of its own.
  for (const auto& body : sent) test_support::deliver_patiently("alice", "bob", body);
  // A pipe holds what its system gives it: where it holds less than the filler (Windows), the
  // filler's own line is the stuck one, and the hooks give it too.
  test_support::ShownMessages hooks;
  const bool all = test_support::eventually([&] {
    YavResult r = hook();
    if (!r.out.empty()) hooks.add_hook_context(context(r));
    else std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto got = hooks.messages();
    return got.size() >= sent.size() - 1 && got.back().text == sent.back();
  });
  EXPECT_TRUE(all) << hooks.messages().size() << " of at least " << sent.size() - 1 << " messages from the hooks";
  EXPECT_EQ(hooks.faults(), std::vector<std::string>{});
  std::vector<std::string> got;
  for (const auto& m : hooks.messages()) got.push_back(m.text);
  ASSERT_LE(got.size(), sent.size());
  const std::size_t stuck = sent.size() - got.size();  // the first message the hooks gave
  EXPECT_TRUE(got == std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(stuck), sent.end()))
      << got.size() << " from the hooks";
  // Read at last: the stuck line gets out, and nothing else the hooks gave comes again.
  stop_poll();
  platform::process::Captured out = poll->wait();
  back_online();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  test_support::ShownMessages shown;
  shown.add_poll_output(out.out);
  std::vector<std::string> printed;
  for (const auto& m : shown.messages()) printed.push_back(m.text);
  EXPECT_TRUE(printed == std::vector<std::string>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(stuck) + 1))
      << printed.size() << " lines, " << got.size() << " from the hooks";
  test_support::ShownMessages rest;
  hooks_until_quiet(rest);
  EXPECT_TRUE(rest.messages().empty());
}

}  // namespace
