#pragma once
// The frame code's byte stream over a loopback connection, every read and write bounded by one
// deadline so that a silent or stalled peer cannot hold either end.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/protocol.hpp"
#include "platform/socket.hpp"

namespace common::socket_stream {

class SocketStream : public protocol::ByteStream {
 public:
  // Reads and writes on `socket` (not owned) fail with "timed out" once `deadline` has passed.
  SocketStream(platform::socket::Socket& socket, platform::socket::Clock::time_point deadline)
      : socket_(socket), deadline_(deadline) {}

  // Fills `buf`; error when the peer closes first ("connection closed early"), a read fails or
  // the deadline passes.
  std::expected<void, std::string> read_exact(std::span<char> buf) override;
  // Writes all of `bytes` before the deadline.
  std::expected<void, std::string> write_all(std::string_view bytes) override;

 private:
  platform::socket::Socket& socket_;
  platform::socket::Clock::time_point deadline_;
};

}  // namespace common::socket_stream
