#include "common/listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "common/fatal.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/socket_stream.hpp"
#include "common/sqlite.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "support/closed_sender.hpp"
#include "support/memory_stream.hpp"
#include "support/other_user.hpp"
#include "support/registry_row.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace sk = platform::socket;
namespace yv = common::yavery;
using common::listener::Clock;
using common::listener::PerchListener;
using test_support::register_as;
using namespace std::chrono_literals;

std::uint32_t our_pid() { return platform::process::current_pid(); }

// Sends one frame the way a sender does and reports whether the acknowledgement came; writing
// may take as long as the acknowledgement may, and at least 5 s. The default wait only bounds a
// hang: a listener that refuses closes the connection at once.
bool send_raw(const sk::Address& to, std::string_view from, std::string_view body,
              std::chrono::milliseconds ack_wait = 60000ms) {
  auto c = sk::connect(to, 2000ms);
  if (!c) return false;
  common::socket_stream::SocketStream out(*c, Clock::now() + std::max<std::chrono::milliseconds>(ack_wait, 5000ms));
  if (!common::protocol::write_frame(out, from, body)) return false;
  char ack = 0;
  auto n = sk::read_some(*c, &ack, 1, Clock::now() + ack_wait);
  return n && *n == 1 && ack == common::listener::kAcknowledgement;
}

// Writes raw bytes and then waits for the listener to close the connection.
void send_bytes(const sk::Address& to, const std::string& bytes) {
  auto c = sk::connect(to, 2000ms);
  ASSERT_TRUE(c.has_value());
  (void)sk::write_all(*c, bytes, Clock::now() + 60000ms);
  char ack;
  (void)sk::read_some(*c, &ack, 1, Clock::now() + 60000ms);
}

std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void make_perch(const std::string& id, std::uint32_t pid) {
  std::filesystem::create_directories(yv::perch_dir(id));
  auto info = common::types::InfoJson::make(id, "listen", pid, "sess-1", common::types::PerchState::Listener, 77,
                                            std::string("/work"));
  ASSERT_TRUE(common::types::write_info(id, info).has_value());
}

PerchListener make_listener(const std::string& id, std::chrono::milliseconds timeout = 500ms) {
  auto l = PerchListener::create(id, timeout);
  EXPECT_TRUE(l.has_value()) << l.error();
  return std::move(*l);
}

// Accepts until a delivery comes or `limit` passes.
std::optional<common::listener::Delivery> accept_within(PerchListener& l, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (auto d = l.accept_blocking_until(end)) return d;
  }
  return std::nullopt;
}

class ListenerTest : public test_support::TempHomeTest {};

TEST_F(ListenerTest, RegistersWhileUpAndWithdrawsWhenGone) {
  make_perch("alpha", our_pid());
  {
    PerchListener l = make_listener("alpha");
    EXPECT_EQ(common::registry::lookup_address("alpha", yv::yavery_dir()), sk::to_string(l.address()));
    EXPECT_EQ(common::registry::lookup_pid("alpha", yv::yavery_dir()), our_pid());
    EXPECT_EQ(l.address().ip, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_FALSE(std::filesystem::exists(yv::ready_file("alpha")));
  }
  EXPECT_FALSE(common::registry::lookup_address("alpha", yv::yavery_dir()).has_value());
  auto info = common::types::read_info("alpha");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, common::types::PidValue::Text("BUSY"));
  EXPECT_EQ(info->parent_pid, 77u);
  EXPECT_EQ(info->cwd, "/work");
  // The record is rewritten whole as compact JSON, pid a string.
  auto text = test_support::read_file(yv::info_file("alpha"));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"pid\":\"BUSY\""), std::string::npos);
}

// A fatal stop unwinds to the dispatcher: the listener on the way withdraws as on a normal end.
TEST_F(ListenerTest, AFatalStopWithdrawsTheRegistration) {
  make_perch("alpha", our_pid());
  try {
    PerchListener l = make_listener("alpha");
    common::fatal("stop");
  } catch (const common::FatalStop&) {
  }
  EXPECT_FALSE(common::registry::lookup_address("alpha", yv::yavery_dir()).has_value());
  auto info = common::types::read_info("alpha");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, common::types::PidValue::Text("BUSY"));
}

TEST_F(ListenerTest, AMovedListenerGoesAwayOnce) {
  make_perch("alpha", our_pid());
  std::optional<PerchListener> kept;
  {
    PerchListener l = make_listener("alpha");
    kept.emplace(std::move(l));
  }
  EXPECT_TRUE(common::registry::lookup_address("alpha", yv::yavery_dir()).has_value());
  kept.reset();
  EXPECT_FALSE(common::registry::lookup_address("alpha", yv::yavery_dir()).has_value());
}

