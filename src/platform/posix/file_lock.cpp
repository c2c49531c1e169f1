/*
 * Implements exclusive locks with flock on a descriptor that a Lock owns. Both acquire functions
 * open the file, lock it and hand the descriptor to a Lock, whose destruction or reassignment
 * closes it and so frees the lock. is_held probes with a descriptor of its own and keeps nothing.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::file_lock {

// A native_ of -1 means nothing is owned, so the moved-from object closes no descriptor.
Lock::Lock(Lock&& other) noexcept : native_(std::exchange(other.native_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

Lock::~Lock() { release(); }

// Closing the descriptor drops its flock.
void Lock::release() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

// flock binds to the open file description, so every call here is a separate holder, threads
// of one process included (fcntl locks would not give that).
std::expected<Lock, std::string> acquire_exclusive(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  return Lock(fd);
}

std::expected<std::optional<Lock>, std::string> try_acquire_exclusive(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    // Another holder is an expected outcome here, so it gives an empty optional, not an error.
    if (err == EWOULDBLOCK) return std::optional<Lock>();
    return std::unexpected(std::strerror(err));
  }
  return std::optional<Lock>(Lock(fd));
}

bool is_held(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // Only EWOULDBLOCK shows another holder; other flock failures read as not held. Closing then
  // drops the lock if the probe took it.
  const bool held = r != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace platform::file_lock
