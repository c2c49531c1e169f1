#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "support/other_user.hpp"
#include "support/run_yav.hpp"
#include "support/wait.hpp"

namespace {

namespace sk = platform::socket;
using namespace std::chrono_literals;

sk::Clock::time_point in(std::chrono::milliseconds ms) { return sk::Clock::now() + ms; }

// A listener, a client connected to it and the accepted end.
struct Pair {
  sk::Socket listener, client, server;
};

Pair connected_pair() {
  Pair p;
  auto l = sk::listen_loopback();
  EXPECT_TRUE(l.has_value()) << l.error();
  p.listener = std::move(*l);
  auto addr = sk::local_address(p.listener);
  EXPECT_TRUE(addr.has_value());
  auto c = sk::connect(*addr, 2000ms);
  EXPECT_TRUE(c.has_value()) << c.error();
  p.client = std::move(*c);
  EXPECT_TRUE(sk::wait_readable(p.listener, 2000));
  auto s = sk::accept(p.listener);
  EXPECT_TRUE(s.has_value()) << s.error();
  p.server = std::move(*s);
  return p;
}

std::string read_exactly(sk::Socket& s, std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = sk::read_some(s, buf, std::min(sizeof buf, n - out.size()), in(5000ms));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(SocketAddress, ParsesOnlyNumericIpv4WithPort) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"loopback", "127.0.0.1:50123", true},
      {"port zero", "127.0.0.1:0", true},
      {"port max", "10.0.0.255:65535", true},
      {"port too large", "127.0.0.1:65536", false},
      {"no port", "127.0.0.1", false},
      {"empty port", "127.0.0.1:", false},
      {"host name", "localhost:80", false},
      {"three octets", "127.0.1:80", false},
      {"five octets", "1.2.3.4.5:80", false},
      {"octet too large", "256.0.0.1:80", false},
      {"leading zero", "127.0.0.01:80", false},
      {"signed port", "127.0.0.1:+80", false},
      {"ipv6", "[::1]:80", false},
      {"garbage", "not an address", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = sk::parse_address(row.text);
    ASSERT_EQ(parsed.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(sk::to_string(*parsed), row.text);
    }
  }
  EXPECT_EQ(sk::to_string(sk::loopback_v4(50123)), "127.0.0.1:50123");
}

TEST(Socket, ListenerBindsLoopbackOnAnEphemeralPort) {
  auto l = sk::listen_loopback();
  ASSERT_TRUE(l.has_value()) << l.error();
  auto addr = sk::local_address(*l);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ((std::array<std::uint8_t, 4>{127, 0, 0, 1}), addr->ip);
  EXPECT_NE(addr->port, 0);
}

TEST(Socket, WaitTimesOutWithoutAConnectionAndReportsAPendingOne) {
  auto l = sk::listen_loopback();
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(sk::wait_readable(*l, 50));
  EXPECT_FALSE(sk::wait_readable(*l, -5));
  auto c = sk::connect(*sk::local_address(*l), 2000ms);
  ASSERT_TRUE(c.has_value());
  // A pending connection is seen even by a wait of zero.
  EXPECT_TRUE(test_support::eventually([&] { return sk::wait_readable(*l, 0); }));
}

TEST(Socket, AcceptWithNothingPendingFailsInsteadOfBlocking) {
  auto l = sk::listen_loopback();
  ASSERT_TRUE(l.has_value());
  EXPECT_FALSE(sk::accept(*l).has_value());
}

TEST(Socket, BytesTravelBothWaysAndCloseReadsAsEnd) {
  Pair p = connected_pair();
  std::string big(3 * 1024 * 1024, 'x');
  std::thread writer([&] { EXPECT_TRUE(sk::write_all(p.client, big, in(10000ms)).has_value()); });
  EXPECT_EQ(read_exactly(p.server, big.size()), big);
  writer.join();
  ASSERT_TRUE(sk::write_all(p.server, "\x06", in(1000ms)).has_value());
  EXPECT_EQ(read_exactly(p.client, 1), "\x06");
  auto peer = sk::peer_address(p.server);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, *sk::local_address(p.client));
  p.client.close();
  char c;
  auto end = sk::read_some(p.server, &c, 1, in(2000ms));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

