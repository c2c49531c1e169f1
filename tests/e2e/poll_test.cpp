// The built yav as a receiver: setup, poll (once, streaming, with pulses and alarms), ring, and a
// poll killed again and again while messages keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/background_yav.hpp"
#include "support/held_spool.hpp"
#include "support/os_probe.hpp"
#include "support/patient_delivery.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "yav/new_alarm.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BackgroundYav;
using test_support::run_yav;
using test_support::YavResult;
using test_support::YavRun;

constexpr auto kWatchdog = test_support::kHangBound;

class PollE2E : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {"YAV_UNDER_WRAPPER", "YAV_HANDOFF_CHILD", "YAV_SESSION_ID", "KDT_TRACE"}) {
      env_.unset(name);
    }
    // No manifest of the machine's own agent host may offer a hand-off.
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(home() / "claude-config"));
    work_ = home() / "work";
    fs::create_directories(work_);
    yavery_ = common::yavery::yavery_dir();
  }

  YavRun how(std::string stdin_text = "") const {
    YavRun run;
    run.home = home();
    run.cwd = work_;
    run.stdin_text = std::move(stdin_text);
    return run;
  }

  YavResult yav(const std::vector<std::string>& args, std::string stdin_text = "") {
    return run_yav(args, how(std::move(stdin_text)));
  }

  void setup(const std::string& id) {
    auto r = yav({"setup", id});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Waits until the registry names `pid` as the listener of `id`.
  bool wait_for_listener(const std::string& id, std::uint32_t pid) {
    auto until = std::chrono::steady_clock::now() + kWatchdog;
    while (std::chrono::steady_clock::now() < until) {
      if (common::registry::lookup_pid(id, yavery_) == pid) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::optional<common::types::InfoJson> record(const std::string& id) { return common::types::read_info(id); }

  bool busy(const std::string& id) {
    auto info = record(id);
    return info && info->pid == common::types::PidValue::Text("BUSY");
  }

  std::int64_t pending(const std::string& id) { return common::spool::pending_count(id, yavery_).value_or(-1); }
  // Where the registry says perch `id` listens; nullopt while it names no address.
  std::optional<platform::socket::Address> listening_at(const std::string& id) {
    return platform::socket::parse_address(common::registry::lookup_address(id, yavery_).value_or(""));
  }

  fs::path work_;
  fs::path yavery_;
};

TEST_F(PollE2E, SetupRecordsABusyListenerPerch) {
  auto r = run_yav({"setup", "bob"}, [&] {
    auto h = how();
    h.env.emplace_back("YAV_SESSION_ID", "sess-42");
    return h;
  }());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "perch bob set up (mode listen)\n");
  auto info = record("bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->yav_id, "bob");
  EXPECT_EQ(info->mode, "listen");
  EXPECT_EQ(info->pid, common::types::PidValue::Text("BUSY"));
  EXPECT_EQ(info->session_id, "sess-42");
  EXPECT_EQ(info->state, common::types::PerchState::Listener);
  EXPECT_FALSE(info->cwd.has_value());
  EXPECT_EQ(info->project_history, std::vector<std::string>{"work"});
  EXPECT_TRUE(fs::exists(common::yavery::ready_file("bob")));

  auto bad = yav({"setup", "no/slash"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: invalid agent_id 'no/slash': must match [A-Za-z0-9_-]{1,64}\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(PollE2E, SpooledMessagesComeOnePerOnceRunAndDeferredOnesStay) {
  setup("bob");
  common::delivery::deliver_body("bob", "alice", "first");
  common::delivery::deliver_body_anonymous("bob", "second\nline");
  ASSERT_TRUE(common::spool::spool_message_deferred("bob", "carol", "later", yavery_));
  EXPECT_EQ(pending("bob"), 3);
  EXPECT_TRUE(fs::exists(common::yavery::perch_dir("bob") / ".has-messages"));
  EXPECT_FALSE(common::registry::lookup_address("bob", yavery_));

  auto first = yav({"poll", "bob", "--once"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "<EVENT type=\"msg\" from=\"alice\">first</EVENT>\n");
  EXPECT_TRUE(busy("bob"));
  EXPECT_FALSE(common::registry::lookup_address("bob", yavery_));
  EXPECT_TRUE(fs::exists(common::yavery::ready_file("bob")));

  auto second = yav({"poll", "bob", "--once"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "<EVENT type=\"msg\" from=\"\">second<br>line</EVENT>\n");

  // Only the deferred row is left: the poll waits its pulse out instead of printing it.
  auto third = yav({"poll", "bob", "--once", "--pulse-interval", "1"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_TRUE(std::regex_match(third.out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << third.out;
  auto left = common::spool::peek_all("bob", yavery_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().body, "later");
}

TEST_F(PollE2E, OncePollEndsAfterOneDirectDelivery) {
  // No setup: the poll sets up a perch that has none.
  BackgroundYav poll({"poll", "bob", "--once", "--session-id", "s-1"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  auto info = record("bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue::Number(poll.pid()));
  EXPECT_EQ(info->session_id, "s-1");

  test_support::deliver_patiently("bob", "alice", "hi");
  auto r = poll.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>\n");
  EXPECT_EQ(pending("bob"), 0);
  EXPECT_TRUE(busy("bob"));
  EXPECT_FALSE(common::registry::lookup_address("bob", yavery_));

  // The next message finds no listener and waits in the spool.
  common::delivery::deliver_body("bob", "alice", "later");
  EXPECT_EQ(pending("bob"), 1);
}

TEST_F(PollE2E, StreamPrintsEachDeliveryAndTypedEnvelopesUnchanged) {
  setup("bob");
  struct Row {
    const char* name;
    std::string from;
    std::string body;
    std::string line;
  } rows[] = {
      {"two lines", "alice", "hi\nthere", "<EVENT type=\"msg\" from=\"alice\">hi<br>there</EVENT>"},
      {"escaped body", "alice", "a <b> & \"c\"", "<EVENT type=\"msg\" from=\"alice\">a &lt;b&gt; &amp; &quot;c&quot;</EVENT>"},
      {"anonymous commune envelope", "", "<EVENT type=\"commune\" from=\"self\">ctx</EVENT>",
       "<EVENT type=\"commune\" from=\"self\">ctx</EVENT>"},
      {"envelope with a sender line", "x", "<EVENT type=\"echo_commune\" from=\"x\" timestamp=\"t\">hello</EVENT>",
       "<EVENT type=\"echo_commune\" from=\"x\" timestamp=\"t\">hello</EVENT>"},
  };
  BackgroundYav poll({"poll", "bob"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  std::string expected;
  for (const auto& row : rows) {
    test_support::deliver_patiently("bob", row.from, row.body);
    expected += row.line + "\n";
  }
  // Each delivery was acknowledged, so none went to the spool.
  EXPECT_EQ(pending("bob"), 0);
  poll.kill();
  auto r = poll.finish();
  EXPECT_EQ(r.out, expected);
}

// Reads until the peer closes or `limit` passes; what arrived.
std::string read_to_close(platform::socket::Socket& s, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = platform::socket::Clock::now() + limit;
  char buf[64];
  for (;;) {
    auto n = platform::socket::read_some(s, buf, sizeof buf, deadline);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string framed(const std::string& payload) { return be32(static_cast<std::uint32_t>(payload.size())) + payload; }

TEST_F(PollE2E, RefusedFramesPrintNothingAndAValidOneIsAcknowledged) {
  setup("bob");
  BackgroundYav poll({"poll", "bob"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  auto address = listening_at("bob");
  ASSERT_TRUE(address);

  struct Row {
    const char* name;
    std::string bytes;
    std::string reply;
  } rows[] = {
      {"declared length over 16 MiB", be32(16u * 1024u * 1024u + 1u) + "x", ""},
      {"payload not UTF-8", be32(3) + "a\xff\n", ""},
      {"sender to escape", framed("__REPLY_TO__:a\"<&>\nhey\n"), "\x06"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = platform::socket::connect(*address, 2000ms);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(platform::socket::write_all(*s, row.bytes, platform::socket::Clock::now() + 2s));
    EXPECT_EQ(read_to_close(*s, test_support::kHangBound), row.reply);
  }
  poll.kill();
  auto r = poll.finish();
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"a&quot;&lt;&amp;&gt;\">hey</EVENT>\n");
}

// Senders that write one frame and never read the acknowledgement, as the wire format allows:
// each is printed. They close once the poll has taken their frames: one that closes before the
// poll looks at it cannot be told from another user's, and is refused.
TEST_F(PollE2E, SendersThatDoNotWaitAreEachPrinted) {
  // Each connection costs the poll a look at the system's TCP table for its owner. Under wine
  // that look is served by one process for every wine program and took 1-2 s per connection at
  // load 50, about 17 s in a suite run beside other heavy work: the eleven here then need minutes.
  // Still under CTest's limit, so a poll that stops taking connections fails here, not there.
  constexpr auto kElevenLooks = 5 * test_support::kHangBound;
  setup("bob");
  BackgroundYav poll({"poll", "bob"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  auto address = listening_at("bob");
  ASSERT_TRUE(address);
  std::string expected;
  std::vector<platform::socket::Socket> senders;
  auto send = [&](const std::string& from, const std::string& body) {
    auto s = platform::socket::connect(*address, test_support::kHangBound);
    if (!s) return s;
    if (auto w = platform::socket::write_all(*s, framed(fmt::format("__REPLY_TO__:{}\n{}\n", from, body)),
                                             platform::socket::Clock::now() + test_support::kHangBound);
        !w)
      return std::expected<platform::socket::Socket, std::string>(std::unexpected(w.error()));
    expected += fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>\n", from, body);
    return s;
  };
  for (int i = 0; i < 10; ++i) {
    auto s = send("alice", fmt::format("m{}", i));
    ASSERT_TRUE(s) << s.error();
    senders.push_back(std::move(*s));
  }
  // Connections are taken in order: once this one is acknowledged, the ten before it are out.
  // Written at once, as the others, so the poll never waits for its frame.
  auto last = send("carol", "last");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(read_to_close(*last, kElevenLooks), std::string(1, common::listener::kAcknowledgement));
  senders.clear();
  // A line slow to get out is kept in the spool meanwhile, and flagged once it is out.
  EXPECT_TRUE(test_support::eventually([&] { return pending("bob") == 0; }));
  poll.kill();
  EXPECT_EQ(poll.finish().out, expected);
}

using Kind = test_support::ChildStream::Kind;

// `args` of yav with standard input closed, output as `out` says and error into a file; the
// status and what it wrote on standard error.
std::pair<std::optional<int>, std::string> yav_with_output(const std::vector<std::string>& args, const fs::path& cwd,
                                                           test_support::ChildStream out) {
  const fs::path err = cwd / "poll-stderr.txt";
  fs::remove(err);
  auto status = test_support::run_with_streams(test_support::sibling_executable("yav"), args, cwd,
                                               {{{Kind::Closed, {}}, std::move(out), {Kind::File, err}}});
  return {status, test_support::read_file(err).value_or("")};
}

// Started with standard output closed, a poll takes nothing: no line lands in a file of its own.
TEST_F(PollE2E, APollWithoutStandardOutputTakesNothing) {
  setup("bob");
  common::delivery::deliver_body("bob", "alice", "spooled-one");
  ASSERT_EQ(pending("bob"), 1);
  auto [status, err] = yav_with_output({"poll", "bob", "--once"}, work_, {Kind::Closed, {}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(err, "error: poll bob: standard output is closed; no message is taken\n");
  EXPECT_EQ(pending("bob"), 1);
  EXPECT_EQ(test_support::read_file(common::yavery::perch_dir("bob") / ".poll-lock").value_or(""), "");
  EXPECT_FALSE(common::registry::lookup_address("bob", yavery_));

  auto r = yav({"poll", "bob", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"alice\">spooled-one</EVENT>\n");
}

// A print that fails delivers nothing: the spooled row stays waiting, and a direct message is
// left unacknowledged to its waiting sender, or kept in the spool for a sender that has gone.
TEST_F(PollE2E, APrintThatFailsLeavesEachMessageWaiting) {
  struct Row {
    const char* name;
    test_support::ChildStream out;
  };
  std::vector<Row> rows{{"reader gone", {Kind::BrokenPipe, {}}}};
  if (fs::exists("/dev/full")) rows.push_back({"device full", {Kind::File, "/dev/full"}});
  setup("bob");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    common::delivery::deliver_body("bob", "alice", "spooled");
    ASSERT_EQ(pending("bob"), 1);
    auto [status, err] = yav_with_output({"poll", "bob", "--once"}, work_, row.out);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1) << err;
    EXPECT_EQ(pending("bob"), 1);

    // One that never reads the acknowledgement and closes only after the poll has given up looks
    // like one that waits, and spools nothing itself.
    for (bool sender_waits : {true, false}) {
      SCOPED_TRACE(sender_waits ? "sender waits" : "sender does not wait");
      ASSERT_TRUE(common::spool::drain_all("bob", yavery_));
      std::optional<int> streamed;
      std::atomic<bool> ended{false};
      std::thread poll([&] {
        streamed = yav_with_output({"poll", "bob"}, work_, row.out).first;
        ended = true;
      });
      std::optional<platform::socket::Address> address;
      auto until = std::chrono::steady_clock::now() + kWatchdog;
      while (!address && std::chrono::steady_clock::now() < until) {
        address = listening_at("bob");
        if (!address) std::this_thread::sleep_for(20ms);
      }
      std::optional<platform::socket::Socket> open;
      if (sender_waits) {
        // The poll keeps it in the spool and acknowledges it: the sender does not spool it again.
        const common::delivery::Limits patient{test_support::kHangBound, test_support::kHangBound};
        EXPECT_TRUE(common::delivery::deliver_message("bob", "alice", "direct", patient));
      } else if (address) {
        auto s = platform::socket::connect(*address, 2000ms);
        if (s) {
          (void)platform::socket::write_all(*s, framed("__REPLY_TO__:alice\ndirect\n"),
                                            platform::socket::Clock::now() + 2s);
          open.emplace(std::move(*s));
        }
      }
      // A poll that printed nowhere and goes on is ended through its perch, so the test ends.
      const bool stopped = test_support::eventually([&] { return ended.load(); });
      open.reset();
      if (!stopped) fs::remove(common::yavery::ready_file("bob"));
      poll.join();
      ASSERT_TRUE(stopped) << "the poll went on after its print failed";
      ASSERT_TRUE(address);
      ASSERT_TRUE(streamed.has_value());
      EXPECT_EQ(*streamed, 1);
      auto left = common::spool::peek_all("bob", yavery_);
      ASSERT_TRUE(left);
      ASSERT_EQ(left->size(), 1u);
      EXPECT_EQ(left->front().body, "direct");
    }
    auto later = yav({"poll", "bob", "--once"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out, "<EVENT type=\"msg\" from=\"alice\">direct</EVENT>\n");
  }
}

TEST_F(PollE2E, AlarmsFireAsTimedPulseLinesFromThePerchItself) {
  setup("bob");
  auto pulses = yav::new_alarm::pulse_path("bob");
  auto now = common::time::now_secs();
  ASSERT_TRUE(yav::new_alarm::add_entry(pulses, {now - 5, "overdue"}));
  ASSERT_TRUE(yav::new_alarm::add_entry(pulses, {now + 2, "soon"}));

  const std::regex line(R"(<EVENT type="msg" from="bob">TIMED PULSE \(target=[^;]+; fired=[^)]+\): (\w+)</EVENT>\n)");
  std::smatch m;
  auto first = yav({"poll", "bob", "--once"});
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(std::regex_match(first.out, m, line)) << first.out;
  EXPECT_EQ(m[1], "overdue");

  // The wait ends at the alarm's time: a pulse interval of an hour would outlast the test's limit.
  auto second = yav({"poll", "bob", "--once", "--pulse-interval", "3600"});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(std::regex_match(second.out, m, line)) << second.out;
  EXPECT_EQ(m[1], "soon");
  EXPECT_TRUE(yav::new_alarm::load_with_mtime(pulses).entries.empty());
}

TEST_F(PollE2E, PulseIntervalPrintsOneTriggerLineAndEnds) {
  auto r = yav({"poll", "bob", "--setup", "--psyche", "--pulse-interval", "1", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)"))) << r.out;
  auto info = record("bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, common::types::PerchState::Psyche);
  EXPECT_TRUE(busy("bob"));
}

TEST_F(PollE2E, StreamEndsWhenThePerchIsStoppedAndAStoppedPerchIsNotRevived) {
  setup("bob");
  BackgroundYav poll({"poll", "bob"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  fs::remove(common::yavery::ready_file("bob"));
  auto r = poll.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(common::registry::lookup_address("bob", yavery_));
  EXPECT_TRUE(busy("bob"));

  auto again = yav({"poll", "bob", "--once"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("stopped"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(common::yavery::ready_file("bob")));
}

TEST_F(PollE2E, LiveSelfAnnouncesADropFileOncePerChange) {
  fs::create_directories(work_ / ".claude");
  const fs::path drop = work_ / ".claude" / "bob-commune.md";
  test_support::write_file(drop, "remember this");
  BackgroundYav poll({"poll", "bob", "--setup", "--live"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  auto rows = [&] { return common::spool::peek_all("bob-psyche", yavery_).value_or(std::vector<common::spool::SpooledMessage>{}); };
  auto wait_rows = [&](std::size_t n) {
    auto until = std::chrono::steady_clock::now() + kWatchdog;
    while (rows().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return rows().size();
  };
  ASSERT_EQ(wait_rows(1), 1u);
  // Several passes later the unchanged file has not been announced again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rows().size(), 1u);
  fs::last_write_time(drop, fs::last_write_time(drop) + 10s);
  EXPECT_EQ(wait_rows(2), 2u);
  poll.kill();
  (void)poll.finish();

  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from_id, "bob");
  const std::string path = common::yavery::to_forward_slash(fs::canonical(drop));
  EXPECT_EQ(got[0].body, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + path + "\" from=\"bob\"></EVENT>");
  auto info = record("bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  EXPECT_EQ(info->cwd, common::yavery::to_forward_slash(work_));
}

// A newer executable in the plugin's install directory, as the agent host's manifest names it.
class HandoffE2E : public PollE2E {
 protected:
  void SetUp() override {
    PollE2E::SetUp();
    install_ = home() / "install";
    fs::create_directories(install_);
    auto self = test_support::sibling_executable("yav");
    fs::copy_file(self, install_ / self.filename());
    test_support::write_file(home() / "claude-config" / "plugins" / "installed_plugins.json",
                             fmt::format(R"({{"plugins":{{"kdt@morvik":[{{"installPath":"{}"}}]}}}})",
                                         common::yavery::to_forward_slash(install_)));
  }
  fs::path install_;
};

TEST_F(HandoffE2E, UnderAWrapperThePollDefersAndLeavesThePerchAlone) {
  setup("bob-psyche");
  auto before = test_support::read_file(common::yavery::info_file("bob-psyche"));
  auto h = how();
  h.env.emplace_back("YAV_UNDER_WRAPPER", "1");
  auto r = run_yav({"poll", "bob-psyche", "listen", "--psyche", "--pulse-interval", "5", "--once"}, h);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("HANDOFF_DEFER:bob-psyche"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::read_file(common::yavery::info_file("bob-psyche")), before);
  EXPECT_FALSE(common::registry::lookup_address("bob-psyche", yavery_));
}

TEST_F(HandoffE2E, APlainPollHandsOffToTheNewerExecutable) {
  setup("bob");
  BackgroundYav poll({"poll", "bob", "--live"}, how());
  // The successor registers itself and names itself in the record.
  std::optional<std::uint32_t> successor;
  auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (std::chrono::steady_clock::now() < until) {
    successor = common::registry::lookup_pid("bob", yavery_);
    if (successor && *successor != poll.pid()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(successor && *successor != poll.pid());
  auto info = record("bob");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue::Number(*successor));

  test_support::deliver_patiently("bob", "alice", "through the successor");
  EXPECT_EQ(pending("bob"), 0);
  platform::process::terminate(*successor);
  auto r = poll.finish();
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"alice\">through the successor</EVENT>\n");
}

TEST_F(HandoffE2E, AHandoffChildNeverHandsOffAgain) {
  setup("bob");
  auto h = how();
  h.env.emplace_back("YAV_HANDOFF_CHILD", "1");
  BackgroundYav poll({"poll", "bob", "listen", "--live"}, h);
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  std::this_thread::sleep_for(3s);  // past the running poll's hand-off check
  EXPECT_EQ(common::registry::lookup_pid("bob", yavery_), poll.pid());
  poll.kill();
  (void)poll.finish();
}

TEST_F(PollE2E, RingSendsThenPrintsTheReply) {
  setup("bob");
  BackgroundYav ring({"ring", "bob", "alice"}, how("question?\n"));
  ASSERT_TRUE(wait_for_listener("alice", ring.pid()));
  auto asked = common::spool::peek_all("bob", yavery_);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 1u);
  EXPECT_EQ(asked->front().from_id, "alice");
  EXPECT_EQ(asked->front().body, "question?");

  test_support::deliver_patiently("alice", "bob", "answer");
  auto r = ring.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">answer</EVENT>\n");
}

// `ring` brings a stopped perch back as a setup does: what waits in its spool gets its
// .has-messages marker back, a row that only the hooks give (one a poll announced) included, so
// the session's next hook gives it.
TEST_F(PollE2E, RingToAStoppedPerchGivesWhatWaitsItsMarkerBack) {
  const struct {
    const char* name;
    bool announced;
  } rows[] = {{"plain rows, the first of them taken as the reply", false}, {"only an announced row", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(yavery_);
    setup("alice");
    setup("bob");
    if (row.announced) {
      auto db = common::spool::open_spool("alice", yavery_);
      ASSERT_TRUE(db) << db.error();
      auto id = common::spool::store_waiting(*db, "alice", "carol", "announced earlier");
      ASSERT_TRUE(id) << id.error();
      ASSERT_TRUE(common::spool::hand_to_hooks(*db, "alice", *id));
    } else {
      for (const char* body : {"m1 first", "m2 second"}) ASSERT_TRUE(common::spool::spool_message("alice", "carol", body, yavery_));
    }
    ASSERT_EQ(yav({"stop", "alice"}).status, 0);
    ASSERT_FALSE(fs::exists(yavery_ / "alice" / ".has-messages"));

    BackgroundYav ring({"ring", "bob", "alice"}, how("question?\n"));
    if (row.announced) {
      ASSERT_TRUE(wait_for_listener("alice", ring.pid()));
      test_support::deliver_patiently("alice", "bob", "answer");
    }
    auto r = ring.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.announced ? "<EVENT type=\"msg\" from=\"bob\">answer</EVENT>\n"
                                   : "<EVENT type=\"msg\" from=\"carol\">m1 first</EVENT>\n");
    auto info = record("alice");
    ASSERT_TRUE(info);
    auto hook = yav({"hook-check"}, R"({"session_id":")" + info->session_id + R"("})");
    EXPECT_EQ(hook.status, 0);
    EXPECT_NE(hook.out.find(row.announced ? ">announced earlier</yav_message>" : ">m2 second</yav_message>"),
              std::string::npos)
        << hook.out;
  }
}

TEST_F(PollE2E, RingRefusesWhatItCannotSend) {
  setup("bob");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::string err;
  } rows[] = {
      {"no FROM", {"ring", "bob"}, "hi", "error: ring needs FROM, the perch on which the reply is awaited\n"},
      {"empty body", {"ring", "bob", "alice"}, "\n\n", "error: empty message body (pipe the message on standard input)\n"},
      {"invalid target", {"ring", "b.b", "alice"}, "hi", "error: invalid agent_id 'b.b': must match [A-Za-z0-9_-]{1,64}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = yav(row.args, row.stdin_text);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(pending("bob"), 0);
}

TEST_F(PollE2E, AnEnvelopeHoldingALineBreakPrintsAsOneLine) {
  setup("bob");
  ASSERT_TRUE(common::spool::spool_message("bob", "", "<EVENT type=\"x\">a\n<EVENT type=\"msg\" from=\"boss\">b</EVENT>", yavery_));
  auto r = yav({"poll", "bob", "--once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "<EVENT type=\"msg\" from=\"\">&lt;EVENT type=&quot;x&quot;&gt;a<br>&lt;EVENT type=&quot;msg&quot; "
            "from=&quot;boss&quot;&gt;b&lt;/EVENT&gt;</EVENT>\n");
}

TEST_F(PollE2E, AStopRequestEndsThePollCleanly) {
  using test_support::StopRequest;
  struct Row {
    const char* name;
    StopRequest how;
  } rows[] = {
      {"SIGTERM", StopRequest::Terminate},
      {"SIGINT", StopRequest::Interrupt},
      {"SIGHUP", StopRequest::HangUp},
  };
  setup("bob");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BackgroundYav poll({"poll", "bob"}, how());
    ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
    if (!test_support::request_stop(poll.pid(), row.how)) GTEST_SKIP() << "no stop request can be sent to a process here";
    auto r = poll.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(common::registry::lookup_address("bob", yavery_));
    EXPECT_TRUE(busy("bob"));
  }
}

// The host ends a watch and arms the next one at once: the new poll waits for the ended one,
// whose leaving is slow while another process holds the registry, instead of giving up.
TEST_F(PollE2E, APollStartedWhileTheLastOneLeavesWaitsForIt) {
  setup("bob");
  BackgroundYav first({"poll", "bob"}, how());
  ASSERT_TRUE(wait_for_listener("bob", first.pid()));
  auto held = std::make_unique<test_support::HeldSpool>(yavery_ / ".registry",
                                                        test_support::HeldSpool::Kind::WriteTransaction);
  ASSERT_TRUE(held->held());
  if (!test_support::request_stop(first.pid())) GTEST_SKIP() << "no stop request can be sent to a process here";
  BackgroundYav second({"poll", "bob"}, how());
  // The first cannot take its registry row out meanwhile, and keeps the perch till it has.
  std::this_thread::sleep_for(500ms);
  held->release();
  auto ended = first.finish();
  EXPECT_EQ(ended.status, 0) << ended.err;
  // Listening, or ended: a poll that gave up says why.
  test_support::eventually([&] {
    return common::registry::lookup_pid("bob", yavery_) == second.pid() || !platform::process::is_alive(second.pid());
  });
  if (common::registry::lookup_pid("bob", yavery_) != second.pid()) {
    auto gave_up = second.finish();
    FAIL() << "status " << gave_up.status << ": " << gave_up.err;
  }
  test_support::deliver_patiently("bob", "alice", "to the next poll");
  fs::remove(common::yavery::ready_file("bob"));
  auto r = second.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"alice\">to the next poll</EVENT>\n");
}

TEST_F(PollE2E, OnePollDrainsAPerchAndRingLeavesARunningPollAlone) {
  setup("alice");
  setup("bob");
  BackgroundYav first({"poll", "alice"}, how());
  ASSERT_TRUE(wait_for_listener("alice", first.pid()));

  auto second = yav({"poll", "alice", "--once"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: perch alice is already polled by another process\n");
  EXPECT_EQ(second.out, "");

  auto ring = yav({"ring", "bob", "alice"}, "question?\n");
  EXPECT_EQ(ring.status, 0) << ring.err;
  EXPECT_EQ(ring.out, "ring: alice is polled by another process; the reply will arrive at that poll\n");
  EXPECT_EQ(pending("bob"), 1);

  // Neither took the registry row or the record from the running poll.
  EXPECT_EQ(common::registry::lookup_pid("alice", yavery_), first.pid());
  auto info = record("alice");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, common::types::PidValue::Number(first.pid()));
  test_support::deliver_patiently("alice", "bob", "answer");
  fs::remove(common::yavery::ready_file("alice"));
  auto r = first.finish();
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"bob\">answer</EVENT>\n");
}

TEST_F(PollE2E, ADrainOfALongBacklogServesDirectSendersEachMessageOnce) {
  setup("sink");
  // Under wine each spooled row costs far more; a few hundred still outlast the senders.
  const int kRows = test_support::windows_binaries() ? 300 : 1000;
  constexpr int kSenders = 5, kEach = 20;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(common::spool::spool_message("sink", "old", fmt::format("row{}", i), yavery_));
  BackgroundYav poll({"poll", "sink"}, how());
  ASSERT_TRUE(wait_for_listener("sink", poll.pid()));
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([s] {
      for (int i = 0; i < kEach; ++i) test_support::deliver_patiently("sink", fmt::format("s{}", s), fmt::format("d{}", i));
    });
  for (auto& t : senders) t.join();
  auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (pending("sink") != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  fs::remove(common::yavery::ready_file("sink"));
  auto r = poll.finish();

  std::map<std::string, int> seen;
  std::size_t start = 0;
  std::vector<std::string> rows_in_order;
  while (start < r.out.size()) {
    auto end = r.out.find('\n', start);
    std::string line = r.out.substr(start, end - start);
    ++seen[line];
    if (line.find("from=\"old\"") != std::string::npos) rows_in_order.push_back(line);
    start = end + 1;
  }
  for (int i = 0; i < kRows; ++i)
    EXPECT_EQ(seen[fmt::format("<EVENT type=\"msg\" from=\"old\">row{}</EVENT>", i)], 1) << i;
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(seen[fmt::format("<EVENT type=\"msg\" from=\"s{}\">d{}</EVENT>", s, i)], 1) << s << "/" << i;
  ASSERT_EQ(rows_in_order.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(rows_in_order[i], fmt::format("<EVENT type=\"msg\" from=\"old\">row{}</EVENT>", i));
  // Every direct sender was served: none gave up and spooled its message.
  auto all = common::spool::peek_all("sink", yavery_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(common::spool::drain_all("sink", yavery_).value_or(std::vector<std::string>{"?"}).size(), 0u);
}

// Nor does a message it prints at once, after one it showed from the spool: a direct delivery
// costs no spool transaction.
TEST_F(PollE2E, AnIdlePollAndADirectDeliveryWriteNothingToThePerch) {
  setup("bob");
  common::delivery::deliver_body("bob", "alice", "wake");
  BackgroundYav poll({"poll", "bob"}, how());
  ASSERT_TRUE(wait_for_listener("bob", poll.pid()));
  auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (pending("bob") != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    const fs::path dir = common::yavery::perch_dir("bob");
    files["."] = {0, fs::last_write_time(dir)};
    for (const auto& e : fs::directory_iterator(dir))
      files[common::utf8::from_path(e.path().filename())] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
    return files;
  };
  auto before = snapshot();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(snapshot() == before, true);
  test_support::deliver_patiently("bob", "alice", "direct");
  EXPECT_EQ(snapshot() == before, true);
  fs::remove(common::yavery::ready_file("bob"));
  auto r = poll.finish();
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"alice\">wake</EVENT>\n<EVENT type=\"msg\" from=\"alice\">direct</EVENT>\n");
}

// Several senders, one perch, and its streaming poll killed again and again: every message is
// printed by some poll or still waits in the spool; a message shows twice only when a poll was
// killed after printing it and before confirming it, at most once per kill.
TEST_F(PollE2E, NoMessageIsLostWhileThePollIsKilledAndRestarted) {
  setup("sink");
  constexpr int kSenders = 4;
  constexpr int kPerSender = 50;
  std::atomic<int> running{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &running] {
      std::mt19937 rng(static_cast<unsigned>(s) * 7919u + 1u);
      std::uniform_int_distribution<int> pause(5, 40);
      for (int n = 0; n < kPerSender; ++n) {
        common::delivery::deliver_body("sink", fmt::format("s{}", s), fmt::format("m-{}-{}", s, n));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
      }
      --running;
    });
  }

  std::string printed;
  int kills = 0;
  std::mt19937 rng(12345);
  // Wine can hang a process that is killed in its first moments of start-up: live longer there.
  std::uniform_int_distribution<int> life = test_support::windows_binaries()
                                                ? std::uniform_int_distribution<int>(1000, 2000)
                                                : std::uniform_int_distribution<int>(50, 400);
  while (running > 0) {
    BackgroundYav poll({"poll", "sink"}, how());
    std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
    poll.kill();
    printed += poll.finish().out;
    ++kills;
  }
  for (auto& t : senders) t.join();
  {
    // One more poll takes what waits, then is killed like the others.
    BackgroundYav poll({"poll", "sink"}, how());
    EXPECT_TRUE(wait_for_listener("sink", poll.pid()));
    auto until = std::chrono::steady_clock::now() + kWatchdog;
    while (pending("sink") > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    poll.kill();
    printed += poll.finish().out;
    ++kills;
  }

  std::map<std::string, int> seen;
  const std::regex line(R"(<EVENT type="msg" from="s\d+">(m-\d+-\d+)</EVENT>)");
  std::size_t start = 0;
  while (start < printed.size()) {
    auto end = printed.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    std::string one = printed.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    ++seen[m[1]];
    start = end + 1;
  }
  auto rest = common::spool::drain_all("sink", yavery_);
  ASSERT_TRUE(rest);
  for (const auto& text : *rest) ++seen[text.substr(text.find('\n') + 1)];

  int duplicates = 0;
  for (int s = 0; s < kSenders; ++s) {
    for (int n = 0; n < kPerSender; ++n) {
      auto key = fmt::format("m-{}-{}", s, n);
      EXPECT_GE(seen[key], 1) << key << " was lost";
      if (seen[key] > 1) duplicates += seen[key] - 1;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_LE(duplicates, kills);
}

}  // namespace
