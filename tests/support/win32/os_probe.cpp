#include "support/os_probe.hpp"

#include <windows.h>

#include "common/utf8.hpp"

namespace test_support {

std::uint64_t open_inheritable(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uint64_t>(h);
}

void close_inheritable(std::uint64_t value) { CloseHandle(reinterpret_cast<HANDLE>(value)); }

bool handle_names_file(std::uint64_t value, const std::string& file_name) {
  HANDLE h = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  if (!GetHandleInformation(h, &flags)) return false;
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetFinalPathNameByHandleW(h, buf, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH * 2) return false;
  return common::utf8::from_path(std::filesystem::path(std::wstring(buf, n))).ends_with(file_name);
}

bool request_stop(std::uint32_t) { return false; }

}  // namespace test_support
