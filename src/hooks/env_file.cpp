/*
 * Locates the environment file, builds its export lines, and appends to it or reads it back. The
 * line builders paste values between double quotes without checking them, so a caller must run the
 * matching is_safe function first. Rewriting works purely on text in memory: it takes the file's
 * content and returns the new content, leaving the write to the caller.
 */
#include "hooks/env_file.hpp"

#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace hooks::env_file {

namespace fs = std::filesystem;

std::optional<fs::path> path() {
  auto value = platform::env::get("CLAUDE_ENV_FILE");
  if (!value || value->empty()) return std::nullopt;
  return common::utf8::to_path(*value);
}

bool is_safe_path_value(std::string_view value) {
  for (char c : value)
    if (c == '"' || c == '$' || c == '`' || c == '\\' || c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool is_safe_session_id(std::string_view id) {
  return common::id_validate::is_claude_uuid_shape(id) || common::id_validate::validate_id(id).has_value();
}

std::string yav_line(std::string_view exe) { return "export YAV=\"" + std::string(exe) + "\"\n"; }

std::string live_line(std::string_view exe) { return "export LIVE=\"" + std::string(exe) + " live\"\n"; }

std::string session_id_line(std::string_view id) { return "export YAV_SESSION_ID=\"" + std::string(id) + "\"\n"; }

bool append(const fs::path& file, std::string_view lines) {
  // append_file's result tests true on failure, hence the negation.
  return !platform::fs::append_file(file, lines, /*on_new_line=*/true);
}

std::expected<std::string, std::string> read(const fs::path& file) {
  return common::utf8::read_file(file, {.links = platform::fs::Links::refuse});
}

std::string rewrite_yav_live(std::string_view content, std::string_view exe) {
  std::string out;
  out.reserve(content.size());
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    // `next` lies past the line feed, so each slice carries its own ending; an unterminated last
    // line runs to the end of the content.
    std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(pos, next - pos);
    // The "=" in the prefix keeps `export YAV_SESSION_ID=` lines from matching.
    if (line.starts_with("export YAV="))
      out += yav_line(exe);
    else if (line.starts_with("export LIVE="))
      out += live_line(exe);
    else
      out += line;
    pos = next;
  }
  return out;
}

}  // namespace hooks::env_file
