/*
 * Opens and drives non-blocking IPv4 TCP sockets on Winsock, and finds out which process and user
 * stand at the other end of a local connection or behind a listening port. Reads, writes and
 * connects try the call first and, when it would block, wait for readiness until a caller-given
 * limit. The ownership half looks up address and port pairs in the system's TCP tables to get a
 * process id, then compares that process's user SID with our own. Failures of socket calls come
 * back as system error texts in std::expected. A process-wide flag remembers when the tables turn
 * out to name no owners, so later peer checks stop early.
 */
#include "platform/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/wide.hpp"

namespace platform::socket {

namespace {

// new_socket calls this before it creates a socket. call_once makes threads that arrive together
// wait until the one start-up has run.
void ensure_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string os_error(DWORD err) {
  wchar_t* buf = nullptr;
  // The system allocates the text itself, so the address of `buf` is passed in place of a buffer
  // and the result must go back through LocalFree. Ignoring inserts matters because some messages
  // hold placeholders such as %1, for which no arguments are given here.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? win32::narrow(std::wstring_view(buf, n)) : std::string("unknown error");
  if (buf) LocalFree(buf);
  // System messages end in a full stop and a line break, which would split the formatted text:
  // "Access is denied.\r\n" for code 5 becomes "Access is denied (os error 5)".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return fmt::format("{} (os error {})", text, err);
}
// Reads the calling thread's last error, so it must run before any other system call can overwrite
// that value.
std::string last_error() { return os_error(static_cast<DWORD>(WSAGetLastError())); }

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.native()); }

// The port is swapped from host to network order, while the four address bytes are already in
// network order and are copied as they stand. from_sockaddr does the reverse.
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

// 1 when any event (readiness, hang-up or error) is reported before `deadline`, 0 on time-out,
// -1 on failure.
int poll_until(SOCKET s, short events, Clock::time_point deadline) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  int n = WSAPoll(&p, 1, remaining_ms(deadline));
  // Which event came is not looked at: read_some and write_all repeat their recv or send, and that
  // call yields the data or the actual error.
  return n > 0 ? 1 : n == 0 ? 0 : -1;
}

// A fresh TCP socket that no child process inherits, in non-blocking mode.
std::expected<Socket, std::string> new_socket() {
  ensure_started();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  // The Socket takes the handle before the next call can fail, so the error return below has no
  // raw handle to deal with.
  Socket owned(static_cast<std::uintptr_t>(s));
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) return std::unexpected(last_error());
  return owned;
}

std::expected<Address, std::string> name_of(const Socket& s, bool peer) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int rc = peer ? getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0) return std::unexpected(last_error());
  // from_sockaddr reads the structure as IPv4, so another family must be turned away first.
  if (sa.sin_family != AF_INET) return std::unexpected(std::string("not an IPv4 socket"));
  return from_sockaddr(sa);
}

// The user SID of a process token, as bytes.
std::optional<std::vector<unsigned char>> token_user(HANDLE token) {
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  // The SID lies inside `buf`, so its bytes are copied out before `buf` goes. Two such copies can
  // be compared with == to tell whether the users are the same.
  DWORD sid_len = GetLengthSid(user->User.Sid);
  auto* sid = static_cast<unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + sid_len);
}

std::optional<std::vector<unsigned char>> process_user(HANDLE process, DWORD* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    *error = GetLastError();
    return std::nullopt;
  }
  // `error` is written only on failure, and it is read before CloseHandle, which could change the
  // thread's last error.
  auto sid = token_user(token);
  if (!sid) *error = GetLastError();
  CloseHandle(token);
  return sid;
}

// The TCP table of one address family, or an error text.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family, std::string* error,
                                                   TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_ALL) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between two calls. A call that finds the buffer too small leaves the needed
  // size in `size`, and the next round allocates that much: the first try uses 16384 bytes, and
  // after four tries the error stands.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size ? size : 16 * 1024);
    size = static_cast<DWORD>(table.size());
    rc = GetExtendedTcpTable(table.data(), &size, FALSE, family, kind, 0);
  }
  if (rc != NO_ERROR) {
    *error = fmt::format("TCP table unavailable: {}", os_error(rc));
    return std::nullopt;
  }
  return table;
}

