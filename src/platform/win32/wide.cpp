/*
 * Converts between UTF-8 and UTF-16 through the Win32 calls, each direction measuring the output
 * first and then filling a string of exactly that length. Both narrowing functions share convert
 * and differ only in the flags and in whether a failure is reported.
 */
#include "platform/win32/wide.hpp"

#include <windows.h>

namespace platform::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

static std::string convert(std::wstring_view wide, DWORD flags, bool* failed) {
  // A length of zero is an error to WideCharToMultiByte, so without this exit narrow_strict would
  // turn empty text into nullopt.
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n == 0) {
    if (failed) *failed = true;
    return {};
  }
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> narrow_strict(std::wstring_view wide) {
  bool failed = false;
  std::string out = convert(wide, WC_ERR_INVALID_CHARS, &failed);
  if (failed) return std::nullopt;
  return out;
}

std::string narrow(std::wstring_view wide) { return convert(wide, 0, nullptr); }

}  // namespace platform::win32
