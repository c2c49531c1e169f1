#include "platform/fs.hpp"

#include <windows.h>

#include <algorithm>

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
  // A reader holding the target open without delete sharing makes the move fail while it
  // reads; retry for up to about two seconds.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 400)
      return std::error_code(static_cast<int>(err), std::system_category());
    Sleep(5);
  }
}

}  // namespace platform::fs

namespace platform::fs {

std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) {
  // Backup semantics lets directories open too; no access right is needed to ask the name.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  CloseHandle(h);
  return std::filesystem::path(buf);
}

bool is_private_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace platform::fs

namespace platform::fs {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
      CloseHandle(h);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

}  // namespace platform::fs

namespace platform::fs {

std::expected<bool, std::error_code> create_new_file(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name; a reparse point is not followed to create its target.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  }
  CloseHandle(h);
  return true;
}

}  // namespace platform::fs

#include <cstdint>

namespace platform::fs {

std::expected<std::string, std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // The reparse point itself is opened, never what it points at.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()).message());
  std::string out;
  std::string why;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    why = std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    why = "a link";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
    why = "not a regular file";
  } else if ((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) > max_bytes) {
    why = "larger than the limit";
  } else {
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
        why = std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
        break;
      }
      if (n == 0) break;
      out.append(buf, n);
      if (out.size() > max_bytes) {
        why = "larger than the limit";
        break;
      }
    }
  }
  CloseHandle(h);
  if (!why.empty()) return std::unexpected(why);
  return out;
}

bool is_plain_directory(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace platform::fs

#include <chrono>

namespace platform::fs {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01 UTC; 0 means the file system keeps no such time.
std::optional<std::chrono::system_clock::time_point> from_filetime(const FILETIME& ft) {
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks == 0) return std::nullopt;
  constexpr std::int64_t kEpochDiffTicks = 116444736000000000LL;
  std::int64_t since_unix = static_cast<std::int64_t>(ticks) - kEpochDiffTicks;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_unix) * 100));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> birth_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (auto created = from_filetime(data.ftCreationTime)) return created;
  return from_filetime(data.ftLastWriteTime);
}

}  // namespace platform::fs

namespace platform::fs {

std::error_code touch_marker(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Removes the reparse point itself, never its target.
    BOOL removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND)
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  CloseHandle(h);
  return {};
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view contents, bool /*owner_only*/) {
  // CREATE_NEW fails on any existing name, a reparse point included; the home's ACL keeps it private.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  std::error_code ec;
  while (!contents.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, contents.data(), chunk, &written, nullptr) || written == 0) {
      ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      if (!ec) ec = std::make_error_code(std::errc::io_error);
      break;
    }
    contents.remove_prefix(written);
  }
  CloseHandle(h);
  if (ec) DeleteFileW(path.c_str());
  return ec;
}

}  // namespace platform::fs
