// A real agent-host session listens as the listen skill says: it loads the Monitor tool and runs
// `$YAV poll alice listen` under it. Messages sent to alice from outside, straight to that poll
// or waiting in the spool before it started, one by one or several at once, reach the model
// whole: each byte once, in order, through the monitor's lines and the hooks' pieces at the tool
// calls the model makes after; and so do messages sent as the host lets the watch expire. Those
// sent in the last moments of a watch, when the host no longer reads its lines, reach the model
// at least once, and none before one sent ahead of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/agent_host.hpp"
#include "support/monitor_delivery.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = test_support::agent_host;
namespace md = test_support::monitor_delivery;
using namespace std::chrono_literals;

// A body of exactly `size` bytes whose every line names it ("m600-line-0001 ..."), so that a part
// shown twice or out of place shows; with what both escapings change, and characters of two,
// three and four bytes (the last two units of UTF-16).
std::string tagged_body(const std::string& tag, std::size_t size) {
  std::string body;
  for (int i = 1; body.size() < size; ++i)
    body += fmt::format("{}-line-{:04d} plain words, then <&>\"' and caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", tag, i);
  const std::string end = "END-" + tag;
  body.resize(size - end.size());
  // Not in the middle of a character: the cut one is made up with dots.
  std::size_t keep = body.size();
  while (keep > 0 && (static_cast<unsigned char>(body[keep - 1]) & 0xC0) == 0x80) --keep;
  if (keep > 0 && static_cast<unsigned char>(body[keep - 1]) >= 0xC0) --keep;
  body.replace(keep, std::string::npos, body.size() - keep, '.');
  return body + end;
}

nlohmann::json tool_use(const std::string& name, const nlohmann::json& input) {
  return {{"tool_use", {{"name", name}, {"input", input}}}};
}

