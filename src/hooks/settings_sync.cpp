#include "hooks/settings_sync.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "hooks/env_file.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace hooks::settings_sync {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kYavPrefix = "export YAV=\"";

// The first number of the JSON `text` that reading and writing it again would spell otherwise (an
// integer beyond 64 bits, 1.50, 1e3); nullopt when every number keeps its form.
std::optional<std::string> number_changed_by_rewrite(std::string_view text) {
  constexpr std::string_view kNumberChars = "+-.eE0123456789";
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && kNumberChars.find(text[end]) != std::string_view::npos) ++end;
    std::string_view number = text.substr(i, end - i);
    auto read = ordered_json::parse(number, nullptr, false);
    if (read.is_discarded() || read.dump() != number) return std::string(number);
    i = end;
  }
  return std::nullopt;
}

// Why rewriting `doc` would change a member the sync does not own, as the end of its line; nullopt
// when every member would be written back as it stands.
std::optional<std::string> rewrite_would_change(const common::json::Document& doc, std::string_view text) {
  if (!doc.duplicates.empty()) {
    const auto& d = doc.duplicates.front();
    return fmt::format("repeated key {} in {} would lose a value", ordered_json(d.key).dump(),
                       d.object.empty() ? std::string("the top level") : ordered_json(d.object).dump());
  }
  if (auto number = number_changed_by_rewrite(text)) return fmt::format("number {} would change its form", *number);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_yav_from_env_file(std::string_view content) {
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t end = content.find('\n', pos);
    std::string_view line = content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kYavPrefix)) {
      std::size_t close = line.find('"', kYavPrefix.size());
      if (close != std::string_view::npos) found = std::string(line.substr(kYavPrefix.size(), close - kYavPrefix.size()));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return found;
}

std::optional<ordered_json> compute_settings_update(const ordered_json& current, std::string_view yav,
                                                    std::string_view live) {
  if (!current.is_object()) return std::nullopt;
  auto env = current.find("env");
  if (env != current.end() && env->is_object()) {
    auto y = env->find("YAV");
    auto l = env->find("LIVE");
    if (y != env->end() && y->is_string() && y->get_ref<const std::string&>() == yav && l != env->end() &&
        l->is_string() && l->get_ref<const std::string&>() == live)
      return std::nullopt;
  }
  ordered_json updated = current;
  ordered_json& target = updated["env"];  // added at the end when missing
  if (!target.is_object()) target = ordered_json::object();  // replaced in its place
  target["YAV"] = std::string(yav);
  target["LIVE"] = std::string(live);
  return updated;
}

void sync_settings_json() {
  auto env_path = env_file::path();
  if (!env_path) return;
  auto content = env_file::read(*env_path);
  if (!content) return;
  auto yav = parse_yav_from_env_file(*content);
  if (!yav) return;
  std::string live = *yav + " live";

  auto home = platform::env::get("USERPROFILE");
  if (!home) home = platform::env::get("HOME");
  if (!home || home->empty()) {
    common::diagnostics::err_line("[yav] settings.json sync: no home dir");
    return;
  }
  fs::path settings = common::utf8::to_path(*home) / ".claude" / "settings.json";
  // A linked settings file (dotfiles) is replaced where it lives, keeping the link.
  if (auto real = platform::fs::canonical(settings)) settings = *real;

  auto text = common::utf8::read_file(settings);
  if (!text) {
    common::diagnostics::err_line("[yav] settings.json sync: file missing, skipping");
    return;
  }
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->value.is_object()) {
    common::diagnostics::err_line("[yav] settings.json sync: malformed JSON, skipping");
    return;
  }
  auto update = compute_settings_update(parsed->value, *yav, live);
  if (!update) return;
  // The file is written back from what was read: a member whose value or spelling that would
  // change belongs to the user, and the file is then left exactly as it is.
  if (auto why = rewrite_would_change(*parsed, *text)) {
    common::diagnostics::err_line(fmt::format("[yav] settings.json sync: {}, file left as it is", *why));
    return;
  }

  std::string rendered;
  try {
    rendered = update->dump(2);
  } catch (const std::exception& e) {
    common::diagnostics::err_line(fmt::format("[yav] settings.json sync: serialize failed: {}", e.what()));
    return;
  }
  std::error_code ec;
  fs::perms mode = fs::status(settings, ec).permissions();
  if (ec) {
    common::diagnostics::err_line(fmt::format("[yav] settings.json sync: write failed: {}", ec.message()));
    return;
  }
  // Through a temporary file and a rename: a failed or interrupted write must not destroy the
  // user's settings, and the file keeps its mode (it may hold keys).
  if (auto written = common::atomic_file::write(settings, rendered, mode); !written) {
    common::diagnostics::err_line(fmt::format("[yav] settings.json sync: write failed: {}", written.error()));
    return;
  }
  common::diagnostics::err_line(fmt::format("[yav] synced settings.json env: YAV={} LIVE={}", *yav, live));
}

}  // namespace hooks::settings_sync
