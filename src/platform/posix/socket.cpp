#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace platform::socket {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }
std::string last_error() { return os_error(errno); }

int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

sockaddr_in to_sockaddr(const Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  return sa;
}

Address from_sockaddr(const sockaddr_in& sa) {
  Address a;
  std::memcpy(a.ip.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

// Polls one descriptor for `events` until `deadline`; EINTR restarts with the time left.
// 1 ready, 0 timed out, -1 error (errno set).
int poll_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::expected<Address, std::string> name_of(const Socket& s, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int rc = peer ? ::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&sa), &len)
                : ::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0) return std::unexpected(last_error());
  if (sa.sin_family != AF_INET) return std::unexpected(std::string("not an IPv4 socket"));
  return from_sockaddr(sa);
}

// One line of /proc/net/tcp{,6}: "sl local rem st tx:rx tr:when retr uid timeout inode ...".
struct TcpEntry {
  std::string local, remote;
  unsigned long uid = 0;
  unsigned long inode = 0;
  unsigned state = 0;  // 0A: listening
  // A socket proper, not the remnant the kernel keeps of a finished close (TIME_WAIT and its
  // FIN_WAIT2 form), which names no owner at all.
  bool full = true;
};

std::optional<TcpEntry> parse_tcp_line(const std::string& line) {
  char local[64], remote[64];
  unsigned st = 0, timer = 0;
  unsigned long uid = 0, inode = 0;
  // sl: local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %x:%*s %*s %lu %*s %lu", local, remote, &st, &timer, &uid,
                  &inode) != 6)
    return std::nullopt;
  // The remnant's row alone shows timer 3.
  return TcpEntry{local, remote, uid, inode, st, timer != 3};
}

// The first row of `table` (/proc/net/tcp or tcp6) that parses and that `wanted` accepts.
template <class Wanted>
std::optional<TcpEntry> find_tcp_entry(const char* table, Wanted wanted) {
  std::ifstream in(table, std::ios::binary);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line))
    if (auto e = parse_tcp_line(line); e && wanted(*e)) return e;
  return std::nullopt;
}

// The kernel prints each 32-bit word of the address as the number it holds in host order.
std::string proc_addr_v4(const Address& a) {
  std::uint32_t word;
  std::memcpy(&word, a.ip.data(), 4);
  return fmt::format("{:08X}:{:04X}", word, a.port);
}

std::string proc_addr_v6_mapped(const Address& a) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], a.ip.data(), 4);
  std::uint32_t w[4];
  std::memcpy(w, &mapped, 16);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], a.port);
}

// The entry of the socket whose local end is `peer` and remote end is `self`.
std::optional<TcpEntry> find_peer_entry(const char* table, const std::string& peer, const std::string& self) {
  return find_tcp_entry(table, [&](const TcpEntry& e) { return e.local == peer && e.remote == self; });
}

// One sock_diag question about TCP over IPv4: the first socket the kernel names for `query`, in
// `state` when one is given. nullopt when the kernel does not answer.
std::optional<TcpEntry> ask_kernel(const inet_diag_req_v2& query, std::optional<int> state) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body = query;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<TcpEntry> found;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char reply[8192];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(fd, reply, sizeof reply, 0) : -1;
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(reply);
      if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (!state || msg->idiag_state == *state) {
          // A socket proper always carries its shutdown state; the remnant of a finished close
          // comes bare.
          bool full = false;
          int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
          const auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(msg) +
                                                          NLMSG_ALIGN(sizeof(inet_diag_msg)));
          for (; RTA_OK(a, left); a = RTA_NEXT(a, left))
            if (a->rta_type == INET_DIAG_SHUTDOWN) full = true;
          found = TcpEntry{{}, {}, msg->idiag_uid, msg->idiag_inode, msg->idiag_state, full};
        }
      }
    }
  }
  ::close(fd);
  return found;
}

