#include "live/boot_spine.hpp"

#include "common/utf8.hpp"

namespace live::boot_spine {

namespace {

constexpr std::string_view kPrefix = "PSYCHE_DEAD: ";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string psyche_dead_line(std::string_view psyche_id) { return std::string(kPrefix) + std::string(psyche_id); }

std::optional<std::string_view> extract_psyche_dead_id(std::string_view message) {
  std::size_t at = message.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kPrefix.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  rest = common::utf8::trim(rest);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (!is_id_char(c)) return std::nullopt;
  return rest;
}

}  // namespace live::boot_spine
