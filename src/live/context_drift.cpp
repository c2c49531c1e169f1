// Drift suppression: one empty marker per (Self id, project) pair; its existence is the signal.
#include <system_error>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "platform/fs.hpp"

namespace live::context {

namespace {

// The empty text passes: only the character set keeps the marker name inside its directory.
bool in_name_set(std::string_view name) {
  for (char c : name)
    if (!common::id_validate::is_id_char(c)) return false;
  return true;
}

}  // namespace

fs::path suppressions_dir() {
  fs::path dir = common::yavery::suppressions_dir_path();
  (void)platform::fs::create_private_dirs(dir);
  return dir;
}

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
  if (!in_name_set(self_id) || !in_name_set(project))
    common::fatal("self_id / project must be [a-zA-Z0-9_-] (T-23-13 mitigation)");
  return suppressions_dir() / fmt::format("{}__{}.marker", self_id, project);
}

std::expected<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project) {
  for (std::string_view name : {self_id, project})
    if (!common::id_validate::validate_id(name)) return std::unexpected(fmt::format("INVALID_ID:{}", name));
  fs::path dir = common::yavery::suppressions_dir_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create suppression dir: {}", ec.message()));
  fs::path marker = suppression_marker_path(self_id, project);
  // Made without following a link planted at its name; one already there is the marker.
  if (auto created = platform::fs::create_new_file(marker); !created)
    return std::unexpected(fmt::format("failed to write suppression marker: {}", created.error().message()));
  return {};
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  if (!in_name_set(self_id) || !in_name_set(project)) return false;
  // As the writer sees it: whatever has the name, a link not followed, is the marker.
  std::error_code ec;
  return fs::exists(fs::symlink_status(suppression_marker_path(self_id, project), ec));
}

}  // namespace live::context
