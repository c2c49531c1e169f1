/*
 * Reads and changes the process environment through the C library and derives per-user directories
 * from it; those lookups go through get, so a value that is not valid UTF-8 counts as unset.
 */
#include "platform/env.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace platform::env {

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv returned.
  std::string value(v);
  if (!platform::utf8::is_valid(value)) return std::nullopt;
  return value;
}

void set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace platform::env

namespace platform::env {

std::optional<std::string> fallback_data_dir() {
  // An empty XDG_DATA_HOME falls through to HOME, so HOME=/home/u gives /home/u/.local/share.
  if (auto xdg = get("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = get("HOME"); home && !home->empty()) return *home + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> fallback_home_dir() {
  if (auto home = get("HOME"); home && !home->empty()) return *home;
  return std::nullopt;
}

}  // namespace platform::env

namespace platform::env {

bool same_name(std::string_view a, std::string_view b) { return a == b; }

}  // namespace platform::env
