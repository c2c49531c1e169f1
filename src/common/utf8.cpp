/*
 * Walks text one UTF-8 sequence at a time, taking a sequence_length of 0 to mean ill-formed bytes,
 * and trims, repairs or converts on that basis. The trims return views into the caller's buffer,
 * which has to outlive them. from_path passes its bytes through sanitize and so yields valid UTF-8
 * whatever the path holds, whereas read_file refuses ill-formed text instead of repairing it.
 */
#include "common/utf8.hpp"

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace common::utf8 {

namespace {

using platform::utf8::sequence_length;

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of length n at s[i].
char32_t decode(std::string_view s, size_t i, size_t n) {
  // Through unsigned char first: where char is signed, 0xE2 would otherwise widen to 0xFFFFFFE2.
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (n == 1) return b(i);
  // The mask drops the length bits of the lead byte. For E2 80 A8, n is 3 and the mask 0x0F, so c
  // goes 0x2, 0x80, 0x2028.
  char32_t c = b(i) & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (b(i + k) & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = sequence_length(s, i);
    if (n == 0 || !is_white_space(decode(s, i, n))) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = sequence_length(s, start);
    // The sequence must end exactly at the end of the text. A length of 0 fails this test too, so
    // decode is not reached for an ill-formed tail.
    if (n != s.size() - start || !is_white_space(decode(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::filesystem::path to_path(std::string_view s) {
  std::u8string u(s.begin(), s.end());
  return std::filesystem::path(u);
}

std::string from_path(const std::filesystem::path& p) {
  try {
    std::u8string u = p.u8string();
    return sanitize(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
  } catch (...) {
    // A native name with no UTF-8 form (an unpaired surrogate on Windows).
    std::string out;
    // Each wide unit outside ASCII becomes its own U+FFFD, even one that has a UTF-8 form.
    for (wchar_t c : p.wstring()) {
      if (c < 0x80) out += static_cast<char>(c);
      else out += "\xEF\xBF\xBD";
    }
    return out;
  }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, platform::fs::ReadOptions options) {
  auto text = platform::fs::read_file(path, options);
  if (!text) return std::unexpected(text.error().message());
  if (!platform::utf8::is_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

}  // namespace common::utf8