TEST_F(ListenerTest, ReadsOneFrameAndAcknowledgesOnlyWhenTold) {
  PerchListener l = make_listener("alpha");
  auto acked = std::async(std::launch::async, [&] { return send_raw(l.address(), "alice", "hi there"); });
  auto d = accept_within(l, 60000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "__REPLY_TO__:alice\nhi there\n");
  EXPECT_EQ(acked.wait_for(200ms), std::future_status::timeout) << "acknowledged before the owner said so";
  d->acknowledge();
  d->acknowledge();
  EXPECT_TRUE(acked.get());
}

TEST_F(ListenerTest, ADeliveryDroppedUnacknowledgedClosesTheConnection) {
  PerchListener l = make_listener("alpha");
  auto acked = std::async(std::launch::async, [&] { return send_raw(l.address(), "", "lost?"); });
  {
    auto d = accept_within(l, 60000ms);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->text(), "lost?\n");
  }
  EXPECT_FALSE(acked.get());
}

// A sender that closes once its frame is out, without reading the acknowledgement: the frame
// taken stays taken, and acknowledging it afterwards is no error.
TEST_F(ListenerTest, AFrameWhoseSenderClosedIsTaken) {
  PerchListener l = make_listener("alpha");
  auto c = sk::connect(l.address(), 2000ms);
  ASSERT_TRUE(c.has_value());
  common::socket_stream::SocketStream out(*c, Clock::now() + 5000ms);
  ASSERT_TRUE(common::protocol::write_frame(out, "alice", "gone"));
  auto d = accept_within(l, 60000ms);
  c->close();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "__REPLY_TO__:alice\ngone\n");
  d->acknowledge();
}

TEST_F(ListenerTest, QueuedConnectionsFailWhenTheListenerGoesAway) {
  std::future<bool> acked;
  {
    PerchListener l = make_listener("alpha");
    acked = std::async(std::launch::async, [addr = l.address()] { return send_raw(addr, "bob", "queued"); });
    std::this_thread::sleep_for(200ms);  // connected and written, never accepted
  }
  EXPECT_FALSE(acked.get());
}

TEST_F(ListenerTest, TwoQueuedSendersAreTakenOnePerWait) {
  PerchListener l = make_listener("alpha");
  auto first = std::async(std::launch::async, [&] { return send_raw(l.address(), "a", "one"); });
  auto second = std::async(std::launch::async, [&] { return send_raw(l.address(), "b", "two"); });
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto d = accept_within(l, 60000ms);
    ASSERT_TRUE(d.has_value());
    got.push_back(d->text());
    d->acknowledge();
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"__REPLY_TO__:a\none\n", "__REPLY_TO__:b\ntwo\n"}));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

TEST_F(ListenerTest, AStalledPeerDoesNotBlockTheNextFrame) {
  PerchListener l = make_listener("alpha");
  auto silent = sk::connect(l.address(), 2000ms);
  ASSERT_TRUE(silent.has_value());
  std::this_thread::sleep_for(100ms);
  auto acked = std::async(std::launch::async, [&] { return send_raw(l.address(), "c", "after the stall"); });
  // Only the stalled peer's read limit can end this wait within the test's own limit.
  auto first = l.accept_blocking_until(Clock::now() + 10min);
  EXPECT_FALSE(first.has_value());
  auto d = accept_within(l, 60000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "__REPLY_TO__:c\nafter the stall\n");
  d->acknowledge();
  EXPECT_TRUE(acked.get());
}

TEST_F(ListenerTest, FramesThatCannotBeReadYieldNothing) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"length over 16 MiB", length_prefix(16u * 1024 * 1024 + 1) + "x"},
      {"short payload", length_prefix(10) + "abc"},
      {"short length", std::string("\x00\x00", 2)},
      {"invalid UTF-8", length_prefix(2) + "\xC3\x28"},
  };
  PerchListener l = make_listener("alpha");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::thread sender([&] { send_bytes(l.address(), row.bytes); });
    std::this_thread::sleep_for(100ms);
    // The sender keeps its end open; only the read limit ends the wait for the missing bytes.
    EXPECT_FALSE(l.accept_blocking_until(Clock::now() + 10min).has_value());
    sender.join();
  }
}

TEST_F(ListenerTest, AFrameOfExactly16MiBIsRead) {
  PerchListener l = make_listener("alpha");
  // What is tested is the size limit: on a loaded machine 16 MiB can take longer than a frame may.
  l.set_frame_read_limit(60s);
  std::string body(16u * 1024 * 1024 - 1, 'z');  // plus the final line feed
  auto acked = std::async(std::launch::async, [&] { return send_raw(l.address(), "", body, 60s); });
  auto d = accept_within(l, 60000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text().size(), 16u * 1024 * 1024);
  d->acknowledge();
  EXPECT_TRUE(acked.get());
}

