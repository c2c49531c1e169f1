#pragma once
// The frame of the direct path: a 4-byte big-endian length, then that many bytes of UTF-8 text.
// One frame travels per connection and nothing travels back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace common::protocol {

// Largest payload a receiver accepts (16 MiB, itself included).
inline constexpr std::uint32_t kMaxPayloadBytes = 16u * 1024u * 1024u;

// A connected byte stream (a socket, a pipe, a buffer in tests). The frame code never closes it
// and never sets a time limit on it.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `buf` completely; error text when the stream ends early or a read fails.
  virtual std::expected<void, std::string> read_exact(std::span<char> buf) = 0;
  // Writes every byte of `bytes`; error text when a write fails.
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // Pushes buffered bytes out; streams without a buffer keep this no-op.
  virtual std::expected<void, std::string> flush() { return {}; }
};

// "{body}\n" when `from` is empty, else "__REPLY_TO__:{from}\n{body}\n"; nothing is escaped.
std::string frame_payload(std::string_view from, std::string_view body);

// Writes the length, then the payload, then flushes. Error: the failed step's text; a payload over
// the receiver's limit is refused before anything is written.
std::expected<void, std::string> write_frame(ByteStream& stream, std::string_view from, std::string_view body);

// Reads one frame and returns the whole payload text. Errors: the stream's, "Message too large:
// {N} bytes" (no payload byte read), or invalid UTF-8 (nothing replaced).
std::expected<std::string, std::string> read_frame(ByteStream& stream);

}  // namespace common::protocol