// The peer's entry asked of the kernel for that one socket (sock_diag), instead of reading the
// whole table: /proc/net/tcp costs time in proportion to every connection on the machine, and
// each delivery leaves one behind in TIME_WAIT. nullopt when the kernel does not answer.
std::optional<TcpEntry> ask_kernel_for_peer(const Address& peer, const Address& self) {
  inet_diag_req_v2 query{};
  query.idiag_states = ~0u;
  query.id.idiag_sport = htons(peer.port);
  query.id.idiag_dport = htons(self.port);
  std::memcpy(&query.id.idiag_src[0], peer.ip.data(), 4);
  std::memcpy(&query.id.idiag_dst[0], self.ip.data(), 4);
  return ask_kernel(query, std::nullopt);
}

// The listening socket that takes connections to `address`, asked of the kernel the way an
// incoming connection finds it. nullopt when the kernel does not answer.
std::optional<TcpEntry> ask_kernel_for_listener(const Address& address) {
  constexpr int kTcpListen = 10;
  inet_diag_req_v2 query{};
  query.idiag_states = 1u << kTcpListen;
  query.id.idiag_sport = htons(address.port);
  std::memcpy(&query.id.idiag_src[0], address.ip.data(), 4);
  return ask_kernel(query, kTcpListen);
}

// A listening entry (state 0A) of /proc/net/tcp{,6} on `local`, or on the any-address `any`.
std::optional<TcpEntry> find_listener_entry(const char* table, const std::string& local, const std::string& any) {
  std::optional<TcpEntry> wildcard;
  auto exact = find_tcp_entry(table, [&](const TcpEntry& e) {
    if (e.state != 0x0A) return false;
    // A listener on the exact address takes the connection before one on the any-address.
    if (e.local == local) return true;
    if (e.local == any && !wildcard) wildcard = e;
    return false;
  });
  return exact ? exact : wildcard;
}

// The uid a connection of ours names once its process has closed it, while its close is held
// back: its receiver reads nothing and keeps a window too small for what was written, so the
// close waits behind unsent bytes. As root the socket is first given to another uid, which alone
// tells a kept owner from the uid 0 that older kernels show for every closed socket. nullopt when
// the probe cannot be made or the kernel does not answer.
std::optional<bool> closed_socket_keeps_owner() {
  const uid_t expected = ::geteuid() == 0 ? 65534 : ::geteuid();
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return std::nullopt;
  Socket listener(static_cast<std::uintptr_t>(lfd));
  int tiny = 1;  // raised to the kernel's least
  (void)::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  sockaddr_in sa = to_sockaddr(loopback_v4(0));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0) return std::nullopt;
  auto server_address = local_address(listener);
  if (!server_address) return std::nullopt;
  auto client = connect(*server_address, std::chrono::milliseconds(1000));
  if (!client) return std::nullopt;
  auto client_address = local_address(*client);
  if (!client_address) return std::nullopt;
  // Until the buffers are full: what is left unsent holds the close back.
  char chunk[4096] = {};
  bool filled = false;
  for (int i = 0; i < 1024 && !filled; ++i) {
    ssize_t n = ::send(fd_of(*client), chunk, sizeof chunk, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
      filled = true;
    }
  }
  if (!filled) return std::nullopt;
  if (expected != ::geteuid() && ::fchown(fd_of(*client), expected, static_cast<gid_t>(-1)) != 0) return std::nullopt;
  client->close();
  auto entry = ask_kernel_for_peer(*client_address, *server_address);
  if (!entry || !entry->full || entry->inode != 0) return std::nullopt;
  return entry->uid == expected;
}

bool process_holds_socket(std::uint32_t pid, unsigned long inode) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  const std::string wanted = fmt::format("socket:[{}]", inode);
  DIR* d = ::opendir(dir.c_str());
  // Another user's descriptors cannot be listed: not ours.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