TEST_F(ListenerTest, WaitsAreBoundedByDeadlineAndTimeout) {
  struct Row {
    const char* name;
    std::chrono::milliseconds timeout, deadline;
  };
  const Row rows[] = {
      {"deadline first", 600000ms, 100ms},
      {"deadline past", 600000ms, -50ms},
      {"timeout first", 150ms, 600000ms},
  };
  // The other bound is ten minutes: only the near one ends the wait within the test's limit.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PerchListener l = make_listener("w", row.timeout);
    EXPECT_FALSE(l.accept_blocking_until(Clock::now() + row.deadline).has_value());
  }
}

TEST_F(ListenerTest, APastDeadlineStillTakesAPendingConnection) {
  PerchListener l = make_listener("alpha");
  auto acked = std::async(std::launch::async, [&] { return send_raw(l.address(), "", "late"); });
  // Every wait has a past deadline; once the sender's connection is pending, one takes it.
  std::optional<common::listener::Delivery> d;
  test_support::eventually([&] { return (d = l.accept_blocking_until(Clock::now() - 1s)).has_value(); });
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "late\n");
  d->acknowledge();
  EXPECT_TRUE(acked.get());
}

TEST(ListenerWait, ClampsSoNoValueSpins) {
  auto now = Clock::now();
  struct Row {
    const char* name;
    Clock::duration to_deadline;
    std::uint32_t timeout;
    std::int32_t want;
  };
  const Row rows[] = {
      {"deadline nearer", 100ms, 500, 100},
      {"timeout nearer", 60s, 150, 150},
      {"fraction dropped", 100ms + 900us, 500, 100},
      {"deadline past", -50ms, 500, 1},
      {"zero timeout", 60s, 0, 1},
      {"huge timeout", std::chrono::hours(24 * 400), 0xFFFFFFFFu, 2147483647},
      {"huge deadline", std::chrono::hours(24 * 400), 0x80000000u, 2147483647},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(common::listener::wait_ms(now + row.to_deadline, now, row.timeout), row.want);
  }
}

TEST_F(ListenerTest, AcceptTimeoutIsKeptWithinTheWaitRange) {
  EXPECT_EQ(make_listener("a", 0ms).accept_timeout_ms(), 1u);
  EXPECT_EQ(make_listener("b", 150ms).accept_timeout_ms(), 150u);
  // 2^32 ms would cut to 0 in 32 bits.
  EXPECT_EQ(make_listener("c", std::chrono::milliseconds(4294967296LL)).accept_timeout_ms(), 2147483647u);
}

TEST_F(ListenerTest, ANewerPollOfTheSamePerchKeepsItsRowAndRecord) {
  make_perch("alpha", our_pid());
  {
    PerchListener l = make_listener("alpha");
    // A newer poll in another process registers the same perch and rewrites its record.
    register_as("alpha", "127.0.0.1:40000", 4242);
    make_perch("alpha", 4242);
  }
  EXPECT_EQ(common::registry::lookup_address("alpha", yv::yavery_dir()), "127.0.0.1:40000");
  EXPECT_EQ(common::registry::lookup_pid("alpha", yv::yavery_dir()), 4242u);
  auto info = common::types::read_info("alpha");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pid, common::types::PidValue::Number(4242));
}

TEST_F(ListenerTest, AReleasedListenerLeavesRowAndRecordAlone) {
  make_perch("alpha", our_pid());
  auto before = test_support::read_file(yv::info_file("alpha"));
  {
    PerchListener l = make_listener("alpha");
    l.release();
  }
  EXPECT_TRUE(common::registry::lookup_address("alpha", yv::yavery_dir()).has_value());
  EXPECT_EQ(test_support::read_file(yv::info_file("alpha")), before);
}