// A session whose perch alice listens through the Monitor. The model loads the Monitor, arms it as
// the skill says, then answers each request that brings events with a few tool calls (the hooks'
// chances to carry the rest of a long message) and ends its turn.
class MonitorListen : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_.home_env(env_);
    how_.home = scene_.kdt;
    how_.cwd = scene_.project;
    // alice is this session's perch, set up as the skill does before it listens.
    auto r = how_;
    r.env.emplace_back("YAV_SESSION_ID", kSession);
    auto setup = test_support::run_yav({"setup", "alice"}, r);
    ASSERT_EQ(setup.status, 0) << setup.err;
    const nlohmann::json next = tool_use("Bash", {{"command", "true"}, {"description", "next"}});
    const nlohmann::json arm =
        tool_use("Monitor", {{"command", arm_command()}, {"description", "kdt event"}, {"timeout_ms", timeout_ms()}});
    nlohmann::json each = nlohmann::json::array();
    for (int i = 0; i < calls_per_event(); ++i) each.push_back(next);
    nlohmann::json expired = expired_answers(arm, next);
    nlohmann::json script = {
        {"main",
         nlohmann::json::array({tool_use("ToolSearch", {{"query", "select:Monitor"}, {"max_results", 1}}), arm})},
        {"react", {{"each", each}, {"expired", expired}, {"idle", {{"text", "listening"}}}}},
    };
    if (think_ms() > 0) script["think_ms"] = think_ms();
    server_ = std::make_unique<host::ModelServer>(scene_.dir.path() / "model", script);
    ASSERT_TRUE(server_->started());
  }

  // What the session's watch is armed with; the skill's 1800000 ms outlasts every test.
  virtual int timeout_ms() const { return 1800000; }
  virtual std::string arm_command() const { return "$YAV poll alice listen"; }
  // The tool calls the model makes when events come.
  virtual int calls_per_event() const { return 6; }
  // How long the model takes over each answer.
  virtual int think_ms() const { return 0; }
  // The model's answers to the host's notice that the watch expired, one a turn.
  virtual nlohmann::json expired_answers(const nlohmann::json& arm, const nlohmann::json& next) const {
    return nlohmann::json::array({arm, next, next, next});
  }

  test_support::YavResult send(const std::string& body) {
    auto r = how_;
    r.stdin_text = body;
    r.time_limit = test_support::kHangBound;
    return test_support::run_yav({"send", "alice", "bob"}, r);
  }

  // The model has ended its turn with `lines` lines of monitor events in its conversation.
  bool idle_after(std::size_t lines) const {
    auto turn = server_->last_turn();
    return turn && turn->answer.contains("text") && md::read_request(turn->body, "bob").event_lines >= lines;
  }

  // Waits for `done` while the session runs; false when it ended or the wait hung. Looks every
  // `every`: a look that reads the log of every request is not cheap.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds every = 200ms) const {
    const auto bound = std::chrono::steady_clock::now() + test_support::kHangBound;
    while (!host_ended_ && std::chrono::steady_clock::now() < bound) {
      if (done()) return true;
      std::this_thread::sleep_for(every);
    }
    return false;
  }

  // Sends each of `bodies` from a sender of its own, all at once.
  void send_together(const std::vector<std::string>& bodies, std::vector<std::string>& faults) {
    std::mutex mutex;
    std::vector<std::thread> senders;
    for (const auto& body : bodies) {
      senders.emplace_back([&, body] {
        auto r = send(body);
        std::lock_guard lock(mutex);
        if (r.status != 0) faults.push_back("send failed: " + r.err);
      });
    }
    for (auto& t : senders) t.join();
  }

  // Runs the session while `outside` acts once the poll listens and the model waits, then stops
  // the poll: the watch ends with it, and the session with the watch. A fault `outside` reports
  // (as text) fails the test.
  void run_session(const std::function<void(std::vector<std::string>& faults)>& outside) {
    std::vector<std::string> faults;
    std::thread sender([&] {
      // Its command names $YAV: the session-start hook's exports reach the monitored shell too.
      if (!until([] { return !common::registry::lookup_address("alice", common::yavery::yavery_dir()).value_or("").empty(); }))
        faults.push_back("the monitored poll never listened");
      else if (!until([&] { return idle_after(0); }))
        faults.push_back("the model never waited for events");
      else
        outside(faults);
      // A watch armed again once the perch is stopped fails, as it should.
      if (auto turn = server_->last_turn()) before_stop_ = turn->body["messages"].dump();
      auto how_stop = how_;
      how_stop.time_limit = test_support::kHangBound;
      (void)test_support::run_yav({"stop", "alice"}, how_stop);
    });
    host::HostRun run = scene_.run("Listen on alice.", kSession);
    run.allowed_tools = "Bash,Monitor";
    run.limit = 600s;
    host::HostResult result = host::run_host(*server_, run);
    host_ended_ = true;
    sender.join();
    ASSERT_FALSE(result.timed_out) << result.err;
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const auto& fault : faults) ADD_FAILURE() << fault;
  }

  // A watch whose command failed (the host says so with the file of its output) is a fault,
  // shown with what the command printed last.
  static void report_failed_watches(const std::string& conversation) {
    const std::string failed = "<status>failed</status>";
    for (std::size_t at = conversation.find(failed); at != std::string::npos; at = conversation.find(failed, at + 1)) {
      const std::size_t open = conversation.rfind("<output-file>", at);
      const std::size_t close = conversation.find("</output-file>", open);
      std::string output = "(no output file)";
      if (open != std::string::npos && close != std::string::npos && close < at) {
        const std::string path = conversation.substr(open + 13, close - open - 13);
        output = test_support::read_file(path).value_or("(" + path + " is gone)");
        if (output.size() > 400) output = "..." + output.substr(output.size() - 400);
      }
      ADD_FAILURE() << "a watch failed; its output ends: " << output;
    }
  }

  // Every byte of each of `sent` (named by `names`) reached the model once, in order, and nothing
  // is left behind for a later session. With `at_watch_ends`, a message that came whole may come
  // once more, whole, in a block: a line out just before a watch's end may never have been passed
  // on, so the poll leaves its message to the hooks too. The test prints how many came twice.
  void expect_delivered(const std::vector<std::string>& sent, const std::vector<std::string>& names,
                        bool at_watch_ends = false) {
    auto turns = server_->turns();
    ASSERT_FALSE(turns.empty());
    // The last request holds the whole conversation.
    const nlohmann::json& last = turns.back();
    md::Seen seen = md::read_request(last, "bob");
    report_failed_watches(before_stop_);
    for (const auto& line : seen.cut_lines)
      ADD_FAILURE() << "the host cut a monitor line: " << line.substr(0, 200) << " ... "
                    << line.substr(line.size() > 120 ? line.size() - 120 : 0);
    for (const auto& line : seen.other_lines) ADD_FAILURE() << "a monitor line that is no message: " << line;
    for (const auto& piece : seen.open_pieces) ADD_FAILURE() << "a hook piece without its end: " << piece;
    EXPECT_EQ(last["messages"].dump().find("...(truncated)"), std::string::npos);
    // A line holds a message whole or announces it: none carries a head with more to follow, and
    // an announcement tells the model where the message comes.
    for (const auto& part : seen.parts) {
      if (part.via != md::Part::Via::Monitor) continue;
      if (part.size) {
        const auto id = part.id.value_or(-1);
        EXPECT_EQ(part.notice, fmt::format(" [yav message {0} is too long for this line: it comes in <yav_messages> "
                                           "before your tool calls, whole or in pieces marked id=\"{0}\" from its "
                                           "first byte (any tool call brings the next piece, even `true`).]",
                                           id));
      } else if (part.left.value_or(0) > 0) {
        ADD_FAILURE() << "a line with the head of a message: " << part.text.substr(0, 80) << " ... " << part.notice;
      }
    }

    md::Delivery delivery = md::check(seen, sent);
    delivered_ = delivery;
    for (const auto& stray : delivery.strays) ADD_FAILURE() << stray;
    std::size_t twice = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const std::string again =
          fmt::format("a hook piece of bytes 0..{0} came when {0} bytes had come (again)", sent[i].size());
      for (const auto& fault : delivery.messages[i].faults) {
        if (at_watch_ends && fault == again) {
          ++twice;
          continue;
        }
        ADD_FAILURE() << fault;
      }
    }
    if (at_watch_ends) std::cout << fmt::format("{} messages, {} came twice\n", sent.size(), twice);
    auto left = common::spool::peek_all("alice", common::yavery::yavery_dir());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << left->size() << " rows left in the spool";
  }

  static constexpr const char* kSession = "4b8e2f6a-1c3d-4e5f-9a7b-2d6c8e0f1a35";
  host::Scene scene_;
  test_support::ScopedEnv env_;
  test_support::YavRun how_;
  std::unique_ptr<host::ModelServer> server_;
  std::atomic<bool> host_ended_{false};
  std::string before_stop_;  // the conversation when the test stopped the perch
  md::Delivery delivered_;  // as the last expect_delivered found it
};

