#pragma once
// The body of a message given to send, ring or reply: everything on standard input, so a body
// may hold any text, line breaks included, without the shell getting in the way.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace yav::message_input {

inline constexpr char kEmptyBody[] = "error: empty message body (pipe the message on standard input)";
inline constexpr char kNotUtf8[] = "error: message body is not valid UTF-8";
inline constexpr char kTooLarge[] = "error: message body is over the 16 MiB message limit";
inline constexpr char kReadFailed[] = "error: cannot read standard input";

// Largest body that, sent from `from`, still fits one frame (16 MiB of payload with the sender
// line and the final line feed).
std::size_t max_body_bytes(std::string_view from);

// Reads `in` to its end; the body is that text without its trailing LF and CR characters.
// Error (one line, one of the texts above): empty body, not UTF-8, longer than
// max_body_bytes(from), or a failed read. Never holds more than the limit in memory.
std::expected<std::string, std::string> read_body(std::FILE* in, std::string_view from);

// read_body on standard input.
std::expected<std::string, std::string> read_body_from_stdin(std::string_view from);

}  // namespace yav::message_input
