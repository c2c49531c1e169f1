// The poll under the agent host's monitor, which passes each line on as one notification and cuts
// it past 500 characters: a long message is shown in part there and the hooks carry the rest on,
// each byte once, and a poll never shows again what the hooks have begun.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/background_yav.hpp"
#include "support/run_yav.hpp"
#include "support/shown_messages.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "e2e/session_perch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::BackgroundYav;
using test_support::YavResult;

// A message of about `bytes` bytes that says which it is on every line, with characters that the
// line and the block both escape.
std::string message(const std::string& name, std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += fmt::format("{}-{:05d} <a & \"b\"> ", name, i) + (i % 4 == 3 ? "\n" : "");
  text.resize(bytes);
  if (text.back() == '\n') text.back() = '.';
  return text;
}

// How wide the host's monitor can take a line to be: each character, with the HTML entity for
// each of & < > " '.
std::size_t host_width(const std::string& line) {
  std::size_t width = 0;
  for (char c : line) width += c == '&' || c == '\'' ? 5 : c == '<' || c == '>' ? 4 : c == '"' ? 6 : 1;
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
  void expect_each_once(const test_support::ShownMessages& shown, const std::vector<std::string>& sent) {
    EXPECT_EQ(shown.faults(), std::vector<std::string>{});
    std::vector<std::string> got;
    for (const auto& m : shown.messages()) got.push_back(m.text);
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i], sent[i]);
    }
  }
};

TEST_F(PollMonitorE2E, UnderTheMonitorLinesFitAndTheHooksCarryTheRestOnInOrder) {
  const std::vector<std::string> sent = {message("waited", 3000), message("m300", 300), message("m600", 600),
                                         message("m2k", 2000), message("m20k", 20000)};
  send("bob", sent[0]);
  BackgroundYav poll({"poll", "alice", "listen"}, how("", {{"CLAUDECODE", "1"}}));
  ASSERT_TRUE(listening());
  for (std::size_t i = 1; i < sent.size(); ++i) send("bob", sent[i]);
  // Everything the poll printed is out before it stops: the sends above were acknowledged.
  stop_poll(poll);
  const YavResult& out = finished_;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < out.out.size(); ++lines) {
    std::size_t nl = out.out.find('\n', at);
    std::string line = out.out.substr(at, nl - at);
    EXPECT_LE(host_width(line), 500u) << line;
    at = nl == std::string::npos ? out.out.size() : nl + 1;
  }
  EXPECT_GE(lines, 1u);
  test_support::ShownMessages shown;
  shown.add_poll_output(out.out);
  // The poll is gone; its perch's hooks carry on what it began, and what bob sent after it.
  hooks_until_quiet(shown);
  expect_each_once(shown, sent);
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
    expect_each_once(shown, {body});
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
  expect_each_once(shown, {body});
}

}  // namespace
