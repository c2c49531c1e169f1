#include "common/handoff.hpp"

#include <system_error>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace common::handoff {

namespace fs = std::filesystem;

namespace {

// Components with inner "." parts and empty parts (doubled or trailing separators) dropped.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

std::optional<std::string> usable_env(const char* name) {
  auto v = platform::env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (components(a) == components(b)) return true;
  auto ca = platform::fs::canonical(a);
  if (!ca) return false;
  auto cb = platform::fs::canonical(b);
  return cb && *ca == *cb;
}

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto installs = plugins->find(PLUGIN_KEY);
  if (installs == plugins->end() || !installs->is_array() || installs->empty()) return std::nullopt;
  const auto& first = (*installs)[0];
  if (!first.is_object()) return std::nullopt;
  auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

std::optional<fs::path> manifest_path() {
  if (auto cfg = usable_env("CLAUDE_CONFIG_DIR")) return utf8::to_path(*cfg) / "plugins" / "installed_plugins.json";
  // The same home rule as the projects root, without its fatal stop: a hook must go on.
  auto home = platform::env::get("USERPROFILE");
  if (!home) home = platform::env::get("HOME");
  if (!home) return std::nullopt;
  return utf8::to_path(*home) / ".claude" / "plugins" / "installed_plugins.json";
}

std::optional<fs::path> handoff_available() {
  auto manifest_file = manifest_path();
  if (!manifest_file) return std::nullopt;
  // The host's own file: a repeated key is its business, the last value counts.
  auto manifest = json::parse_file(*manifest_file);
  if (!manifest) return std::nullopt;
  auto install = extract_install_path(manifest->value);
  if (!install || !platform::utf8::is_valid(*install)) return std::nullopt;
  fs::path dir = utf8::to_path(*install);
  // A relative install path would be resolved against whatever directory we run in.
  if (!dir.is_absolute()) return std::nullopt;
  auto self = platform::process::current_exe();
  if (!self || self->filename().empty()) return std::nullopt;
  fs::path candidate = dir / self->filename();
  // The executable and its install directory, as opened without following a link, must be the
  // user's alone, and so must the directory of the plugin's versions above them: another user who
  // could change either could have every live agent run their program.
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  if (!dir.has_filename() || !dir.has_parent_path()) return std::nullopt;
  if (!platform::fs::open_private_file(dir.parent_path(), dir.filename() / self->filename(), false, 0))
    return std::nullopt;
  if (is_same_file(candidate, *self)) return std::nullopt;
  return candidate;
}

bool env_key_eq(std::string_view a, std::string_view b) { return platform::env::same_name(a, b); }

std::expected<int, std::string> spawn_and_wait_inherit_stdio(
    const fs::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  return platform::process::run_inherit_stdio(program, args, overrides);
}

}  // namespace common::handoff
