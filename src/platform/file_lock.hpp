#pragma once
// Exclusive advisory locks on a lock file, shared between processes and between threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::file_lock {

// Holds an exclusive lock until destroyed or moved from. The lock also ends with the process.
class Lock {
 public:
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

 private:
  friend std::expected<Lock, std::string> acquire_exclusive(const std::filesystem::path& lock_path);
  friend std::expected<std::optional<Lock>, std::string> try_acquire_exclusive(const std::filesystem::path& lock_path);
  explicit Lock(std::intptr_t native) : native_(native) {}
  void release() noexcept;
  std::intptr_t native_;
};

// Opens (creating when missing, never truncating) `lock_path` and waits until this caller alone
// holds its lock; each call is its own holder, also within one process. The file is never removed.
// Error: the system's message when the file cannot be opened or locked.
std::expected<Lock, std::string> acquire_exclusive(const std::filesystem::path& lock_path);

// As acquire_exclusive without waiting: nullopt while another holder has the lock. The file is
// opened without following a link.
std::expected<std::optional<Lock>, std::string> try_acquire_exclusive(const std::filesystem::path& lock_path);

// True while another holder has the lock of `lock_path`. Never creates the file (a missing one is
// held by nobody) and never follows a link; false where the file cannot be opened or tested. The
// test takes the lock for a moment when it is free.
bool is_held(const std::filesystem::path& lock_path);

}  // namespace platform::file_lock
