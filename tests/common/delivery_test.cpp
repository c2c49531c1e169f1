/*
 * Checks the two ways a message can go: straight over a loopback connection to a listening perch,
 * or into the perch's spool when nobody acknowledges it. Tests of the direct way run the sender in
 * a std::async task, because the test thread has to accept and acknowledge meanwhile. They wait
 * for that task before they look at the spool, since only then has the sender settled where the
 * message goes. The later tests cover stale registrations, targets that cannot name a directory,
 * and a store that fails.
 */
#include "common/delivery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "support/registry_row.hpp"
#include "support/temp_home.hpp"
#include "support/patient_delivery.hpp"
#include "support/wait.hpp"

namespace {

namespace sk = platform::socket;
namespace yv = common::yavery;
using common::delivery::deliver_body;
using common::delivery::deliver_body_anonymous;
using common::listener::Clock;
using common::listener::PerchListener;
using test_support::deliver_patiently;
using test_support::register_as;
using namespace std::chrono_literals;

// An address where nothing listens any more.
std::string closed_address() {
  // The listener is closed when this function returns, so the address is well formed and was in
  // use a moment ago, but a connection to it finds nobody.
  auto l = sk::listen_loopback();
  EXPECT_TRUE(l.has_value());
  return sk::to_string(*sk::local_address(*l));
}

struct Spooled {
  std::string from, body;
  bool operator==(const Spooled&) const = default;
};

std::vector<Spooled> spooled(const std::string& id) {
  // A perch that never had a message spooled has no database; that counts as no messages and not
  // as an error.
  if (!std::filesystem::exists(yv::perch_dir(id) / "spool.db")) return {};
  auto rows = common::spool::peek_all(id, yv::yavery_dir());
  EXPECT_TRUE(rows.has_value());
  std::vector<Spooled> out;
  for (const auto& r : *rows) out.push_back({r.from_id, r.body});
  return out;
}

bool has_marker(const std::string& id) { return std::filesystem::exists(yv::perch_dir(id) / ".has-messages"); }

PerchListener make_listener(const std::string& id) {
  auto l = PerchListener::create(id, 200ms);
  EXPECT_TRUE(l.has_value()) << l.error();
  return std::move(*l);
}

std::optional<common::listener::Delivery> accept_within(PerchListener& l, std::chrono::milliseconds limit) {
  // The end is fixed once, before the loop. An accept that comes back empty is tried again with
  // the same end, so retries do not stretch the wait beyond the limit.
  auto end = Clock::now() + limit;
  while (Clock::now() < end)
    if (auto d = l.accept_blocking_until(end)) return d;
  return std::nullopt;
}

class DeliveryTest : public test_support::TempHomeTest {};

TEST_F(DeliveryTest, WithoutARegistrationTheMessageIsSpooledWithItsMarker) {
  deliver_body("bob", "alice", "hello");
  deliver_body_anonymous("bob", "anon");
  // The anonymous message is stored with an empty sender. Comparing whole vectors also checks that
  // the messages come out in the order they were delivered.
  EXPECT_EQ(spooled("bob"), (std::vector<Spooled>{{"alice", "hello"}, {"", "anon"}}));
  EXPECT_TRUE(has_marker("bob"));
}

TEST_F(DeliveryTest, AnAcknowledgedFrameIsDeliveredAndNothingIsSpooled) {
  PerchListener l = make_listener("bob");
  auto sent = std::async(std::launch::async, [] { deliver_patiently("bob", "alice", "direct"); });
  auto d = accept_within(l, test_support::kHangBound);
  ASSERT_TRUE(d.has_value());
  // A named sender travels as a first line in front of the body, and the frame ends in a line
  // feed. The anonymous message further down has no such line: "quiet" arrives as "quiet\n".
  EXPECT_EQ(d->text(), "__REPLY_TO__:alice\ndirect\n");
  d->acknowledge();
  // Wait for the sender before looking at the spool: checked earlier, the spool could be empty
  // just because the sender had not yet decided.
  sent.get();
  EXPECT_TRUE(spooled("bob").empty());
  EXPECT_FALSE(has_marker("bob"));

  auto anon = std::async(std::launch::async, [] { deliver_patiently("bob", "", "quiet"); });
  d = accept_within(l, test_support::kHangBound);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "quiet\n");
  d->acknowledge();
  anon.get();
  EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(DeliveryTest, AFrameNeverAcknowledgedIsSpooled) {
  // The poll read the frame but ended (or died) before printing it. Both ends wait as long as a
  // hang allows: the look for the peer's owner in the TCP table, on each side, took 25 s under
  // wine on a loaded machine, longer than the sender's own wait; a sender that has given up and
  // closed by then may leave a connection that is refused unread.
  {
    PerchListener l = make_listener("bob");
    l.set_frame_read_limit(test_support::kHangBound);
    auto sent = std::async(std::launch::async, [] { deliver_patiently("bob", "alice", "read, not printed"); });
    auto d = accept_within(l, test_support::kHangBound);
    ASSERT_TRUE(d.has_value());
    // Dropping the delivery without acknowledge() is what the sender must take as not delivered,
    // although the whole frame was read.
    d.reset();
    sent.get();
  }
  // The poll went away, as a killed one does (its row stays), with the connection still queued.
  {
    std::optional<PerchListener> l = make_listener("bob");
    auto sent = std::async(std::launch::async, [] { deliver_body("bob", "alice", "queued"); });
    // Gives the sender time to connect. Nobody accepts, so the connection waits in the listener's
    // queue when the listener is closed.
    std::this_thread::sleep_for(300ms);
    // release() comes before the destruction because this part needs the registration to outlive
    // the listener, as it does after a kill.
    l->release();
    l.reset();
    sent.get();
  }
  // The row left behind now points at a port where nobody listens, so this message takes the third
  // way into the spool: a connection that cannot be made.
  deliver_body("bob", "alice", "after the kill");
  EXPECT_EQ(spooled("bob"), (std::vector<Spooled>{{"alice", "read, not printed"}, {"alice", "queued"},
                                                  {"alice", "after the kill"}}));
}

TEST_F(DeliveryTest, AStalledPeerDoesNotMakeTheNextSenderSpool) {
  PerchListener l = make_listener("bob");
  // This peer connects and sends nothing. The pause after it puts it ahead of the real sender in
  // the queue, so the listener has to get past it to reach carol's message.
  auto silent = sk::connect(l.address(), 2000ms);
  ASSERT_TRUE(silent.has_value());
  std::this_thread::sleep_for(100ms);
  auto sent = std::async(std::launch::async, [] { deliver_patiently("bob", "carol", "behind a stall"); });
  auto d = accept_within(l, test_support::kHangBound);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "__REPLY_TO__:carol\nbehind a stall\n");
  d->acknowledge();
  sent.get();
  EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(DeliveryTest, AFailedConnectionRemovesOnlyADeadRegistration) {
  struct Row {
    const char* name;
    std::string address;
    std::int64_t pid;
    bool row_kept;
  };
  // The row goes only when the address could be tried and its process is dead. With the same dead
  // process id, "not-an-address" and "localhost:1" keep their rows, and so does a refused
  // connection whose process still lives. The message is spooled in all four cases.
  const Row rows[] = {
      {"dead process", closed_address(), 4294967295LL, false},
      {"living process", closed_address(), platform::process::current_pid(), true},
      {"address does not parse", "not-an-address", 4294967295LL, true},
      {"host name", "localhost:1", 4294967295LL, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each case with an empty spool; otherwise the second case would find two messages
    // where one is expected.
    std::filesystem::remove_all(yv::perch_dir("bob"));
    register_as("bob", row.address, row.pid);
    deliver_body("bob", "alice", row.name);
    EXPECT_EQ(common::registry::lookup_address("bob", yv::yavery_dir()).has_value(), row.row_kept);
    EXPECT_EQ(spooled("bob"), (std::vector<Spooled>{{"alice", row.name}}));
    EXPECT_TRUE(has_marker("bob"));
  }
}

TEST_F(DeliveryTest, ATargetThatIsNoPathComponentIsDropped) {
  // Backslash and colon are refused on every platform, not just where they separate paths. The
  // last target needs its length of 4, or the string would end at the NUL and become the harmless
  // name "nu".
  const std::string targets[] = {"", ".", "..", "a/b", "a\\b", "c:d", std::string("nu\0l", 4)};
  // Counts everything below the home directory before and after, so a directory or spool created
  // anywhere in it would show, not just one at an expected path.
  auto before = std::distance(std::filesystem::recursive_directory_iterator(home()), {});
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    deliver_body(target, "alice", "nowhere");
  }
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(home()), {}), before);
}