// The owner of the row whose local end is `peer` and remote end is `self`.
std::optional<DWORD> owning_pid_v4(const sockaddr_in& peer, const sockaddr_in& self, std::string* error) {
  auto table = tcp_table(AF_INET, error);
  if (!table) return std::nullopt;
  auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = rows->table[i];
    // Table ports sit in the low 16 bits in network order, as sin_port does. The cast drops the
    // upper bits, which may hold anything, and no byte swap is needed.
    if (r.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
        r.dwRemoteAddr == self.sin_addr.s_addr && static_cast<u_short>(r.dwRemotePort) == self.sin_port)
      return r.dwOwningPid;
  }
  return std::nullopt;
}

bool is_mapped(const UCHAR (&addr)[16], const in_addr& v4) {
  static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(addr, prefix, 12) == 0 && std::memcmp(addr + 12, &v4, 4) == 0;
}

std::optional<DWORD> owning_pid_v6_mapped(const sockaddr_in& peer, const sockaddr_in& self, std::string* error) {
  auto table = tcp_table(AF_INET6, error);
  if (!table) return std::nullopt;
  auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& r = rows->table[i];
    if (is_mapped(r.ucLocalAddr, peer.sin_addr) && static_cast<u_short>(r.dwLocalPort) == peer.sin_port &&
        is_mapped(r.ucRemoteAddr, self.sin_addr) && static_cast<u_short>(r.dwRemotePort) == self.sin_port)
      return r.dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

void Socket::close() noexcept {
  if (handle_ != kInvalid) closesocket(static_cast<SOCKET>(handle_));
  // Marking the handle invalid makes a second close do nothing, rather than close a handle number
  // the system may have given out again.
  handle_ = kInvalid;
}

std::expected<Socket, std::string> listen_loopback() {
  auto s = new_socket();
  if (!s) return s;
  // Nobody else may bind over our port while we hold it.
  BOOL exclusive = TRUE;
  // This option has to be set before bind to take effect.
  setsockopt(sock_of(*s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // Port 0 lets the system pick a free port; local_address tells afterwards which one it was.
  sockaddr_in sa = to_sockaddr(loopback_v4(0));
  if (bind(sock_of(*s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(last_error());
  if (listen(sock_of(*s), SOMAXCONN) != 0) return std::unexpected(last_error());
  return s;
}

std::expected<Address, std::string> local_address(const Socket& socket) { return name_of(socket, false); }
std::expected<Address, std::string> peer_address(const Socket& socket) { return name_of(socket, true); }

bool wait_readable(const Socket& socket, std::int32_t timeout_ms) {
  WSAPOLLFD p{};
  p.fd = sock_of(socket);
  p.events = POLLRDNORM;
  // A negative timeout would make WSAPoll wait without end, so it is taken as 0, a plain look. A
  // hang-up or error without readable data gives false.
  int n = WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return n > 0 && (p.revents & POLLRDNORM);
}

std::expected<Socket, std::string> accept(const Socket& listener) {
  // On a non-blocking listener this returns an error at once when no connection is pending, so
  // callers wait with wait_readable first.
  SOCKET s = ::accept(sock_of(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(last_error());
  Socket owned(static_cast<std::uintptr_t>(s));
  // An accepted socket takes the listener's mode; make sure of both properties anyway.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) return std::unexpected(last_error());
  return owned;
}

std::expected<Socket, std::string> connect(const Address& address, std::chrono::milliseconds limit) {
  auto s = new_socket();
  if (!s) return s;
  sockaddr_in sa = to_sockaddr(address);
  if (::connect(sock_of(*s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return s;
  // A non-blocking connect normally reports "would block" while the handshake goes on; any other
  // error is final.
  if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
  // select, not WSAPoll: older WSAPoll never reports a refused connection.
  auto deadline = Clock::now() + limit;
  for (;;) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock_of(*s), &writable);
    // Winsock reports a finished connect in the write set and a failed one in the except set, so
    // both must be watched or a refusal would look like a time-out.
    FD_SET(sock_of(*s), &failed);
    int ms = remaining_ms(deadline);
    // 2500 ms becomes 2 s and 500000 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int n = select(0, nullptr, &writable, &failed, &tv);
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::string("connection timed out"));
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock_of(*s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
      return std::unexpected(last_error());
    // The socket's own error code says why the connect failed, so it is preferred; the general
    // text below serves only when no code was stored.
    if (err != 0) return std::unexpected(os_error(static_cast<DWORD>(err)));
    if (FD_ISSET(sock_of(*s), &failed)) return std::unexpected(std::string("connection failed"));
    return s;
  }
}

std::expected<std::size_t, std::string> read_some(Socket& socket, char* data, std::size_t size,
                                                  Clock::time_point deadline) {
  int chunk = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  for (;;) {
    // Trying recv before polling hands over data that has already arrived even if the deadline has
    // passed. A result of 0 for a non-zero size means the peer has closed its sending side.
    int n = recv(sock_of(socket), data, chunk, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    int ready = poll_until(sock_of(socket), POLLRDNORM, deadline);
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(std::string("timed out"));
  }
}

std::expected<void, std::string> write_all(Socket& socket, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    int chunk = data.size() > INT32_MAX ? INT32_MAX : static_cast<int>(data.size());
    int n = send(sock_of(socket), data.data(), chunk, 0);
    if (n >= 0) {
      // send may take only part of the data: if 4 of 10 bytes go, the loop carries on with the
      // other 6. The deadline is one point in time for the whole write, not renewed per round, and
      // an error does not tell how much was already sent.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_error());
    int ready = poll_until(sock_of(socket), POLLWRNORM, deadline);
    if (ready < 0) return std::unexpected(last_error());
    if (ready == 0) return std::unexpected(std::string("timed out"));
  }
  return {};
}

// Whether this system's TCP table names owning processes at all: -1 not known yet, 0 never (wine).
std::atomic<int> g_table_names_owners{-1};

bool closed_peers_name_owner() { return false; }

PeerCheck check_peer_user(const Socket& connection) {
  // Once a check has stored 0 here, later checks return before reading any table.
  if (g_table_names_owners.load() == 0)
    return {PeerUser::Unverifiable, "the TCP table names no owning process on this system"};
  auto self = local_address(connection);
  auto peer = peer_address(connection);
  if (!self || !peer) return {PeerUser::Unknown, "cannot read the connection's addresses"};
  sockaddr_in self_sa = to_sockaddr(*self), peer_sa = to_sockaddr(*peer);

  // A dual-stack peer socket shows in the IPv6 table with IPv4-mapped addresses.
  std::string table_error;
  std::optional<DWORD> owner = owning_pid_v4(peer_sa, self_sa, &table_error);
  if (!owner) owner = owning_pid_v6_mapped(peer_sa, self_sa, &table_error);
  // An owner found in either table counts even if reading the other failed; the error matters only
  // when neither gave a row.
  if (!owner && !table_error.empty()) return {PeerUser::Unknown, table_error};
  if (!owner) return {PeerUser::Unknown, "peer connection not found in the TCP table"};
  if (*owner == 0) {
    // When our own end has no owner either, the table never names one and nobody can be told apart.
    std::string ignored;
    // Swapping the arguments looks up our own end, whose owner is known to be this process. If
    // that row shows a process id, the table does name owners and only this peer's is missing, so
    // the answer is Unknown and the flag stays as it was.
    std::optional<DWORD> ours = owning_pid_v4(self_sa, peer_sa, &ignored);
    if (!ours) ours = owning_pid_v6_mapped(self_sa, peer_sa, &ignored);
    if (ours && *ours == 0) {
      g_table_names_owners = 0;
      return {PeerUser::Unverifiable, "the TCP table names no owning process on this system"};
    }
    return {PeerUser::Unknown, "TCP table names no owning process"};
  }
  if (*owner == GetCurrentProcessId()) return {PeerUser::Same, {}};

  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner);
  // Processes of another user refuse us even this much; our own never do.
  if (!process) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) return {PeerUser::Other, {}};
    return {PeerUser::Unknown, fmt::format("cannot open peer process {}: {}", *owner, os_error(err))};
  }
  DWORD err = 0;
  auto theirs = process_user(process, &err);
  CloseHandle(process);
  if (!theirs) {
    if (err == ERROR_ACCESS_DENIED) return {PeerUser::Other, {}};
    return {PeerUser::Unknown, fmt::format("cannot read peer process {}'s user: {}", *owner, os_error(err))};
  }
  auto ours = process_user(GetCurrentProcess(), &err);
  if (!ours) return {PeerUser::Unknown, fmt::format("cannot read our own user: {}", os_error(err))};
  return {*theirs == *ours ? PeerUser::Same : PeerUser::Other, {}};
}

namespace {

// The owner of the IPv4 listener that takes connections to `address`: one on that exact address
// first, else one on the any-address.
std::optional<DWORD> listener_owner(const Address& address) {
  std::string error;
  auto table = tcp_table(AF_INET, &error, TCP_TABLE_OWNER_PID_LISTENER);
  // An unreadable table counts as no listener, so listener_held_by then answers false.
  if (!table) return std::nullopt;
  sockaddr_in sa = to_sockaddr(address);
  std::optional<DWORD> wildcard;
  auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = rows->table[i];
    if (static_cast<u_short>(r.dwLocalPort) != sa.sin_port) continue;
    if (r.dwLocalAddr == sa.sin_addr.s_addr) return r.dwOwningPid;
    if (r.dwLocalAddr == INADDR_ANY && !wildcard) wildcard = r.dwOwningPid;
  }
  return wildcard;
}

std::wstring image_name(HANDLE process) {
  std::wstring buf(32768, L'\0');
  // `n` goes in as the buffer's capacity and comes back as the path's length without the
  // terminator. An empty result means failure.
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

// `pid` runs as our user, and with a `program` name also from an executable of that name.
bool process_is_ours(DWORD pid, std::string_view program) {
  const bool same_program = !program.empty();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so the exit
  // code is checked too. For an ended one the user is never read, and the function returns false.
  bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  DWORD err = 0;
  auto theirs = alive ? process_user(process, &err) : std::nullopt;
  std::wstring their_image = alive && same_program ? image_name(process) : std::wstring();
  CloseHandle(process);
  if (!theirs) return false;
  auto ours = process_user(GetCurrentProcess(), &err);
  if (!ours || *ours != *theirs) return false;
  if (!same_program) return true;
  // A hand-off successor runs from another directory: the file name is what tells the program.
  if (their_image.empty()) return false;
  std::wstring our_image = image_name(GetCurrentProcess());
  // Either the full path equals ours or the file name without its extension equals `program`, in
  // both cases ignoring case: "Tool.exe" in any directory matches the program "tool".
  if (CompareStringOrdinal(our_image.c_str(), -1, their_image.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  std::wstring stem = std::filesystem::path(their_image).stem().wstring();
  std::wstring wanted = std::filesystem::path(std::string(program)).wstring();
  return CompareStringOrdinal(stem.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

bool listener_held_by(const Address& address, std::uint32_t pid, std::string_view program) {
  auto owner = listener_owner(address);
  if (!owner) return false;
  // Where the table names no owner the listener cannot be tied to a process: the registered
  // process must at least be alive, ours and this program.
  if (*owner == 0) return process_is_ours(pid, program);
  // A named owner must be exactly `pid`. The port then already ties the process to the listener,
  // so the empty program name leaves only the checks that it is alive and runs as our user.
  return *owner == pid && process_is_ours(pid, {});
}

}  // namespace platform::socket