TEST_F(MonitorListen, EachMessageOneByOneReachesTheModelOnceThroughTheMonitorAndTheHooks) {
  // Waiting before the poll starts. The hooks of the tool calls that arm the monitor would hand it
  // out first; without its marker they leave it to the poll, as they leave a message stored just
  // after the Monitor call's hook and before the poll's first look.
  const std::string waiting = tagged_body("spool3k", 3000);
  auto spooled = send(waiting);
  ASSERT_EQ(spooled.status, 0) << spooled.err;
  fs::remove(common::yavery::perch_dir("alice") / ".has-messages");
  // To the running poll, each once the model has answered the one before.
  // The host cuts at 500 UTF-16 units of the line as printed: a line of 480 with entities in it,
  // astral characters and a two-byte one comes whole.
  std::string line480 = "m480u ";
  for (int i = 0; i < 20; ++i) line480 += "&";
  for (int i = 0; i < 10; ++i) line480 += "\xF0\x9F\x98\x80\xC3\xA9";
  line480 += "<>'";
  line480 += std::string(480 - 37 - 145 - 4, 'w') + " END";  // the envelope takes 37 units, the above 145
  const std::vector<std::string> direct = {tagged_body("m300", 300), line480, tagged_body("m600", 600),
                                           tagged_body("m2k", 2048), tagged_body("m20k", 20480)};
  run_session([&](std::vector<std::string>& faults) {
    if (!until([&] { return idle_after(1); })) {
      faults.push_back("the waiting message's line never reached the model");
      return;
    }
    for (std::size_t i = 0; i < direct.size(); ++i) {
      auto sent = send(direct[i]);
      if (sent.status != 0) faults.push_back("send failed: " + sent.err);
      if (!until([&] { return idle_after(i + 2); })) {
        faults.push_back(fmt::format("the line of the {} B message never reached the model", direct[i].size()));
        return;
      }
    }
  });
  std::vector<std::string> sent = {waiting};
  sent.insert(sent.end(), direct.begin(), direct.end());
  expect_delivered(sent, {"3000 B waiting in the spool", "300 B", "a line of 480 units", "600 B", "2 KB", "20 KB"});
  ASSERT_EQ(delivered_.messages.size(), sent.size());
  EXPECT_EQ(delivered_.messages[2].announced, 0u) << "the line of 480 units was announced";
}

