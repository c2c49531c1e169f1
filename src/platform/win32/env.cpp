/*
 * Reads and changes the process environment through the wide Win32 calls, converting names and
 * values on the way in and out. No fallback directories are offered here.
 */
#include "platform/env.hpp"

#include <windows.h>

#include <vector>

#include "platform/win32/wide.hpp"

namespace platform::env {

std::optional<std::string> get(const std::string& name) {
  std::wstring wname = win32::widen(name);
  // A variable set to empty also returns 0, so a stale error code could make it look unset.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set and empty
  }
  std::vector<wchar_t> buf(n);
  // The first call's count includes the terminator, this one's does not: for "abc", n is 4 and got
  // is 3.
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (got >= n) return std::nullopt;  // changed under us
  return win32::narrow_strict(std::wstring_view(buf.data(), got));
}

void set(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

// A null value deletes the variable, whereas an empty string would keep it.
void unset(const std::string& name) { SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr); }

}  // namespace platform::env

namespace platform::env {

std::optional<std::string> fallback_data_dir() { return std::nullopt; }

std::optional<std::string> fallback_home_dir() { return std::nullopt; }

}  // namespace platform::env

namespace platform::env {

// Folds ASCII letters only: "Path" equals "PATH", while other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace platform::env
