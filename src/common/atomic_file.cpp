#include "common/atomic_file.hpp"

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common::atomic_file {

namespace fs = std::filesystem;

std::expected<void, std::string> write(const fs::path& target, std::string_view contents) {
  return write(target, contents, fs::perms::unknown);
}

std::expected<void, std::string> write(const fs::path& target, std::string_view contents, fs::perms mode) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = target.has_filename() ? utf8::from_path(target.filename()) : "epoch";
  fs::path tmp = target.has_filename() ? target.parent_path() : target;
  // Unique per writer, so two writers never rename each other's half-written file into place.
  tmp /= utf8::to_path(fmt::format("{}.tmp.{}.{}", name, platform::process::current_pid(), counter++));
  {
    // Created exclusively and without following a link: a name planted in advance fails the
    // write instead of redirecting it.
    if (auto ec = platform::fs::write_new_file(tmp, contents, false))
      return std::unexpected(fmt::format("cannot write {}: {}", utf8::from_path(tmp), ec.message()));
    std::error_code mode_ec;
    if (mode != fs::perms::unknown) fs::permissions(tmp, mode & fs::perms::mask, mode_ec);
    if (mode_ec) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return std::unexpected(fmt::format("cannot write {}", utf8::from_path(tmp)));
    }
  }
  if (auto ec = platform::fs::replace_file(tmp, target)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(fmt::format("cannot rename into {}: {}", utf8::from_path(target), ec.message()));
  }
  return {};
}

}  // namespace common::atomic_file
