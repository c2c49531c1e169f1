#include "yav/message_input.hpp"

#include <algorithm>

#include "common/protocol.hpp"
#include "common/utf8.hpp"
#include "platform/utf8.hpp"

namespace yav::message_input {

namespace {

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::size_t max_body_bytes(std::string_view from) {
  std::size_t overhead = common::protocol::frame_payload(from, "").size();
  return common::protocol::kMaxPayloadBytes - overhead;
}

std::expected<std::string, std::string> read_body(std::FILE* in, std::string_view from) {
  const std::size_t limit = max_body_bytes(from);
  std::string body;
  char buf[64 * 1024];
  bool too_large = false;
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    std::size_t keep = std::min(n, limit - body.size());
    body.append(buf, keep);
    // Past the limit only line ends may follow: they are stripped anyway.
    for (std::size_t i = keep; i < n; ++i) {
      if (!is_line_end(buf[i])) too_large = true;
    }
    if (too_large) return std::unexpected(std::string(kTooLarge));
    if (n < sizeof buf) {
      if (std::ferror(in)) return std::unexpected(std::string(kReadFailed));
      break;
    }
  }
  while (!body.empty() && is_line_end(body.back())) body.pop_back();
  if (body.empty()) return std::unexpected(std::string(kEmptyBody));
  if (!platform::utf8::is_valid(body)) return std::unexpected(std::string(kNotUtf8));
  return body;
}

std::expected<std::string, std::string> read_body_from_stdin(std::string_view from) {
  return read_body(stdin, from);
}

}  // namespace yav::message_input
