/*
 * Writes a whole frame to a listener and closes the connection while part of the frame still waits
 * in the local kernel, so the close cannot reach the peer until it makes room. The frame has to
 * fit in this side's send buffer plus what the peer takes, and the kernel is asked about the
 * unsent rest just before the close. The result is nullopt when that state was reached, otherwise
 * a reason in words.
 */
#include "support/closed_sender.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

std::optional<std::string> write_and_close_held(const platform::socket::Address& to, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  // Room for the whole frame on our side: root may pass the system's cap.
  int size = static_cast<int>(2 * bytes.size());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  std::memcpy(&sa.sin_addr, to.ip.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "cannot connect";
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bytes.empty() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else {
      ::close(fd);
      return "the write failed";
    }
  }
  int unsent = 0;
  // SIOCOUTQNSD counts only bytes not sent yet, leaving out those sent and awaiting
  // acknowledgement. It must be asked before the close, while the descriptor is still valid.
  bool held = bytes.empty() && ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
  ::close(fd);
  if (!bytes.empty()) return "the frame does not fit into the connection's buffers here";
  if (!held) return "the listener's window took the whole frame, so its close cannot be held back here";
  return std::nullopt;
}

}  // namespace test_support