// Senders at the same moment. The host joins lines that come together into one event (cut at 3000
// UTF-16 units) and drops events that come faster than it takes them: the poll spaces its lines,
// and what waits meanwhile reaches the model through its next line or the hooks.
TEST_F(MonitorListen, MessagesSentAtTheSameMomentReachTheModelOnce) {
  std::vector<std::string> sent, names;
  for (int i = 0; i < 12; ++i) {
    sent.push_back(tagged_body(fmt::format("burst{:02d}", i), 700));
    names.push_back(fmt::format("message {} of the burst", i));
  }
  run_session([&](std::vector<std::string>& faults) {
    send_together(sent, faults);
    auto all_out = [&] {
      return common::spool::pending_count("alice", common::yavery::yavery_dir()).value_or(1) == 0 && idle_after(1);
    };
    if (!until(all_out)) faults.push_back("not every message reached the model");
  });
  expect_delivered(sent, names);
}

// The same session with a watch that expires after a second, the least the host takes. At its
// deadline the host sends the poll SIGTERM and passes on nothing that the poll prints after, and
// the model reads the notice that the watch expired. Messages sent the moment that notice
// reaches the model, short and long, each reach it once: through the hooks of the tool calls the
// model makes then, or the watch it arms again with the same command.
class MonitorExpiry : public MonitorListen {
 protected:
  int timeout_ms() const override { return 1000; }

  // Sends a few messages at each of a number of expiries, then waits for them to come.
  void expect_each_expiry_loses_nothing() {
    constexpr std::size_t kRounds = 8;
    std::vector<std::vector<std::string>> rounds;
    std::vector<std::string> sent, names;
    for (std::size_t r = 0; r < kRounds; ++r) {
      rounds.push_back({});
      for (std::size_t size : {200, 1500, 6000}) {
        rounds.back().push_back(tagged_body(fmt::format("expiry{}-{}b", r, size), size));
        sent.push_back(rounds.back().back());
        names.push_back(fmt::format("{} B at expiry {}", size, r));
      }
    }
    // Every byte of every message has reached the model, and it has ended its turn.
    auto all_reached = [&] {
      auto turn = server_->last_turn();
      if (!turn || !turn->answer.contains("text")) return false;
      md::Delivery delivery = md::check(md::read_request(turn->body, "bob"), sent);
      for (std::size_t i = 0; i < sent.size(); ++i)
        if (delivery.messages[i].bytes < sent[i].size()) return false;
      return true;
    };
    std::size_t rounds_sent = 0;
    run_session([&](std::vector<std::string>& faults) {
      for (std::size_t r = 0; r < kRounds; ++r) {
        const std::size_t before = server_->expiries();
        // Looked for often: the poll that the host ends goes on for a few hundred milliseconds.
        if (!until([&] { return server_->expiries() > before; }, 5ms)) {
          faults.push_back(fmt::format("the {} after {} expiries",
                                       host_ended_ ? "session ended" : "watch did not expire again", before));
          return;
        }
        send_together(rounds[r], faults);
        rounds_sent = r + 1;
      }
      // Nothing waits in the spool and the model has heard of two more expiries, each with its
      // tool calls: what has not reached it by then never will.
      std::optional<std::size_t> quiet_at;
      auto done = [&] {
        if (all_reached()) return true;
        if (common::spool::pending_count("alice", common::yavery::yavery_dir()).value_or(1) != 0) {
          quiet_at.reset();
          return false;
        }
        if (!quiet_at) quiet_at = server_->expiries();
        return server_->expiries() >= *quiet_at + 2;
      };
      if (!until(done)) faults.push_back("the messages never stopped coming");
    });
    // Only what was sent: a session that ended early has failed already.
    sent.resize(rounds_sent * rounds.front().size());
    names.resize(sent.size());
    expect_delivered(sent, names, true);
  }
};

// The model makes its tool calls first, then arms the watch again.
class MonitorExpiryToolCallsFirst : public MonitorExpiry {
 protected:
  nlohmann::json expired_answers(const nlohmann::json& arm, const nlohmann::json& next) const override {
    return nlohmann::json::array({next, next, next, next, arm});
  }
};

TEST_F(MonitorExpiryToolCallsFirst, MessagesSentAsTheWatchExpiresReachTheModelOnce) {
  expect_each_expiry_loses_nothing();
}