TEST_F(ListenerTest, GoingAwayWithoutAUsableRecordChangesNoFile) {
  struct Row {
    const char* name;
    std::optional<std::string> record;
  };
  const Row rows[] = {
      {"no record", std::nullopt},
      {"not JSON", "{not valid json"},
      {"not a record", R"({"yav_id":"alpha"})"},
      {"pid already text", R"({"yav_id":"alpha","started":"s","mode":"m","pid":"BUSY","session_id":"x","state":"listener"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(yv::perch_dir("alpha"));
    std::filesystem::create_directories(yv::perch_dir("alpha"));
    if (row.record) test_support::write_file(yv::info_file("alpha"), *row.record);
    { PerchListener l = make_listener("alpha"); }
    EXPECT_FALSE(common::registry::lookup_address("alpha", yv::yavery_dir()).has_value());
    EXPECT_EQ(test_support::read_file(yv::info_file("alpha")), row.record);
    // No temporary file is left behind either.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(yv::perch_dir("alpha"))) ++entries;
    EXPECT_EQ(entries, row.record ? 1u : 0u);
  }
}

TEST_F(ListenerTest, AConnectionFromAnotherUserIsClosedUnread) {
  PerchListener l = make_listener("alpha");
  sk::Address addr = l.address();
  auto first = std::async(std::launch::async, [&] { return accept_within(l, 10000ms); });
  auto rc = test_support::run_as_other_user([&] {
    // 0: refused without an acknowledgement; 1: acknowledged.
    return send_raw(addr, "intruder", "hello") ? 1 : 0;
  });
  // Our own frame afterwards ends the owner's wait; it must be the first one delivered.
  auto ours = std::async(std::launch::async, [&] { return send_raw(addr, "", "ours"); });
  auto d = first.get();
  ASSERT_TRUE(d.has_value());
  d->acknowledge();
  EXPECT_TRUE(ours.get());
  if (!rc) GTEST_SKIP() << "cannot run a sender as another user here (needs root on Linux)";
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(d->text(), "ours\n");
}

// A sender that writes its frame and closes at once, met by the listener while its close still
// goes on (held back behind unsent bytes, so however late the listener looks): ours is taken,
// root or not, and another user's is refused with a trace line.
TEST_F(ListenerTest, ASenderThatClosesAtOnceIsJudgedByItsOwner) {
  PerchListener l = make_listener("alpha");
  sk::Address addr = l.address();
  // Larger than what the listener's side takes before it reads.
  const std::string body(384 * 1024, 'x');
  std::string frame;
  {
    test_support::MemoryStream out;
    ASSERT_TRUE(common::protocol::write_frame(out, "alice", body));
    frame = out.out;
  }
  if (auto why = test_support::write_and_close_held(addr, frame)) GTEST_SKIP() << *why;
  if (!sk::closed_peers_name_owner()) GTEST_SKIP() << "this kernel names no owner for a closed socket";
  auto d = accept_within(l, 60000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->text(), "__REPLY_TO__:alice\n" + body + "\n");
  d->acknowledge();

  test_support::ScopedEnv env;
  env.set("KDT_TRACE", "1");
  auto rc = test_support::run_as_other_user([&] {
    test_support::MemoryStream out;
    if (!common::protocol::write_frame(out, "intruder", body)) return 3;
    return test_support::write_and_close_held(addr, out.out) ? 4 : 0;
  });
  if (!rc) GTEST_SKIP() << "cannot run a sender as another user here (needs root on Linux)";
  ASSERT_EQ(*rc, 0);
  testing::internal::CaptureStderr();
  auto ours = std::async(std::launch::async, [&] { return send_raw(addr, "", "ours"); });
  d = accept_within(l, 60000ms);
  const std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d.has_value());
  d->acknowledge();
  EXPECT_TRUE(ours.get());
  EXPECT_EQ(d->text(), "ours\n");
  EXPECT_NE(trace.find("[yav] perch alpha: refused a connection not confirmed as ours (another user)"),
            std::string::npos)
      << trace;
}

TEST_F(ListenerTest, AForgedFrameWhoseSenderClosesAtOnceIsRefused) {
  PerchListener l = make_listener("alpha");
  sk::Address addr = l.address();
  // A peer that writes and closes at once leaves no owner to look up; it must still be refused.
  constexpr int kForged = 40;
  auto rc = test_support::run_as_other_user([&] {
    for (int i = 0; i < kForged; ++i) {
      auto c = sk::connect(addr, 2000ms);
      if (!c) return 3;
      common::socket_stream::SocketStream out(*c, Clock::now() + 2000ms);
      if (!common::protocol::write_frame(out, "intruder", "forged")) return 4;
    }
    return 0;
  });
  if (!rc) GTEST_SKIP() << "cannot run a sender as another user here (needs root on Linux)";
  ASSERT_EQ(*rc, 0);
  auto ours = std::async(std::launch::async, [&] { return send_raw(addr, "", "ours"); });
  auto d = accept_within(l, 20000ms);
  for (int i = 0; d && d->text() != "ours\n" && i <= kForged; ++i) {
    ADD_FAILURE() << "a forged frame was delivered: " << d->text();
    d = accept_within(l, 20000ms);
  }
  ASSERT_TRUE(d.has_value());
  d->acknowledge();
  EXPECT_TRUE(ours.get());
}

}  // namespace
