#include "platform/fs.hpp"

#include <windows.h>

namespace platform::fs {

// LOCALAPPDATA is already private to the user; the default ACL suffices.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec && std::filesystem::is_directory(dir)) return {};
  return ec;
}

}  // namespace platform::fs

namespace platform::fs {

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader holding the target open without delete sharing makes the move fail briefly.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 20)
      return std::error_code(static_cast<int>(err), std::system_category());
    Sleep(5);
  }
}

}  // namespace platform::fs
