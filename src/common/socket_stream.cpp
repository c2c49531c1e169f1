/*
 * Loops partial socket reads into exact-length ones and passes writes straight through, all
 * against one fixed deadline, so time spent in one call is gone for the next.
 */
#include "common/socket_stream.hpp"

namespace common::socket_stream {

std::expected<void, std::string> SocketStream::read_exact(std::span<char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Asks only for the remainder: 8 bytes arriving as 3 then 5 move `done` from 0 to 3 to 8.
    auto n = platform::socket::read_some(socket_, buf.data() + done, buf.size() - done, deadline_);
    if (!n) return std::unexpected(n.error());
    // Without this check a zero-byte read would leave `done` unchanged and the loop would repeat.
    if (*n == 0) return std::unexpected(std::string("connection closed early"));
    done += *n;
  }
  return {};
}

std::expected<void, std::string> SocketStream::write_all(std::string_view bytes) {
  return platform::socket::write_all(socket_, bytes, deadline_);
}

}  // namespace common::socket_stream
