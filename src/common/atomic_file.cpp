#include "common/atomic_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common::atomic_file {

namespace fs = std::filesystem;

namespace {

// Drawn once per process. The process id alone repeats: a writer killed before its rename leaves
// its file behind, and a later process given the same id would find its names taken.
std::uint64_t process_salt() {
  static const std::uint64_t salt = [] {
    std::uint64_t drawn = 0;
    try {
      std::random_device device;
      drawn = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // No source of randomness: the clock still tells processes of one id apart.
    }
    auto now = std::chrono::system_clock::now().time_since_epoch().count();
    return drawn ^ static_cast<std::uint64_t>(now);
  }();
  return salt;
}

// A name some other file has taken is tried again under the next one this many times.
constexpr int kNameTries = 8;

std::expected<void, std::string> write_with(const fs::path& target, std::string_view contents, fs::perms mode,
                                            std::optional<fs::file_time_type> time) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = target.has_filename() ? utf8::from_path(target.filename()) : "epoch";
  const fs::path dir = target.has_filename() ? target.parent_path() : target;
  fs::path tmp;
  for (int attempt = 1;; ++attempt) {
    // Unique per writer, so two writers never rename each other's half-written file into place.
    tmp = dir / utf8::to_path(fmt::format("{}.tmp.{}.{:016x}.{}", name, platform::process::current_pid(),
                                          process_salt(), counter++));
    // Created exclusively and without following a link: a name planted in advance fails the
    // write instead of redirecting it, and the next name is tried.
    auto ec = platform::fs::write_new_file(tmp, contents, false);
    if (!ec) break;
    std::error_code probe;
    const bool taken = fs::exists(fs::symlink_status(tmp, probe));
    if (!taken || attempt >= kNameTries)
      return std::unexpected(fmt::format("cannot write {}: {}", utf8::from_path(tmp), ec.message()));
  }
  {
    std::error_code mode_ec;
    if (mode != fs::perms::unknown) fs::permissions(tmp, mode & fs::perms::mask, mode_ec);
    if (mode_ec) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return std::unexpected(fmt::format("cannot write {}", utf8::from_path(tmp)));
    }
  }
  if (time) {
    std::error_code time_ec;
    fs::last_write_time(tmp, *time, time_ec);
  }
  if (auto ec = platform::fs::replace_file(tmp, target)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(fmt::format("cannot rename into {}: {}", utf8::from_path(target), ec.message()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write(const fs::path& target, std::string_view contents) {
  return write_with(target, contents, fs::perms::unknown, std::nullopt);
}

std::expected<void, std::string> write(const fs::path& target, std::string_view contents, fs::perms mode) {
  return write_with(target, contents, mode, std::nullopt);
}

std::expected<void, std::string> write_dated(const fs::path& target, std::string_view contents,
                                             fs::file_time_type time) {
  return write_with(target, contents, fs::perms::unknown, time);
}

}  // namespace common::atomic_file
