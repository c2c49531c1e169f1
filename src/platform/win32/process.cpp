#include "platform/process.hpp"

#include <windows.h>

#include <string>

namespace platform::process {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::optional<std::filesystem::path> current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace platform::process
