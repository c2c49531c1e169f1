// The poll under the agent host's monitor, which passes each line on as one notification and cuts
// it past 500 characters: a long message is only announced there and the hooks give all of it,
// each byte once; lines keep arrival order; and a poll asked to end takes and prints nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/background_yav.hpp"
#include "support/held_spool.hpp"
#include "support/os_probe.hpp"
#include "support/patient_delivery.hpp"
#include "support/run_yav.hpp"
#include "support/shown_messages.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "yav/line_order.hpp"
#include "e2e/session_perch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundYav;
using test_support::YavResult;
using namespace std::chrono_literals;

// The lines of a poll's output.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

// The id an announcement line names; 0 for any other line.
std::int64_t announced_id(const std::string& line) {
  static const std::regex kAnnounced(R"re(^<EVENT type="msg" from="[^"]*" id="(\d+)" size="\d+"></EVENT> \[yav message \1 )re");
  std::smatch m;
  return std::regex_search(line, m, kAnnounced) ? std::stoll(m[1]) : 0;
}

// A message of about `bytes` bytes that says which it is on every line, with characters that the
// line and the block both escape.
std::string message(const std::string& name, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += fmt::format("{}-{:05d} <a & \"b\"> ", name, i) + (i % 4 == 3 ? "\n" : "");
  text.resize(bytes);
  if (text.back() == '\n') text.back() = '.';
  return text;
}

// How wide the host's monitor takes a line to be: its UTF-16 units as printed, counted before the
// host escapes it.
std::size_t host_width(const std::string& line) {
  std::size_t width = 0;
  for (unsigned char c : line) width += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
  return width;
}

class PollMonitorE2E : public e2e::SessionPerchE2E {
 protected:
  void send(const std::string& from, const std::string& body) {
    auto r = yav({"send", "alice", from}, body);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A stream poll ends once its perch's ready marker is gone; the perch then comes back online
  // as it was, with whatever waits in its spool.
  void stop_poll(BackgroundYav& poll) {
    const fs::path ready = common::yavery::ready_file("alice");
    fs::remove(ready);
    auto done = poll.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    finished_ = std::move(done);
    test_support::write_file(ready, "");
  }
  YavResult finished_;
  bool listening() {
    return test_support::eventually(
        [&] { return common::registry::lookup_address("alice", common::yavery::yavery_dir()).has_value(); });
  }
  std::int64_t waiting_for_the_poll() {
    return common::spool::pending_count_non_deferred("alice", common::yavery::yavery_dir()).value_or(-1);
  }
  fs::path spool_file() const { return common::yavery::yavery_dir() / "alice" / "spool.db"; }
  // The monitored stream poll of alice's session.
  test_support::YavRun monitored() const { return how("", {{"CLAUDECODE", "1"}}); }
};

TEST_F(PollMonitorE2E, UnderTheMonitorLinesFitAndTheHooksGiveALongMessageFromItsFirstByte) {
  // The 300 bytes of plain words fit a line; the others are far wider than one.
  const std::string plain = std::string(290, 'w') + " m300 end.";
  const std::vector<std::string> sent = {message("waited", 3000), plain, message("m600", 600), message("m2k", 2000),
                                         message("m20k", 20000)};
  send("bob", sent[0]);
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  for (std::size_t i = 1; i < sent.size(); ++i) send("bob", sent[i]);
  // One line a message, two seconds apart: the last is out once nothing waits for the poll.
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(poll);
  // A line for each stored row, in the order stored (a sender's own copy too, see
  // expect_shown_as_stored).
  const auto rows = stored_rows();
  const std::vector<std::string> lines = lines_of(finished_.out);
  ASSERT_EQ(lines.size(), rows.size()) << finished_.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_LE(host_width(lines[i]), 480u);
    if (rows[i].body == plain) {
      EXPECT_EQ(announced_id(lines[i]), 0);
      continue;
    }
    // Its own row's, and with no byte of the message.
    EXPECT_EQ(announced_id(lines[i]), rows[i].id);
    EXPECT_EQ(lines[i].find(rows[i].body.substr(0, 8)), std::string::npos);
  }
  test_support::ShownMessages shown;
  shown.add_poll_output(finished_.out);
  ASSERT_FALSE(shown.messages().empty());
  for (const auto& m : shown.messages()) EXPECT_EQ(m.text, plain) << "only m300 is shown by a line";
  hooks_until_quiet(shown);
  expect_shown_as_stored(shown, sent);
}

// The host cuts a line at 500 UTF-16 units of the line as printed: a line of up to 480 of them
// shows its message whole, however many bytes it takes or however the host escapes it.
TEST_F(PollMonitorE2E, ALineAsWideAsTheHostAllowsShowsItsMessageWhole) {
  // <EVENT type="msg" from="bob"> and </EVENT> take 37 units.
  std::string astral;
  for (int i = 0; i < 221; ++i) astral += "\xF0\x9F\x98\x80";
  struct Row {
    const char* name;
    std::string body;
    bool whole;
  };
  const Row rows[] = {
      {"60 ampersands, a line of 337 units", std::string(60, '&'), true},
      {"443 letters, a line of 480 units", std::string(443, 'w'), true},
      {"221 astral characters and a letter, 480 units in 885 bytes", astral + "w", true},
      {"444 letters, a line of 481 units", std::string(444, 'w'), false},
      {"222 astral characters, 481 units", astral + "\xF0\x9F\x98\x80", false},
  };
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  for (const auto& row : rows) send("bob", row.body);
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(poll);
  // A line for each stored row, in the order stored.
  const auto stored = stored_rows();
  const std::vector<std::string> lines = lines_of(finished_.out);
  ASSERT_EQ(lines.size(), stored.size()) << finished_.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto row = std::find_if(std::begin(rows), std::end(rows), [&](const Row& r) { return r.body == stored[i].body; });
    ASSERT_NE(row, std::end(rows));
    SCOPED_TRACE(row->name);
    EXPECT_LE(host_width(lines[i]), 480u);
    EXPECT_EQ(announced_id(lines[i]) == 0, row->whole) << lines[i];
  }
  std::vector<std::string> sent;
  for (const auto& row : rows) sent.push_back(row.body);
  test_support::ShownMessages shown;
  shown.add_poll_output(finished_.out);
  hooks_until_quiet(shown);
  expect_shown_as_stored(shown, sent);
}

// A poll asked to end (as the host ends a watch at its expiry, and passes on nothing printed
// after) takes no new frame and prints nothing more: what is sent then waits for the hooks.
TEST_F(PollMonitorE2E, APollAskedToEndTakesNothingMoreAndTheHooksShowWhatCameAfter) {
  struct Case {
    const char* name;
    bool monitored;
    std::chrono::milliseconds before_send;
  } cases[] = {
      {"monitored, sent at once", true, 0ms}, {"monitored, 50 ms later", true, 50ms},
      {"monitored, 200 ms later", true, 200ms}, {"plain stream, sent at once", false, 0ms},
      {"plain stream, 200 ms later", false, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundYav poll({"poll", "alice", "listen"}, c.monitored ? monitored() : how());
    ASSERT_TRUE(listening());
    if (!test_support::request_stop(poll.pid())) GTEST_SKIP() << "no stop request can be sent to a process here";
    std::this_thread::sleep_for(c.before_send);
    const std::string body = std::string("after-term ") + c.name;
    send("m", body);
    YavResult done = poll.finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "");
    test_support::ShownMessages shown;
    hooks_until_quiet(shown);
    expect_shown_as_stored(shown, {body});
    // The perch is free for the next poll.
    ASSERT_TRUE(test_support::eventually(
        [&] { return !common::registry::lookup_address("alice", common::yavery::yavery_dir()).has_value(); }));
  }
}

// Rows that wait in the spool, which the poll did not store itself, go out before a frame that
// comes while it works through them, and the monitor's gap holds between them.
TEST_F(PollMonitorE2E, AFrameThatComesWhileOlderRowsWaitGoesOutAfterThem) {
  const std::string first = message("first-spooled", 2000);
  const std::string second = message("second-direct", 2000);
  send("bob", first);
  auto held = std::make_unique<test_support::HeldSpool>(spool_file(), test_support::HeldSpool::Kind::WriteTransaction);
  ASSERT_TRUE(held->held());
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  BackgroundYav sender({"send", "alice", "bob"}, how(second));
  std::this_thread::sleep_for(1s);
  held->release();
  YavResult sent = sender.finish();
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(poll);
  // Each row announced by its line, in the order stored.
  const auto rows = stored_rows();
  const std::vector<std::string> lines = lines_of(finished_.out);
  ASSERT_EQ(lines.size(), rows.size()) << finished_.out;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(announced_id(lines[i]), rows[i].id) << lines[i];
  test_support::ShownMessages shown;
  hooks_until_quiet(shown);
  expect_shown_as_stored(shown, {first, second});
}

// One message reads alike in a monitored line and in the hooks' blocks; a terminal's and a
// --once line keep it raw.
TEST_F(PollMonitorE2E, UnderTheMonitorControlsReadAsTheHooksShowThem) {
  const std::string body = std::string("cr\r esc\x1b[1m nul") + std::string(1, '\0') + " c1\xC2\x85 ls\xE2\x80\xA8 end";
  const std::string shown_body = "cr\\x0d esc\\x1b[1m nul\\x00 c1\\u0085 ls\xE2\x80\xA8 end";
  send("bob", body);
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(poll);
  const std::string line = "<EVENT type=\"msg\" from=\"bob\">" + shown_body + "</EVENT>\n";
  EXPECT_EQ(finished_.out, line);
  // Sent to a poll that listens, with nothing before it: a line for each copy stored (see
  // expect_shown_as_stored).
  const std::size_t before = stored_copies(body);
  BackgroundYav listening_poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  send("bob", body);
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(listening_poll);
  std::string lines;
  for (std::size_t i = before; i < stored_copies(body); ++i) lines += line;
  EXPECT_NE(lines, "");
  EXPECT_EQ(finished_.out, lines);
  send("bob", body);
  YavResult once = yav({"poll", "alice", "--once"}, "", {{"CLAUDECODE", "1"}});
  EXPECT_EQ(once.out, "<EVENT type=\"msg\" from=\"bob\">" + body + "</EVENT>\n");
  send("bob", body);
  YavResult r = hook();
  EXPECT_NE(context(r).find(">" + shown_body + "</yav_message>"), std::string::npos) << context(r);
}

// A raw frame whose sender is no valid id and far too long for a line: its announcement fits,
// the name cut with a mark, and the hooks give the message with its sender whole.
TEST_F(PollMonitorE2E, ASenderTooLongForALineIsCutInItsAnnouncement) {
  const std::string sender(600, 'n');
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  test_support::deliver_patiently("alice", sender, "short body");
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(poll);
  const std::vector<std::string> lines = lines_of(finished_.out);
  ASSERT_EQ(lines.size(), 1u) << finished_.out;
  EXPECT_LE(host_width(lines[0]), 480u) << lines[0];
  EXPECT_GT(announced_id(lines[0]), 0) << lines[0];
  EXPECT_NE(lines[0].find(std::string(95, 'n') + "\xE2\x80\xA6\""), std::string::npos) << lines[0];
  test_support::ShownMessages shown;
  hooks_until_quiet(shown);
  ASSERT_EQ(shown.messages().size(), 1u);
  EXPECT_EQ(shown.messages()[0].from, sender);
  EXPECT_EQ(shown.messages()[0].text, "short body");
}

// A resting monitored poll that cannot store a frame, because another process holds the spool's
// write lock for longer than the sender waits, gives up first and leaves it unacknowledged: the
// sender stores it, and the message is shown once for each copy stored.
TEST_F(PollMonitorE2E, AStoreThatCannotBeMadeInTimeLeavesTheMessageToItsSenderAlone) {
  // Shown from the spool, so the poll has its spool open and its rows flagged before the lock.
  send("bob", "first, which starts the monitor's rest");
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  auto held = std::make_unique<test_support::HeldSpool>(spool_file(), test_support::HeldSpool::Kind::WriteTransaction);
  ASSERT_TRUE(held->held());
  BackgroundYav sender({"send", "alice", "bob"}, how("second, sent during the rest"));
  // Longer than the sender's wait for its acknowledgement (5 s).
  std::this_thread::sleep_for(7s);
  held->release();
  YavResult sent = sender.finish();
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(test_support::eventually([&] { return waiting_for_the_poll() == 0; }));
  stop_poll(poll);
  test_support::ShownMessages shown;
  shown.add_poll_output(finished_.out);
  hooks_until_quiet(shown);
  expect_shown_as_stored(shown, {"first, which starts the monitor's rest", "second, sent during the rest"});
}

TEST_F(PollMonitorE2E, OffTheMonitorEveryLineIsWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"a stream poll outside the host", {"poll", "alice"}, {}},
      {"the Bash fallback", {"poll", "alice", "--once"}, {{"CLAUDECODE", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = message(c.name, 2000);
    send("bob", body);
    BackgroundYav poll(c.args, how("", c.env));
    ASSERT_TRUE(test_support::eventually([&] { return common::spool::pending_count("alice", common::yavery::yavery_dir()) == 0; }));
    stop_poll(poll);
    const YavResult& out = finished_;
    test_support::ShownMessages shown;
    shown.add_poll_output(out.out);
    expect_shown_as_stored(shown, {body});
    EXPECT_EQ(out.out.find(" id=\""), std::string::npos) << out.out;
  }
}

// A session got a long message in pieces and then starts to poll: the poll leaves it to the
// hooks, which go on where they stood.
TEST_F(PollMonitorE2E, APollNeverShowsAgainWhatTheHooksBegan) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += fmt::format("line-{:06d}\n", i);
  body.pop_back();
  send("bob", body);
  test_support::ShownMessages shown;
  for (int i = 0; i < 2; ++i) {
    YavResult r = hook();
    ASSERT_NE(context(r), "") << r.out;
    shown.add_hook_context(context(r));
  }
  for (const auto& args : {std::vector<std::string>{"poll", "alice", "--once", "--pulse-interval", "1"},
                           std::vector<std::string>{"poll", "alice", "--pulse-interval", "1"}}) {
    YavResult polled = yav(args);
    EXPECT_EQ(polled.status, 0) << polled.err;
    EXPECT_TRUE(polled.out.starts_with("PULSE_TRIGGER (")) << polled.out.substr(0, 200);
    EXPECT_EQ(polled.out.find("line-"), std::string::npos);
  }
  hooks_until_quiet(shown);
  expect_shown_as_stored(shown, {body});
}

}  // namespace