// As the skill says: the same watch again at once, while the poll the host ended may still be on
// its way out; then the tool calls.
TEST_F(MonitorExpiry, AWatchArmedAgainAtOnceListensAndLosesNothing) { expect_each_expiry_loses_nothing(); }

// Messages aimed at the ends of watches. The host stops passing the poll's lines on at the watch's
// deadline and sends SIGTERM only some milliseconds after, so a line printed in that time is
// written, and its message acknowledged, yet the model never reads it. Such a message must still
// reach the model: through the hooks or the next watch, at worst twice. The deadline is taken as
// a second after the watch's command started (the host starts the watch's clock about then; on a
// busy machine its timer fires late): the command notes the time before it becomes the poll.
class MonitorSeam : public MonitorExpiry {
 protected:
  std::string arm_command() const override {
    return fmt::format("printf '%s\\n' \"${{EPOCHREALTIME:-$(date +%s.%N)}}\" >> '{}'; exec $YAV poll alice listen",
                       common::utf8::from_path(starts_file()));
  }
  int calls_per_event() const override { return 3; }

  fs::path starts_file() const { return scene_.dir.path() / "watch-starts"; }

  // When each watch's command started, as far as its lines are whole.
  std::vector<std::chrono::system_clock::time_point> starts() const {
    std::vector<std::chrono::system_clock::time_point> out;
    const std::string text = test_support::read_file(starts_file()).value_or("");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      // $EPOCHREALTIME takes the locale's decimal point.
      const std::size_t point = line.find_first_of(".,");
      if (point == std::string::npos || point == 0) continue;
      std::string micros = line.substr(point + 1, 6);
      micros.resize(6, '0');
      out.push_back(std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(line.substr(0, point))) +
                                                          std::chrono::microseconds(std::stoll(micros))));
    }
    return out;
  }

  // What is sent at one moment of a watch: `bodies`, one after another, the first at the watch's
  // end (or its start) plus `aim`.
  struct Shot {
    bool at_start = false;
    std::chrono::milliseconds aim{0};
    std::vector<std::string> bodies;
  };
  // One message sent, and where its shot was aimed: `kind` names the shot without its watch.
  struct Aimed {
    std::string body, name, kind;
  };

  // From the deadline, one point a watch in turn.
  static constexpr std::array<int, 10> kEndAims = {-50, -40, -30, -20, -10, 0, 10, 20, 30, 40};

  // Fires the shots of `plan(n)`, in their order, at the n-th of `watches` watches; then waits
  // until nothing waits in the spool and the model has heard of two more expiries. Returns what
  // was sent, in the order sent.
  std::vector<Aimed> fire_at_watches(std::size_t watches, const std::function<std::vector<Shot>(std::size_t)>& plan,
                                     std::vector<std::string>& faults) {
    std::vector<Aimed> sent;
    std::size_t line = 0, missed = 0;
    std::chrono::milliseconds latest{0};
    for (std::size_t n = 0; n < watches;) {
      if (!until([&] { return starts().size() > line; }, 1ms)) {
        faults.push_back(fmt::format("the {} after {} watches", host_ended_ ? "session ended" : "watch was not armed again", n));
        return sent;
      }
      const auto start = starts()[line++];
      const std::vector<Shot> shots = plan(n);
      auto time_of = [&](const Shot& shot) {
        return start + (shot.at_start ? 0ms : std::chrono::milliseconds(timeout_ms())) + shot.aim;
      };
      // A watch seen too late to aim at (the first, while the model still answers) is let go.
      if (std::chrono::system_clock::now() > time_of(shots.front())) {
        if (++missed > watches) {
          faults.push_back("the test could not aim at the watches");
          return sent;
        }
        continue;
      }
      for (const Shot& shot : shots) {
        std::this_thread::sleep_until(time_of(shot));
        latest = std::max(latest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                                         time_of(shot)));
        const std::string where = fmt::format("{:+d} ms from its {}", shot.aim.count(), shot.at_start ? "start" : "end");
        for (std::size_t b = 0; b < shot.bodies.size(); ++b) {
          auto r = send(shot.bodies[b]);
          if (r.status != 0) faults.push_back("send failed: " + r.err);
          const std::size_t size = shot.bodies[b].size();
          sent.push_back({shot.bodies[b],
                          fmt::format("the {} B message of watch {} (sent {}{})", size, n,
                                      b == 0 ? "" : "right after one sent ", where),
                          fmt::format("{:>5} B {:>22}", size, where)});
        }
      }
      ++n;
    }
    std::cout << fmt::format("{} watches aimed at ({} let go); the sends started at most {} ms after their aim\n",
                             watches, missed, latest.count());
    std::optional<std::size_t> quiet_at;
    auto quiet = [&] {
      if (common::spool::pending_count("alice", common::yavery::yavery_dir()).value_or(1) != 0) {
        quiet_at.reset();
        return false;
      }
      if (!quiet_at) quiet_at = server_->expiries();
      return server_->expiries() >= *quiet_at + 2;
    };
    if (!until(quiet)) faults.push_back("the spool never stayed empty for two watches");
    return sent;
  }

  // The body among `sent` whose first bytes `part` carries; nullopt for an announcement or a later
  // piece.
  static std::optional<std::size_t> head_of(const md::Part& part, const std::vector<Aimed>& sent) {
    if (part.offset != 0 || part.text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (sent[i].body.starts_with(part.text) && (part.text.size() >= 16 || part.text.size() == sent[i].body.size()))
        return i;
    return std::nullopt;
  }

  static const char* way(md::Part::Via via) { return via == md::Part::Via::Monitor ? "through a line" : "through the hooks"; }

  // Every message reached the model whole at least once, and none a request ahead of one sent
  // before it (a message reaches the model with its first bytes); prints how many came twice, and
  // how they came by shot.
  void expect_each_reached(const std::vector<Aimed>& sent) {
    report_failed_watches(before_stop_);
    const auto turns = server_->turns();
    ASSERT_FALSE(turns.empty());
    std::vector<std::optional<std::size_t>> first(sent.size());  // the first request with its head
    std::vector<md::Part::Via> via(sent.size());
    for (std::size_t t = 0; t < turns.size(); ++t) {
      for (const auto& part : md::read_request(turns[t], "bob").parts) {
        auto i = head_of(part, sent);
        if (i && !first[*i]) {
          first[*i] = t;
          via[*i] = part.via;
        }
      }
    }
    const md::Seen seen = md::read_request(turns.back(), "bob");
    std::vector<std::size_t> heads(sent.size(), 0);
    for (const auto& part : seen.parts)
      if (auto i = head_of(part, sent)) ++heads[*i];
    std::vector<std::string> bodies;
    for (const auto& a : sent) bodies.push_back(a.body);
    const md::Delivery delivery = md::check(seen, bodies);
    for (const auto& stray : delivery.strays) ADD_FAILURE() << stray;
    for (const auto& line : seen.cut_lines) ADD_FAILURE() << "the host cut a monitor line: " << line.substr(0, 200);

    struct Tally {
      std::size_t sent = 0, by_line = 0, by_hook = 0, twice = 0, lost = 0;
    };
    std::vector<std::pair<std::string, Tally>> by_kind;  // in the order first sent
    std::size_t lost = 0, twice = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto kind = std::find_if(by_kind.begin(), by_kind.end(), [&](const auto& k) { return k.first == sent[i].kind; });
      if (kind == by_kind.end()) kind = by_kind.insert(by_kind.end(), {sent[i].kind, Tally{}});
      Tally& tally = kind->second;
      ++tally.sent;
      if (delivery.messages[i].bytes < sent[i].body.size()) {
        ++tally.lost;
        ++lost;
        ADD_FAILURE() << sent[i].name << ": " << delivery.messages[i].bytes << " of its " << sent[i].body.size()
                      << " bytes reached the model";
        continue;
      }
      ++(via[i] == md::Part::Via::Monitor ? tally.by_line : tally.by_hook);
      if (heads[i] > 1) {
        ++tally.twice;
        ++twice;
      }
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      for (std::size_t j = i + 1; j < sent.size() && first[i]; ++j) {
        if (first[j] && *first[j] < *first[i])
          ADD_FAILURE() << sent[j].name << " reached the model at request " << *first[j] << " (" << way(via[j])
                        << "), before " << sent[i].name << " at request " << *first[i] << " (" << way(via[i]) << ")";
      }
    }
    std::cout << fmt::format("{} messages: {} lost, {} came twice\n", sent.size(), lost, twice);
    for (const auto& [kind, t] : by_kind)
      std::cout << fmt::format("  {}: {} sent; first through a line {}, through the hooks {}; twice {}, lost {}\n", kind,
                               t.sent, t.by_line, t.by_hook, t.twice, t.lost);
    auto left = common::spool::peek_all("alice", common::yavery::yavery_dir());
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << left->size() << " rows left in the spool";
  }
};

