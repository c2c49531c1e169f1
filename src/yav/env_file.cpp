/*
 * Maintains the shell file named by CLAUDE_ENV_FILE, composing export lines and either appending
 * them or replacing them within existing text. The line builders insert their argument unescaped
 * between double quotes, so a value has to pass is_safe_path_value or is_safe_session_id
 * beforehand. rewrite_yav_live works on text alone and leaves reading and writing to its caller.
 */
#include "yav/env_file.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"

namespace yav::env_file {

namespace fs = std::filesystem;

std::optional<fs::path> path() {
  auto value = platform::env::get("CLAUDE_ENV_FILE");
  if (!value || value->empty()) return std::nullopt;
  return common::utf8::to_path(*value);
}

bool is_safe_path_value(std::string_view value) {
  // Within double quotes these characters would end the string, start an expansion or escape, or
  // break the line.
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

namespace {

// True when the file exists, is not empty and its last byte is not a line feed.
bool ends_without_line_feed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  // An empty file stops here, as seeking one byte back from its end would fail.
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = 0;
  return in.get(last) && last != '\n';
}

}  // namespace

bool append(const fs::path& file, std::string_view lines) {
  // Starting a new line first keeps an unfinished last line, say `A=1`, from running into the
  // first export.
  std::string text = ends_without_line_feed(file) ? "\n" : "";
  text += lines;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

std::string rewrite_yav_live(std::string_view content, std::string_view exe) {
  std::string out;
  out.reserve(content.size());
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    // A last line without a line feed runs to the end of the text; if it is replaced, it gains
    // one.
    std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(pos, next - pos);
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

}  // namespace yav::env_file
