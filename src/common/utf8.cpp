#include "common/utf8.hpp"

namespace common::utf8 {

namespace {

// Length of the well-formed sequence at s[i], or 0 when ill-formed (RFC 3629 table).
size_t sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;  // surrogates
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view s) { return !first_invalid(s).has_value(); }

std::optional<size_t> first_invalid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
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
    for (wchar_t c : p.wstring()) {
      if (c < 0x80) out += static_cast<char>(c);
      else out += "\xEF\xBF\xBD";
    }
    return out;
  }
}

}  // namespace common::utf8
