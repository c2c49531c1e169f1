/*
 * Checks a version text and stores it as the single member of a small JSON file. The command
 * checks before it writes, so a refused text leaves the file as it was. The writer hands its error
 * back as a value, and the command turns either failure into one stderr line and status 1.
 */
#include "yav/version_changelog.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/yavery.hpp"

namespace yav::version_changelog {

namespace {

constexpr std::string_view kNotSemver = "error: <old version> must match X.Y.Z semver\n";
constexpr std::string_view kWriteFailed = "error: write sentinel: ";

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Cuts a part off the front of the view per round: "1.10.9" gives 1, 10 and 9 and ends at the part
// with no dot after it, while "1.2." fails on the empty part behind its last dot. Leading zeros
// pass.
bool is_plain_semver(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

std::filesystem::path sentinel_path() { return common::yavery::last_seen_version_path(); }

std::expected<void, std::string> write_sentinel(std::string_view version) {
  // Through the JSON writer, so a version text from outside can never break the file's syntax.
  nlohmann::ordered_json doc;
  doc["version"] = std::string(version);
  return common::yavery::atomic_write_string(sentinel_path(), doc.dump());
}

int run_version_remind(const std::string& old) {
  if (!is_plain_semver(old)) {
    write_stderr(kNotSemver);
    return 1;
  }
  if (auto written = write_sentinel(old); !written) {
    write_stderr(std::string(kWriteFailed) + written.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace yav::version_changelog
