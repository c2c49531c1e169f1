#include "common/drop_file.hpp"

#include <system_error>

#include "platform/fs.hpp"

namespace common::drop_file {

namespace fs = std::filesystem;

namespace {

bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

std::string refusal_words(const std::string& why) {
  return why == "larger than the limit" ? std::string("larger than 1 MiB") : why;
}

std::expected<bool, std::string> takeable(const fs::path& path) {
  if (absent(path)) return false;
  if (!platform::fs::is_plain_directory(path.parent_path())) return std::unexpected(std::string("its directory is a link"));
  // Checked on what is opened, never following a link: a file of another user, or a link to
  // anything, is neither announced nor folded in.
  if (auto refused = platform::fs::check_file(path, READ_OPTIONS)) {
    if (absent(path)) return false;  // taken meanwhile
    return std::unexpected(refusal_words(refused.message()));
  }
  return true;
}

}  // namespace common::drop_file