TEST_F(DeliveryTest, AnImpostorOnAStaleRowsPortReceivesNothingAndTheMessageIsSpooled) {
  struct Row {
    const char* name;
    std::int64_t pid;
  };
  // Whoever took the port since, it is not the registered process.
  const Row rows[] = {{"registered process dead", 4294967295LL}, {"registered process alive elsewhere", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(yv::perch_dir("bob"));
    auto impostor = sk::listen_loopback();
    ASSERT_TRUE(impostor.has_value());
    register_as("bob", sk::to_string(*sk::local_address(*impostor)), row.pid);
    auto sent = std::async(std::launch::async, [] { deliver_body("bob", "alice", "secret"); });
    std::string received;
    // The sender may settle the matter without a connection that can be seen here, so a timeout is
    // no failure. If one does arrive, it is read until it closes, fails or stays quiet for 3
    // seconds.
    if (sk::wait_readable(*impostor, 5000)) {
      auto c = sk::accept(*impostor);
      ASSERT_TRUE(c.has_value());
      char buf[64];
      for (;;) {
        auto n = sk::read_some(*c, buf, sizeof buf, Clock::now() + 3000ms);
        if (!n || *n == 0) break;
        received.append(buf, *n);
      }
    }
    sent.get();
    EXPECT_EQ(received, "");
    // The row goes even when its process is alive, unlike after a refused connection: here
    // something did answer, and it was not the registered process, so the address is known to be
    // stale.
    EXPECT_FALSE(common::registry::lookup_address("bob", yv::yavery_dir()).has_value());
    EXPECT_EQ(spooled("bob"), (std::vector<Spooled>{{"alice", "secret"}}));
  }
}

TEST_F(DeliveryTest, AStoreThatFailsIsReportedNotSwallowed) {
  // The perch directory cannot be created: a file stands where the yavery directory's child goes.
  std::filesystem::create_directories(yv::yavery_dir());
  { std::ofstream(yv::yavery_dir() / "bob", std::ios::binary) << "x"; }
  // deliver_message gives its outcome back, so a message that could be neither sent nor stored
  // shows up as an error for the caller.
  auto r = common::delivery::deliver_message("bob", "alice", "lost?");
  EXPECT_FALSE(r.has_value());
}

}  // namespace