// The host stops reading a watch's output a moment before it signals the poll, so a line out just
// before a stop request may never have been read: its message goes to the hooks as well, at worst
// shown twice. A line out for longer counts as read, and a poll killed outright leaves its message
// to the hooks.
TEST_F(PollMonitorE2E, ALineOutJustBeforeTheEndIsShownAgainByTheHooksAndOneOutLongerIsNot) {
  enum class End { StopAtOnce, KillAtOnce, StopOnceShown };
  struct Case {
    const char* name;
    bool stored_first;  // a row waiting before the poll starts, not a frame
    End end;
  } cases[] = {
      {"a frame, asked to end at once", false, End::StopAtOnce},
      {"a stored row, asked to end once it is claimed", true, End::StopAtOnce},
      {"a frame, the poll killed at once", false, End::KillAtOnce},
      {"a frame, asked to end once it counts as shown", false, End::StopOnceShown},
      {"a stored row, asked to end once it counts as shown", true, End::StopOnceShown},
  };
  auto claims = [&] {
    auto db = common::spool::open_spool("alice", common::yavery::yavery_dir());
    if (!db) return std::int64_t{-1};
    auto q = db->prepare("SELECT COUNT(*) FROM message_claims");
    return q && q->step().value_or(false) ? q->column_int64(0).value_or(-1) : std::int64_t{-1};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string("at the end: ") + c.name;
    if (c.stored_first) send("m", body);
    // Traced: the poll says whether its line was still held for its window when it took a stop in.
    BackgroundYav poll({"poll", "alice", "listen"}, how("", {{"CLAUDECODE", "1"}, {"KDT_TRACE", "1"}}));
    ASSERT_TRUE(listening());
    // The line cannot be out before this: the last look that found no claim, or the send's start.
    auto not_yet_out = std::chrono::steady_clock::now();
    if (c.stored_first) {
      const auto until = not_yet_out + test_support::kHangBound;
      for (auto before = not_yet_out; std::chrono::steady_clock::now() < until; before = std::chrono::steady_clock::now()) {
        if (claims() > 0 || waiting_for_the_poll() == 0) break;
        not_yet_out = before;
      }
      ASSERT_TRUE(claims() > 0 || waiting_for_the_poll() == 0);
    } else {
      send("m", body);
    }
    if (c.end == End::StopOnceShown) {
      ASSERT_TRUE(test_support::eventually([&] {
        return common::spool::pending_count("alice", common::yavery::yavery_dir()).value_or(-1) == 0;
      }));
    }
    if (c.end == End::KillAtOnce) {
      poll.kill();
    } else if (!test_support::request_stop(poll.pid())) {
      GTEST_SKIP() << "no stop request can be sent to a process here";
    }
    // A kill "at once" judges only where the test sent it well within the line's window by its own
    // clock (on a loaded machine a send alone can take longer); a stop, where the poll's trace says
    // it took the stop in before its line counted as shown.
    const bool killed_early =
        std::chrono::steady_clock::now() - not_yet_out < yav::line_order::kShownAfter / 4;
    YavResult done = poll.finish();
    if (c.end != End::KillAtOnce) {
      EXPECT_EQ(done.status, 0) << done.err;
    }
    const bool at_once = c.end == End::StopOnceShown ||
                         (c.end == End::KillAtOnce ? killed_early
                                                   : done.err.find("asked to end, no line pending") == std::string::npos);
    test_support::ShownMessages shown;
    hooks_until_quiet(shown);
    if (c.end == End::StopOnceShown) {
      EXPECT_NE(done.out.find(body), std::string::npos) << done.out;
      EXPECT_TRUE(shown.messages().empty()) << "counted as shown by its line";
    } else if (!at_once) {
      EXPECT_TRUE(!shown.messages().empty() || done.out.find(body) != std::string::npos) << "lost";
    } else {
      // Once, or once for each copy stored where its sender's wait ran out (see
      // expect_shown_as_stored), of which a line out for long enough counts as shown.
      ASSERT_GE(shown.messages().size(), 1u) << done.out;
      EXPECT_LE(shown.messages().size(), stored_copies(body)) << done.out;
      for (const auto& m : shown.messages()) EXPECT_EQ(m.text, body);
    }
    if (c.end != End::KillAtOnce) {
      ASSERT_TRUE(test_support::eventually(
          [&] { return !common::registry::lookup_address("alice", common::yavery::yavery_dir()).has_value(); }));
    }
  }
}