// One short message at each watch's end, from 50 ms before it to 40 ms after.
TEST_F(MonitorSeam, AMessageSentAsTheWatchEndsReachesTheModel) {
  std::vector<Aimed> sent;
  run_session([&](std::vector<std::string>& faults) {
    sent = fire_at_watches(
        50,
        [](std::size_t n) {
          return std::vector{Shot{false, std::chrono::milliseconds(kEndAims[n % kEndAims.size()]),
                                  {tagged_body(fmt::format("seam{:02d}", n), 50)}}};
        },
        faults);
  });
  expect_each_reached(sent);
}

// At each watch's end, a long message (announced by its line, given by the hooks in pieces) and a
// short one right after it; as the next watch starts, another short one, while the model's tool
// calls after the notice of expiry run the hooks and the new poll takes what waits in the spool.
// Each message reaches the model no earlier than those sent before it.
TEST_F(MonitorSeam, MessagesKeepTheirOrderAroundAnExpiry) {
  static constexpr std::array<int, 10> kStartAims = {2, 5, 10, 15, 20, 30, 45, 60, 80, 120};
  std::vector<Aimed> sent;
  run_session([&](std::vector<std::string>& faults) {
    sent = fire_at_watches(
        60,
        [](std::size_t n) {
          return std::vector{
              Shot{true, std::chrono::milliseconds(kStartAims[(n + n / kStartAims.size()) % kStartAims.size()]),
                   {tagged_body(fmt::format("start{:02d}", n), 120)}},
              Shot{false, std::chrono::milliseconds(kEndAims[n % kEndAims.size()]),
                   {tagged_body(fmt::format("long{:02d}", n), 12000), tagged_body(fmt::format("short{:02d}", n), 120)}}};
        },
        faults);
  });
  expect_each_reached(sent);
}


