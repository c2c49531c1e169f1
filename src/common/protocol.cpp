#include "common/protocol.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/utf8.hpp"

namespace common::protocol {

namespace {

constexpr std::string_view kTooLarge = "Message too large: {} bytes";
constexpr std::size_t kFirstChunkBytes = 64 * 1024;

}  // namespace

std::string frame_payload(std::string_view from, std::string_view body) {
  std::string out;
  if (!from.empty()) {
    out.reserve(13 + from.size() + body.size() + 2);
    out += "__REPLY_TO__:";
    out += from;
    out += '\n';
  } else {
    out.reserve(body.size() + 1);
  }
  out += body;
  out += '\n';
  return out;
}

std::expected<void, std::string> write_frame(ByteStream& stream, std::string_view from, std::string_view body) {
  std::string payload = frame_payload(from, body);
  // A frame the receiver would refuse unread is not worth sending; the caller spools instead.
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(fmt::format(kTooLarge, payload.size()));
  auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> len = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                   static_cast<char>(n >> 8), static_cast<char>(n)};
  if (auto r = stream.write_all(std::string_view(len.data(), len.size())); !r) return r;
  if (auto r = stream.write_all(payload); !r) return r;
  return stream.flush();
}

std::expected<std::string, std::string> read_frame(ByteStream& stream) {
  std::array<char, 4> len{};
  if (auto r = stream.read_exact(len); !r) return std::unexpected(r.error());
  std::uint32_t n = 0;
  for (char c : len) n = (n << 8) | static_cast<unsigned char>(c);
  // Checked before allocating: the length is the peer's word, the buffer is ours.
  if (n > kMaxPayloadBytes) return std::unexpected(fmt::format(kTooLarge, n));
  // The buffer grows only as bytes arrive: a peer announcing 16 MiB and sending four bytes
  // costs a few KiB, not the announced size.
  std::string payload;
  std::size_t chunk = kFirstChunkBytes;
  while (payload.size() < n) {
    const std::size_t have = payload.size();
    const std::size_t take = std::min<std::size_t>(chunk, n - have);
    payload.resize(have + take);
    if (auto r = stream.read_exact(std::span<char>(payload.data() + have, take)); !r) {
      return std::unexpected(r.error());
    }
    chunk *= 2;
  }
  if (auto bad = platform::utf8::first_invalid(payload)) {
    return std::unexpected(fmt::format("invalid UTF-8 sequence at byte {} of the payload", *bad));
  }
  return payload;
}

}  // namespace common::protocol