namespace {

// Once its announcement is out, a message too long for a line is the hooks' at once: its claim
// goes with the hand-over, and the hooks give it whole while the poll still runs.
TEST_F(PollMonitorE2E, AnAnnouncedMessageReachesTheHooksWhileThePollRuns) {
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  const std::string body = message("announced", 3000);
  // A sender that gave up on a late acknowledgement would store a second copy.
  test_support::deliver_patiently("alice", "m", body);
  const auto root = common::yavery::yavery_dir();
  ASSERT_TRUE(test_support::eventually([&] {
    return waiting_for_the_poll() == 0 && common::spool::pending_count("alice", root).value_or(0) == 1;
  })) << "never handed to the hooks";
  {
    auto db = common::spool::open_spool("alice", root);
    ASSERT_TRUE(db) << db.error();
    auto q = db->prepare("SELECT COUNT(*) FROM message_claims");
    ASSERT_TRUE(q && q->step().value_or(false));
    EXPECT_EQ(q->column_int64(0), 0) << "the hand-over left the claim";
  }
  test_support::ShownMessages shown;
  hooks_until_quiet(shown);
  ASSERT_EQ(shown.messages().size(), 1u);
  EXPECT_EQ(shown.messages()[0].text, body);
  EXPECT_EQ(shown.faults(), std::vector<std::string>{});
  stop_poll(poll);
  EXPECT_EQ(announced_id(lines_of(finished_.out).front()), 1) << finished_.out;
}

// A monitored poll stopped (SIGSTOP) with its line's message held, inside the window: its claim
// holds the hooks back only for the claim's bound, and then they give that message and what
// senders spooled meanwhile, whole, while the poll is still stopped. Let go on, the poll shows
// nothing the hooks gave. Stopped after the window instead (a machine slow beyond it), the line
// counts as shown and the hooks give the rest: either way nothing is lost.
TEST_F(PollMonitorE2E, APollStoppedInsideItsWindowHoldsTheHooksBackOnlyForTheClaimsBound) {
  BackgroundYav poll({"poll", "alice", "listen"}, monitored());
  ASSERT_TRUE(listening());
  const std::vector<std::string> sent = {"held by a stopped poll", "sent while it is stopped", "and one more"};
  test_support::deliver_patiently("alice", "m", sent[0]);
  if (!test_support::pause_process(poll.pid(), true)) GTEST_SKIP() << "no process can be stopped from here";
  const bool held = waiting_for_the_poll() == 1;
  // Unanswered, each sender stores its message itself.
  send("m", sent[1]);
  send("m", sent[2]);
  const std::vector<std::string> hooks_owe(sent.begin() + (held ? 0 : 1), sent.end());
  test_support::ShownMessages shown;
  const bool all = test_support::eventually([&] {
    YavResult r = hook();
    if (!r.out.empty()) shown.add_hook_context(context(r));
    else std::this_thread::sleep_for(200ms);
    return shown.messages().size() >= hooks_owe.size();
  });
  EXPECT_TRUE(all) << shown.messages().size() << " of " << hooks_owe.size() << " messages from the hooks";
  std::vector<std::string> got;
  for (const auto& m : shown.messages()) got.push_back(m.text);
  EXPECT_EQ(got, hooks_owe);
  ASSERT_TRUE(test_support::pause_process(poll.pid(), false));
  stop_poll(poll);
  hooks_until_quiet(shown);
  // The held line went out before the stop: it is shown by the poll too, and nothing else is.
  shown.add_poll_output(finished_.out);
  std::vector<std::string> all_shown;
  for (const auto& m : shown.messages()) all_shown.push_back(m.text);
  EXPECT_EQ(lines_of(finished_.out).size(), 1u) << finished_.out;
  EXPECT_NE(finished_.out.find(sent[0]), std::string::npos) << finished_.out;
  EXPECT_EQ(std::count(all_shown.begin(), all_shown.end(), sent[1]), 1);
  EXPECT_EQ(std::count(all_shown.begin(), all_shown.end(), sent[2]), 1);
}

}  // namespace