// A measurement, not a test (run it with --gtest_also_run_disabled_tests): how long after the poll
// prints a line the model's next request carries it, and what order that leaves between the
// lines and the hooks in a stream of one short message each 200 ms. The poll's lines pass through
// a shell loop that stamps each as it hands it to the host. YAV_LATENESS_MESSAGES sets the
// stream's length (150), YAV_LATENESS_THINK_MS how long the model takes over each answer (0).
class MonitorLateness : public MonitorListen {
 protected:
  int think_ms() const override {
    const char* ms = std::getenv("YAV_LATENESS_THINK_MS");
    return ms ? std::stoi(ms) : 0;
  }

  std::string arm_command() const override {
    return fmt::format(
        "$YAV poll alice listen | while IFS= read -r l; do printf '%s\\n' \"$l\"; "
        "printf '%s %s\\n' \"${{EPOCHREALTIME:-$(date +%s.%N)}}\" \"$l\" >> '{}'; done",
        common::utf8::from_path(stamps_file()));
  }

  fs::path stamps_file() const { return scene_.dir.path() / "line-stamps"; }

  static std::string tag(std::size_t i) { return fmt::format("late{:04d}", i); }

  // When each message's line was handed to the host, by the message's index.
  std::vector<std::optional<std::chrono::system_clock::time_point>> stamps(std::size_t count) const {
    std::vector<std::optional<std::chrono::system_clock::time_point>> out(count);
    const std::string text = test_support::read_file(stamps_file()).value_or("");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      const std::size_t point = line.find_first_of(".,"), space = line.find(' ');
      const std::size_t found = line.find(">late");
      if (point == std::string::npos || point == 0 || space == std::string::npos || found == std::string::npos)
        continue;
      const std::size_t i = std::stoul(line.substr(found + 5, 4));
      std::string micros = line.substr(point + 1, std::min<std::size_t>(6, space - point - 1));
      micros.resize(6, '0');
      if (i < count && !out[i])
        out[i] = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(line.substr(0, point))) +
                                                       std::chrono::microseconds(std::stoll(micros)));
    }
    return out;
  }

  static std::string load() {
    std::string text = test_support::read_file("/proc/loadavg").value_or("?");
    return text.substr(0, text.find(' '));
  }
};

