#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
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

}  // namespace platform::fs

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/read_appending.hpp"

namespace platform::fs {

namespace {

constexpr std::size_t kMaxChunk = 1 << 20;

// Reads `fd` to its end into `out`, refusing more than `max_bytes`: the file may have grown since
// its size, `expected`, was read.
std::error_code read_to_end(int fd, std::size_t max_bytes, std::size_t expected, std::string& out) {
  std::size_t chunk = std::clamp<std::size_t>(expected + 1, 256, kMaxChunk);
  for (;;) {
    const ssize_t n = posix::read_appending(fd, out, chunk);
    if (n > 0) {
      if (out.size() > max_bytes) return make_error_code(Refusal::too_large);
      chunk = std::min(chunk * 2, kMaxChunk);
      continue;
    }
    if (n == 0) return {};
    if (errno != EINTR) return std::error_code(errno, std::generic_category());
  }
}

struct Opened {
  int fd;
  std::uint64_t size;
};

// `path` opened for read_file and found to be what it takes; the caller closes the descriptor.
std::expected<Opened, std::error_code> open_checked(const std::filesystem::path& path, const ReadOptions& options) {
  // O_NONBLOCK: opening a FIFO never waits for a writer; the type check below then refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.links == Links::refuse) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && options.links == Links::refuse) return std::unexpected(make_error_code(Refusal::link));
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  std::error_code why;
  if (::fstat(fd, &st) != 0) {
    why = std::error_code(errno, std::generic_category());
  } else if (!S_ISREG(st.st_mode)) {
    why = make_error_code(Refusal::not_regular_file);
  } else if (options.owner == Owner::user && st.st_uid != ::geteuid()) {
    why = make_error_code(Refusal::other_owner);
  } else if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
    why = make_error_code(Refusal::too_large);
  }
  if (why) {
    ::close(fd);
    return std::unexpected(why);
  }
  return Opened{fd, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, ReadOptions options) {
  auto opened = open_checked(path, options);
  if (!opened) return std::unexpected(opened.error());
  // The first read is sized from the stat; a file of the kernel's own (st_size 0) grows the string.
  std::string out;
  std::error_code why = read_to_end(opened->fd, options.max_bytes, static_cast<std::size_t>(opened->size), out);
  ::close(opened->fd);
  if (why) return std::unexpected(why);
  return out;
}

std::error_code check_file(const std::filesystem::path& path, ReadOptions options) {
  auto opened = open_checked(path, options);
  if (!opened) return opened.error();
  ::close(opened->fd);
  return {};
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

namespace platform::fs {

namespace {

std::error_code write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::error_code(n < 0 ? errno : EIO, std::generic_category());
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code append_file(const std::filesystem::path& path, std::string_view contents, bool on_new_line) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) return make_error_code(Refusal::link);
    return std::error_code(errno, std::generic_category());
  }
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
  } else if (!S_ISREG(st.st_mode)) {
    ec = make_error_code(Refusal::not_regular_file);
  } else {
    // One write: another appender's line can come before or after ours, never inside it.
    char last = '\n';
    const bool line_feed_first =
        on_new_line && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    std::string text;
    text.reserve(contents.size() + 1);
    if (line_feed_first) text.push_back('\n');
    text.append(contents);
    ec = write_all(fd, text);
  }
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  return ec;
}

}  // namespace platform::fs

#include <memory>
#include <string>
#include <vector>

namespace platform::fs {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string open_failure(int err) { return err == ELOOP ? std::string("a link") : errno_text(err); }

enum class Want { file, directory };

// Why what `fd` names is not the user's own entry of the wanted kind (writable by others too when
// `private_only`); empty when it is. `size` receives a file's size.
std::string refusal_of(int fd, Want want, bool private_only, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_text(errno);
  if (want == Want::file && !S_ISREG(st.st_mode)) return "not a regular file";
  if (want == Want::directory && !S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if (private_only && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::expected<PrivateFile, std::string> open_private_file(const std::filesystem::path& base,
                                                          const std::filesystem::path& rel, bool read,
                                                          std::size_t max_bytes) {
  auto refuse = [](const std::filesystem::path& at, const std::string& why) {
    return std::unexpected(at.string() + ": " + why);
  };
  std::vector<std::filesystem::path> names;
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) return refuse(base / rel, "not a plain name");
    names.push_back(part);
  }
  if (names.empty()) return refuse(base, "not a regular file");

  // `base` is checked as opened; each entry below it is opened from its checked parent, so nothing
  // swapped in meanwhile is ever taken.
  std::filesystem::path at = base;
  auto dir = std::make_unique<Fd>(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->get() < 0) return refuse(at, errno_text(errno));
  if (auto why = refusal_of(dir->get(), Want::directory, true); !why.empty()) return refuse(at, why);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    at /= names[i];
    auto next = std::make_unique<Fd>(::openat(dir->get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0) {
      // A link opened as a directory without following fails as "not a directory".
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir->get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return refuse(at, err == ENOTDIR ? std::string("not a directory") : open_failure(err));
    }
    if (auto why = refusal_of(next->get(), Want::directory, true); !why.empty()) return refuse(at, why);
    dir = std::move(next);
  }
  at /= names.back();
  Fd file(::openat(dir->get(), names.back().c_str(), kFileFlags));
  if (file.get() < 0) return refuse(at, open_failure(errno));
  std::uint64_t size = 0;
  if (auto why = refusal_of(file.get(), Want::file, true, &size); !why.empty()) return refuse(at, why);
  PrivateFile out;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return refuse(at, errno_text(errno));
  out.mode = static_cast<std::filesystem::perms>(st.st_mode & 07777);
  if (read) {
    if (size > max_bytes) return refuse(at, "larger than the limit");
    if (auto ec = read_to_end(file.get(), max_bytes, static_cast<std::size_t>(size), out.bytes))
      return refuse(at, ec.message());
  }
  return out;
}

}  // namespace platform::fs
