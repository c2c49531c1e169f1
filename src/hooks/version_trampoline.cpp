#include "hooks/version_trampoline.hpp"

#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/handoff.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "hooks/env_file.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace hooks::version_trampoline {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// An executable with its debugging information can pass the reader's usual limit; a hook list
// is far smaller.
constexpr std::size_t kExeLimit = std::size_t{1} << 30;
constexpr std::size_t kHooksLimit = 16u * 1024 * 1024;

// Copies `rel` beneath the plugin directory over `to` through a temporary sibling and a rename,
// keeping its mode, so the host never loads a half-written file. What is copied is what was
// opened and found to be the user's alone. Error: the path and why.
std::expected<void, std::string> copy_over(const fs::path& plugin_dir, const fs::path& rel, const fs::path& to,
                                           std::size_t limit) {
  auto file = platform::fs::open_private_file(plugin_dir, rel, true, limit);
  if (!file) return std::unexpected(file.error());
  return common::atomic_file::write(to, file->bytes, file->mode);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::vector<std::uint32_t> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = text.find('.', pos);
    auto piece = parse_piece(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (!piece) return std::nullopt;
    parts.push_back(*piece);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<ExePath> split_exe_path(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::size_t second = path.rfind('/', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  return ExePath{std::string(path.substr(0, second)), std::string(path.substr(second + 1, last - second - 1)),
                 std::string(path.substr(last + 1))};
}

std::optional<std::string> newer_install(const ExePath& running, const fs::path& install_dir) {
  auto current = parse_version(running.version_name);
  if (!current || !install_dir.is_absolute() || !install_dir.has_filename()) return std::nullopt;
  std::string name = common::utf8::from_path(install_dir.filename());
  auto version = parse_version(name);
  if (!version || *version <= *current) return std::nullopt;
  // Only a sibling: the copies go back into the running version's directory, and the host's
  // cache keeps every version of the plugin side by side.
  if (!common::handoff::is_same_file(install_dir.parent_path(), common::utf8::to_path(running.plugin_dir)))
    return std::nullopt;
  std::error_code ec;
  if (fs::exists(install_dir / ".orphaned_at", ec) || ec) return std::nullopt;
  // The executable and every directory down to it from the plugin directory must be the user's
  // alone: another user's link or file there would be run by every later hook.
  fs::path rel = install_dir.filename() / common::utf8::to_path(running.exe_name);
  if (!platform::fs::open_private_file(common::utf8::to_path(running.plugin_dir), rel, false, 0)) return std::nullopt;
  return name;
}

void version_trampoline() {
  if (auto exe = platform::process::current_exe()) version_trampoline_for(*exe);
}

void version_trampoline_for(const fs::path& exe) {
  auto running = split_exe_path(common::yavery::to_forward_slash(exe));
  if (!running || !parse_version(running->version_name)) return;

  // The host's manifest names the install to switch to; a directory that merely appeared in the
  // cache is never run.
  auto manifest_file = common::handoff::manifest_path();
  if (!manifest_file) return;
  auto manifest = common::json::parse_file(*manifest_file);
  if (!manifest) return;
  auto install = common::handoff::extract_install_path(manifest->value);
  if (!install || !platform::utf8::is_valid(*install)) return;
  auto chosen = newer_install(*running, common::utf8::to_path(*install));
  if (!chosen) return;

  std::string new_exe = running->plugin_dir + "/" + *chosen + "/" + running->exe_name;
  for (char& c : new_exe)
    if (c == '\\') c = '/';

  if (auto file = env_file::path()) {
    if (!env_file::is_safe_path_value(new_exe)) {
      common::diagnostics::err_line(
          "[yav] version trampoline: unsafe executable path, environment file left unchanged");
    } else if (auto content = env_file::read(*file)) {
      std::string rewritten = env_file::rewrite_yav_live(*content, new_exe);
      std::error_code ec;
      fs::perms mode = fs::status(*file, ec).permissions();
      if (rewritten != *content && !ec) (void)common::atomic_file::write(*file, rewritten, mode);
    }
  }

  common::diagnostics::err_line(
      fmt::format("[yav] version trampoline: upgrading from {} to {}", running->version_name, *chosen));

  fs::path plugin_dir = common::utf8::to_path(running->plugin_dir);
  fs::path running_dir = plugin_dir / common::utf8::to_path(running->version_name);
  fs::path chosen_name = common::utf8::to_path(*chosen);
  fs::path exe_name = common::utf8::to_path(running->exe_name);
  if (auto copied = copy_over(plugin_dir, chosen_name / exe_name, running_dir / exe_name, kExeLimit); !copied) {
    common::diagnostics::err_line(fmt::format("[yav] version trampoline: backfill binary failed: {}", copied.error()));
    // Newer hook registrations without the executable that serves them would fail every hook.
    return;
  }
  fs::path hooks_json = fs::path("hooks") / "hooks.json";
  std::error_code ec;
  if (fs::symlink_status(plugin_dir / chosen_name / hooks_json, ec).type() == fs::file_type::not_found) return;
  fs::create_directories(running_dir / "hooks", ec);
  if (auto copied = copy_over(plugin_dir, chosen_name / hooks_json, running_dir / hooks_json, kHooksLimit); !copied)
    common::diagnostics::err_line(
        fmt::format("[yav] version trampoline: backfill hooks.json failed: {}", copied.error()));
}

}  // namespace hooks::version_trampoline