void Socket::close() noexcept {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

std::expected<Socket, std::string> listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  Socket s(static_cast<std::uintptr_t>(fd));
  sockaddr_in sa = to_sockaddr(loopback_v4(0));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(last_error());
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<Address, std::string> local_address(const Socket& socket) { return name_of(socket, false); }
std::expected<Address, std::string> peer_address(const Socket& socket) { return name_of(socket, true); }

bool wait_readable(const Socket& socket, std::int32_t timeout_ms) {
  pollfd p{fd_of(socket), POLLIN, 0};
  // A signal ends the wait early: the caller's loop sees a request to end at once.
  int n = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return n > 0 && (p.revents & POLLIN);
}

std::expected<Socket, std::string> accept(const Socket& listener) {
  for (;;) {
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Socket(static_cast<std::uintptr_t>(fd));
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<Socket, std::string> connect(const Address& address, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  Socket s(static_cast<std::uintptr_t>(fd));
  sockaddr_in sa = to_sockaddr(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
  int ready = poll_until(fd, POLLOUT, deadline);
  if (ready < 0) return std::unexpected(last_error());
  if (ready == 0) return std::unexpected(std::string("connection timed out"));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_error());
  if (err != 0) return std::unexpected(os_error(err));
  return s;
}

std::expected<std::size_t, std::string> read_some(Socket& socket, char* data, std::size_t size,
                                                  Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_of(socket), data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    int ready = poll_until(fd_of(socket), POLLIN, deadline);
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(std::string("timed out"));
  }
}

std::expected<void, std::string> write_all(Socket& socket, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    int ready = poll_until(fd_of(socket), POLLOUT, deadline);
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(std::string("timed out"));
  }
  return {};
}

bool closed_peers_name_owner() {
  // Asked once per process; a probe that cannot be made counts as no.
  static const bool names = closed_socket_keeps_owner().value_or(false);
  return names;
}

PeerCheck check_peer_user(const Socket& connection) {
  auto self = local_address(connection);
  auto peer = peer_address(connection);
  if (!self || !peer) return {PeerUser::Unknown, "cannot read the connection's addresses"};
  auto entry = ask_kernel_for_peer(*peer, *self);
  if (!entry) entry = find_peer_entry("/proc/net/tcp", proc_addr_v4(*peer), proc_addr_v4(*self));
  if (!entry) entry = find_peer_entry("/proc/net/tcp6", proc_addr_v6_mapped(*peer), proc_addr_v6_mapped(*self));
  if (!entry) return {PeerUser::Unknown, "peer socket not found in /proc/net/tcp"};
  const unsigned long me = ::geteuid();
  // An open socket: the owner of its file.
  if (entry->inode != 0) return {entry->uid == me ? PeerUser::Same : PeerUser::Other, {}};
  // Closed by its process. Once its close is through, the kernel keeps a remnant that names
  // nobody (uid 0, whoever owned it).
  if (!entry->full) return {PeerUser::Unknown, "peer socket already closed and its owner forgotten"};
  // Still closing: a kernel that keeps the owner shows it, an older one uid 0 for every socket, so
  // uid 0 is root's only on a kernel known to keep owners. Root and any other user then take or
  // refuse a closed sender alike.
  if (entry->uid != 0) return {entry->uid == me ? PeerUser::Same : PeerUser::Other, {}};
  if (!closed_peers_name_owner())
    return {PeerUser::Unknown, "peer socket already closed, and this kernel names no owner for it"};
  return {me == 0 ? PeerUser::Same : PeerUser::Other, {}};
}

bool listener_held_by(const Address& address, std::uint32_t pid, std::string_view /*program*/) {
  auto entry = ask_kernel_for_listener(address);
  if (!entry) {
    Address any{};
    any.port = address.port;
    entry = find_listener_entry("/proc/net/tcp", proc_addr_v4(address), proc_addr_v4(any));
    if (!entry)
      entry = find_listener_entry("/proc/net/tcp6", proc_addr_v6_mapped(address),
                                  fmt::format("{:032X}:{:04X}", 0, address.port));
  }
  if (!entry || entry->inode == 0) return false;
  if (entry->uid != ::geteuid()) return false;
  return process_holds_socket(pid, entry->inode);
}

}  // namespace platform::socket
