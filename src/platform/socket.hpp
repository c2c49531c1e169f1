#pragma once
// Loopback TCP: a listener on an ephemeral 127.0.0.1 port, timed waits, connections with time
// limits, and the owner check of a connected peer. Every socket is close-on-exec (not inheritable
// on Windows), so no child process can hold a listener open; sends never raise SIGPIPE.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::socket {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up, within 0 .. INT32_MAX (a poll timeout).
int remaining_ms(Clock::time_point deadline);

// An IPv4 address and a port.
struct Address {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

// The address 127.0.0.1 with `port`.
Address loopback_v4(std::uint16_t port);
// Standard text form: "127.0.0.1:50123".
std::string to_string(const Address& address);
// A numeric IPv4 socket address in that form (octets in decimal without leading zeros, port 0 to
// 65535); nullopt for anything else, host names included.
std::optional<Address> parse_address(std::string_view text);

// An owned socket; closed when it goes away. Move-only.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(std::uintptr_t handle) noexcept : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const noexcept { return handle_ != kInvalid; }
  std::uintptr_t native() const noexcept { return handle_; }
  std::uintptr_t release() noexcept;
  // Closes the socket now; a no-op when it is not open.
  void close() noexcept;

  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};

 private:
  std::uintptr_t handle_ = kInvalid;
};

// A listening socket bound to 127.0.0.1 on a port the system chooses. Error: the system's text.
std::expected<Socket, std::string> listen_loopback();
// The address a socket is bound to. Error: the system's text.
std::expected<Address, std::string> local_address(const Socket& socket);
// The address of the connected peer. Error: the system's text.
std::expected<Address, std::string> peer_address(const Socket& socket);

// Waits up to `timeout_ms` (negative counts as 0) for the socket to be readable (for a listener:
// a connection is pending). False on time-out, on any error, and when a signal (POSIX) cuts the
// wait short.
bool wait_readable(const Socket& socket, std::int32_t timeout_ms);

// Accepts one pending connection from a listener; the connection is non-blocking and every
// read and write on it takes a deadline. Error: the system's text.
std::expected<Socket, std::string> accept(const Socket& listener);

// Connects to `address`, giving up after `limit`. Error: the system's text, or "connection timed out".
std::expected<Socket, std::string> connect(const Address& address, std::chrono::milliseconds limit);

// Reads what has arrived, up to `size` bytes, waiting until `deadline` for the first byte.
// 0 means the peer closed its side. Error: the system's text, or "timed out" at the deadline.
std::expected<std::size_t, std::string> read_some(Socket& socket, char* data, std::size_t size,
                                                  Clock::time_point deadline);
// Writes all of `data` before `deadline`. Error: the system's text, or "timed out".
std::expected<void, std::string> write_all(Socket& socket, std::string_view data, Clock::time_point deadline);

// Who runs the process at the other end of a loopback connection, compared with us. Unverifiable:
// this system names no owner for any connection, our own included (wine), so no peer can be told
// apart; Unknown: this peer's owner could not be found (it may have closed its end already).
enum class PeerUser { Same, Other, Unknown, Unverifiable };
struct PeerCheck {
  PeerUser user = PeerUser::Unknown;
  std::string detail;  // why the owner is unknown, for a trace line
};
// Looks up the owner of the peer's end of `connection` (Linux: sock_diag, else /proc/net/tcp and
// tcp6; Windows: the owning process in the TCP table, then its token's user). A peer that has
// closed its end is judged by the owner the kernel still names for it while its close goes on
// (see closed_peers_name_owner); once the close is through, no owner is left: Unknown. Never
// fails: Unknown instead.
PeerCheck check_peer_user(const Socket& connection);

// Whether a socket that its process has closed still names its owner while its close goes on
// (Linux: newer kernels keep it, older ones show uid 0 for every closed socket; asked of the
// kernel once, with a connection of our own). Windows: false.
bool closed_peers_name_owner();

// True when the socket listening at `address` (where a connection to it goes) is held by process
// `pid` and that process runs as our user. Linux: the listener's inode (sock_diag, else
// /proc/net/tcp{,6}) among the descriptors of `pid`; Windows: the owning process of the listener
// row in the TCP table, or, where the table names none (wine), `pid` alive, ours and running our
// own executable or one named `program` (any extension and directory). False whenever that cannot be confirmed.
bool listener_held_by(const Address& address, std::uint32_t pid, std::string_view program);

}  // namespace platform::socket