TEST_F(MonitorLateness, DISABLED_HowLateTheHostPassesALineOnAndWhatOrderThatLeaves) {
  std::size_t count = 150;
  if (const char* n = std::getenv("YAV_LATENESS_MESSAGES")) count = std::stoul(n);
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < count; ++i) sent.push_back(tagged_body(tag(i), 50));
  const std::string load_before = load();
  std::string load_during;
  run_session([&](std::vector<std::string>& faults) {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next += 200ms);
      auto r = send(sent[i]);
      if (r.status != 0) faults.push_back("send failed: " + r.err);
      if (i == count / 2) load_during = load();
    }
    auto all = [&] {
      if (common::spool::pending_count("alice", common::yavery::yavery_dir()).value_or(1) != 0) return false;
      auto turn = server_->last_turn();
      if (!turn || !turn->answer.contains("text")) return false;
      md::Delivery delivery = md::check(md::read_request(turn->body, "bob"), sent);
      for (std::size_t i = 0; i < sent.size(); ++i)
        if (delivery.messages[i].bytes < sent[i].size()) return false;
      return true;
    };
    if (!until(all, 500ms)) faults.push_back("not every message reached the model");
  });

  const auto turns = server_->timed_turns();
  ASSERT_FALSE(turns.empty());
  std::vector<std::optional<std::size_t>> first(count);
  std::vector<md::Part::Via> via(count);
  for (std::size_t t = 0; t < turns.size(); ++t) {
    for (const auto& part : md::read_request(turns[t].body, "bob").parts) {
      if (part.offset != 0 || part.text.size() < 8) continue;
      const std::size_t found = part.text.find("late");
      if (found != 0) continue;
      const std::size_t i = std::stoul(part.text.substr(4, 4));
      if (i < count && !first[i]) {
        first[i] = t;
        via[i] = part.via;
      }
    }
  }
  const auto stamped = stamps(count);
  std::vector<double> late;  // ms from a line's stamp to the first request that carries it
  std::size_t by_line = 0, by_hook = 0, missing = 0, past_window = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!first[i]) {
      ++missing;
      continue;
    }
    if (via[i] != md::Part::Via::Monitor) {
      ++by_hook;
      continue;
    }
    ++by_line;
    if (!stamped[i]) continue;
    const double ms = std::chrono::duration<double, std::milli>(turns[*first[i]].at - *stamped[i]).count();
    late.push_back(ms);
    if (ms > 1000) ++past_window;
  }
  // Where each message first stands in the whole conversation: within one request a tool call's
  // hooks may come before a line the host had earlier.
  std::vector<std::optional<std::size_t>> place(count);
  const auto whole = md::read_request(turns.back().body, "bob").parts;
  for (std::size_t p = 0; p < whole.size(); ++p) {
    if (whole[p].offset != 0 || whole[p].text.find("late") != 0) continue;
    const std::size_t i = std::stoul(whole[p].text.substr(4, 4));
    if (i < count && !place[i]) place[i] = p;
  }
  // Pairs whose later message reached the model at an earlier request, those that stand before
  // the earlier one in the conversation, and of those the ones where the hooks gave the later
  // message before the line of the earlier one.
  std::size_t pairs = 0, placed = 0, line_after_hooks = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = i + 1; j < count; ++j) {
      if (first[i] && first[j] && *first[j] < *first[i]) ++pairs;
      if (place[i] && place[j] && *place[j] < *place[i]) {
        ++placed;
        if (via[i] == md::Part::Via::Monitor && via[j] == md::Part::Via::Hook) ++line_after_hooks;
      }
    }
  std::sort(late.begin(), late.end());
  auto at = [&](double q) { return late.empty() ? 0.0 : late[std::min(late.size() - 1, std::size_t(q * late.size()))]; };
  std::cout << fmt::format(
      "load {} before, {} midway; {} messages: {} first through a line, {} through the hooks, {} never\n"
      "line to request: median {:.0f} ms, p90 {:.0f} ms, max {:.0f} ms over {} lines; {} past 1000 ms\n"
      "pairs out of order: {} by request, {} in the conversation ({} a line after the hooks gave a later message)\n",
      load_before, load_during, count, by_line, by_hook, missing, at(0.5), at(0.9), late.empty() ? 0.0 : late.back(),
      late.size(), past_window, pairs, placed, line_after_hooks);
  EXPECT_EQ(missing, 0u);
}

}  // namespace