TEST(Socket, ReadOfASilentPeerEndsAtTheDeadline) {
  Pair p = connected_pair();
  char c;
  auto got = sk::read_some(p.server, &c, 1, in(100ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "timed out");
}

TEST(Socket, WritingToAClosedPeerFailsWithoutKillingUs) {
  Pair p = connected_pair();
  p.server.close();
  std::string chunk(64 * 1024, 'y');
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !sk::write_all(p.client, chunk, in(1000ms)).has_value();
  EXPECT_TRUE(failed);
}

// Nobody listens at 127.0.0.2 on the port our listener holds at 127.0.0.1: no other test can
// take that port meanwhile, as it could once our listener closed.
TEST(Socket, ConnectToAClosedPortFails) {
  auto l = sk::listen_loopback();
  ASSERT_TRUE(l.has_value());
  sk::Address addr = *sk::local_address(*l);
  addr.ip = {127, 0, 0, 2};
  EXPECT_FALSE(sk::connect(addr, 2000ms).has_value());
}

TEST(Socket, AChildStartedMeanwhileDoesNotKeepTheListenerOpen) {
  sk::Address addr;
  std::optional<platform::process::Child> child;
  {
    auto l = sk::listen_loopback();
    ASSERT_TRUE(l.has_value());
    addr = *sk::local_address(*l);
    auto c = sk::connect(addr, 2000ms);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(sk::wait_readable(*l, 2000));
    auto accepted = sk::accept(*l);
    ASSERT_TRUE(accepted.has_value());
    auto started = platform::process::start_captured(test_support::sibling_executable("child_probe"), {"sleep", "3000"});
    ASSERT_TRUE(started.has_value()) << started.error();
    child.emplace(std::move(*started));
  }
  // Had the child inherited the listener, the port would still take connections.
  EXPECT_FALSE(sk::connect(addr, 2000ms).has_value());
  child->terminate();
  (void)child->wait();
}

TEST(Socket, MovedSocketKeepsOneOwner) {
  auto l = sk::listen_loopback();
  ASSERT_TRUE(l.has_value());
  sk::Socket a = std::move(*l);
  sk::Socket b;
  b = std::move(a);
  EXPECT_FALSE(a.valid());
  ASSERT_TRUE(b.valid());
  EXPECT_TRUE(sk::local_address(b).has_value());
  b.close();
  EXPECT_FALSE(b.valid());
}

TEST(SocketPeer, OurOwnOpenConnectionIsConfirmedAsOurs) {
  Pair p = connected_pair();
  auto check = sk::check_peer_user(p.server);
  // Wine names no owning process for any connection; the reason must then be given.
  if (check.user == sk::PeerUser::Unverifiable) {
    EXPECT_FALSE(check.detail.empty());
    return;
  }
  EXPECT_EQ(check.user, sk::PeerUser::Same) << check.detail;
}

// Once a closed peer's close is through, what the kernel keeps of it names nobody (uid 0 for
// every user's): it must not pass for root's own, nor for anyone's.
TEST(SocketPeer, APeerWhoseCloseIsThroughNamesNoOwner) {
  Pair p = connected_pair();
  if (sk::check_peer_user(p.server).user == sk::PeerUser::Unverifiable)
    GTEST_SKIP() << "this system names no owner for any connection";
  p.client.close();
  // Reading the end acknowledges the close.
  char c;
  auto end = sk::read_some(p.server, &c, 1, in(10000ms));
  ASSERT_TRUE(end.has_value()) << end.error();
  ASSERT_EQ(*end, 0u);
  // The kernel keeps the remnant for 60 s, then forgets the peer altogether; the bound stays
  // below that, so that a remnant taken for ours is not hidden by its going.
  sk::PeerCheck seen;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        seen = sk::check_peer_user(p.server);
        return seen.user != sk::PeerUser::Same;
      },
      30s));
  EXPECT_EQ(seen.user, sk::PeerUser::Unknown) << seen.detail;
}

TEST(SocketPeer, AConnectionFromAnotherUserIsSeenAsOther) {
  auto l = sk::listen_loopback();
  ASSERT_TRUE(l.has_value());
  sk::Address addr = *sk::local_address(*l);
  // The child connects as "nobody" and keeps its end open until we have looked.
  std::optional<sk::PeerCheck> seen;
  std::thread acceptor([&] {
    if (!sk::wait_readable(*l, 10000)) return;
    auto s = sk::accept(*l);
    if (!s) return;
    seen = sk::check_peer_user(*s);
    (void)sk::write_all(*s, "k", in(1000ms));
  });
  auto rc = test_support::run_as_other_user([&] {
    auto c = sk::connect(addr, 2000ms);
    if (!c) return 3;
    char k;
    auto got = sk::read_some(*c, &k, 1, in(10000ms));
    return got && *got == 1 ? 0 : 4;
  });
  if (!rc) {
    // Unblock the acceptor before skipping.
    auto c = sk::connect(addr, 2000ms);
    acceptor.join();
    GTEST_SKIP() << "cannot run a connection as another user here (needs root on Linux)";
  }
  acceptor.join();
  EXPECT_EQ(*rc, 0);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->user, sk::PeerUser::Other) << seen->detail;
}

}  // namespace
