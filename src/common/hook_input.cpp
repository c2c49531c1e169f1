/*
 * Takes a hook's input in two independent steps: read_stdin collects the bytes, and read_text_keys
 * picks named texts out of the JSON. Unusable input becomes empty text in the first step, which
 * the second then reports as a parse error.
 */
#include "common/hook_input.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "platform/console.hpp"
#include "platform/utf8.hpp"

namespace common::hook_input {

std::string read_stdin() {
  if (platform::console::stdin_is_terminal()) return {};
  // A read error or the deadline ends the input: what came so far is the input.
  auto in = platform::console::read_stdin(STDIN_LIMIT, STDIN_DEADLINE);
  // Dropped whole, since a cut text could not be told from a complete one.
  if (in.end == platform::console::StdinEnd::too_large) return {};
  if (!platform::utf8::is_valid(in.text)) return {};
  return std::move(in.text);
}

std::expected<std::vector<std::optional<std::string>>, std::string> read_text_keys(
    std::string_view text, std::initializer_list<std::string_view> keys) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->value.is_object()) return std::unexpected(std::string("hook input is not a JSON object"));
  std::vector<std::optional<std::string>> values;
  for (std::string_view key : keys) {
    for (const auto& dup : doc->duplicates) {
      // An empty object path means the top level; a key repeated inside a nested object does not
      // matter.
      if (dup.object.empty() && dup.key == key) return std::unexpected(fmt::format("duplicate field `{}`", key));
    }
    auto it = doc->value.find(key);
    if (it == doc->value.end() || it->is_null()) {
      // Adds a nullopt, keeping each value at its key's position.
      values.emplace_back();
    } else if (it->is_string()) {
      values.emplace_back(it->get<std::string>());
    } else {
      return std::unexpected(fmt::format("field `{}` is not a string", key));
    }
  }
  return values;
}

}  // namespace common::hook_input
