#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace platform::fs {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto pec = create_private_dirs(parent)) return pec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace platform::fs

namespace platform::fs {

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace platform::fs

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace platform::fs {

std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

bool is_private_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform::fs

#include <fcntl.h>
#include <unistd.h>

namespace platform::fs {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  ::close(fd);
  return out;
}

}  // namespace platform::fs

namespace platform::fs {

std::expected<bool, std::error_code> create_new_file(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT fails on an existing name, dangling links included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  return true;
}

}  // namespace platform::fs

#include <sys/stat.h>

#include <cstdint>

namespace platform::fs {

std::expected<std::string, std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string("a link"));
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  struct stat st {};
  std::string out;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::error_code(errno, std::generic_category()).message();
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    why = "larger than the limit";
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        // Grown since the size was read: the limit holds for what is read too.
        if (out.size() > max_bytes) {
          why = "larger than the limit";
          break;
        }
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      why = std::error_code(errno, std::generic_category()).message();
      break;
    }
  }
  ::close(fd);
  if (!why.empty()) return std::unexpected(why);
  return out;
}

bool is_plain_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // One atomic step: of two callers renaming one file, exactly one wins, and `from` is gone the
  // instant `to` exists. link() then unlink() is not: both callers can link the same file, and the
  // later unlink can remove a new file written under `from` in between.
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return std::error_code(errno, std::generic_category());
#endif
  // A file system without the atomic form (some network file systems): link() refuses an existing
  // target, which rename() would replace.
  if (::link(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
  if (::unlink(from.c_str()) != 0) {
    // Another caller linked it too and unlinked it first: the file is theirs, not ours.
    int err = errno;
    ::unlink(to.c_str());
    return std::error_code(err, std::generic_category());
  }
  return {};
}

}  // namespace platform::fs

#include <fcntl.h>

#include <chrono>

namespace platform::fs {

namespace {

std::chrono::system_clock::time_point from_timespec(std::int64_t sec, std::int64_t nsec) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> birth_time(const std::filesystem::path& path) {
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &stx) == 0) {
    if (stx.stx_mask & STATX_BTIME) return from_timespec(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    if (stx.stx_mask & STATX_MTIME) return from_timespec(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    return std::nullopt;
  }
  if (errno != ENOSYS) return std::nullopt;
#endif
  // No statx (an old kernel or another system): the modification time is all there is.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return from_timespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace platform::fs

namespace platform::fs {

std::error_code touch_marker(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      ::close(fd);
      if (regular) return {};
      errno = EISDIR;
    }
    // A link (ELOOP) or a FIFO or device: remove the entry itself and create a plain file.
    if (fd < 0 && errno != ELOOP && errno != ENXIO) return std::error_code(errno, std::generic_category());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category());
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view contents, bool owner_only) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::error_code ec;
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ec = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) ::unlink(path.c_str());
  return ec;
}

}  // namespace platform::fs
