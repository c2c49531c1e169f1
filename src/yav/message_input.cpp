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
  // Read straight into the body: a buffer on the stack as large as a read would cost a send a
  // page fault or two of stack that a short message never uses.
  std::size_t chunk = 4096;
  for (;;) {
    const std::size_t have = body.size();
    body.resize(have + chunk);
    std::size_t n = std::fread(body.data() + have, 1, chunk, in);
    body.resize(have + n);
    // Past the limit only line ends may follow: they are stripped anyway.
    if (body.size() > limit) {
      for (std::size_t i = std::max(limit, have); i < body.size(); ++i)
        if (!is_line_end(body[i])) return std::unexpected(std::string(kTooLarge));
      body.resize(limit);
    }
    if (n < chunk) {
      if (std::ferror(in)) return std::unexpected(std::string(kReadFailed));
      break;
    }
    chunk = std::min<std::size_t>(chunk * 2, 64 * 1024);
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
