/*
 * Guards a path with an exclusive LockFileEx lock over the whole file. Both acquire functions
 * create the file if needed and hand the open handle to a Lock, which owns it until release,
 * destruction or a move. is_held only probes and keeps nothing. The file stays on disk after
 * release, so its existence says nothing about whether it is locked.
 */
#include "platform/file_lock.hpp"

#include <windows.h>

#include <system_error>
#include <utility>

namespace platform::file_lock {

namespace {

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }
constexpr std::intptr_t kNone = -1;  // INVALID_HANDLE_VALUE

std::string last_error_text() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

}  // namespace

// The source is left at kNone, so its destructor does not release the lock that moved here.
Lock::Lock(Lock&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  // Without this check a self-move would release the lock and leave the object empty.
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() noexcept {
  // Makes release repeatable and harmless on a moved-from Lock.
  if (native_ == kNone) return;
  HANDLE h = as_handle(native_);
  OVERLAPPED ov{};
  // Unlocks explicitly because Windows gives no fixed moment for dropping a lock left to
  // CloseHandle.
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  CloseHandle(h);
  native_ = kNone;
}

// LockFileEx locks belong to the handle, so separate opens exclude each other in one process too.
std::expected<Lock, std::string> acquire_exclusive(const std::filesystem::path& lock_path) {
  HANDLE h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  OVERLAPPED ov{};
  // With no fail-immediately flag this waits until the current holder lets go. The range may reach
  // past the end of the file, so an empty file can be locked.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    // Read before CloseHandle, which may replace the last error.
    std::string err = last_error_text();
    CloseHandle(h);
    return std::unexpected(err);
  }
  return Lock(reinterpret_cast<std::intptr_t>(h));
}

std::expected<std::optional<Lock>, std::string> try_acquire_exclusive(const std::filesystem::path& lock_path) {
  DWORD attrs = GetFileAttributesW(lock_path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::unexpected(std::string("the lock file is a link"));
  // Opening the reparse point itself keeps a link that appears after the attribute check from
  // being followed.
  HANDLE h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
    DWORD err = GetLastError();
    std::string text = last_error_text();
    CloseHandle(h);
    // An empty optional means someone else holds the lock; the error side is kept for real
    // failures.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<Lock>();
    return std::unexpected(text);
  }
  return std::optional<Lock>(Lock(reinterpret_cast<std::intptr_t>(h)));
}

bool is_held(const std::filesystem::path& lock_path) {
  DWORD attrs = GetFileAttributesW(lock_path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  // OPEN_EXISTING keeps a mere question from creating the lock file, and read access is enough for
  // LockFileEx.
  HANDLE h = CreateFileW(lock_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED ov{};
  bool held = false;
  // Taking the lock for an instant is the test, so the answer describes only that moment.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) {
    OVERLAPPED un{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &un);
  } else {
    const DWORD err = GetLastError();
    // Any other failure is reported as not held.
    held = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING;
  }
  CloseHandle(h);
  return held;
}

}  // namespace platform::file_lock
