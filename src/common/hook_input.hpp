#pragma once
// The JSON object an agent host writes on a hook's standard input, read strictly: each reader
// names the keys it takes, and only those keys decide whether the text is usable for it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::hook_input {

// Largest hook input taken; a larger one is unusable (the host's inputs are a few kilobytes).
inline constexpr std::size_t STDIN_LIMIT = 16u * 1024u * 1024u;
// How long a hook waits for the host to end its input; what came by then is the input.
inline constexpr std::chrono::seconds STDIN_DEADLINE{5};

// Standard input to its end, to a read error or to STDIN_DEADLINE; empty when it is larger than
// STDIN_LIMIT, not valid UTF-8, or an interactive terminal (nobody is going to type a hook's
// input).
std::string read_stdin();

// The text values of `keys` in the top-level object of `text`, in the order of `keys`; a missing
// key and a JSON null give nullopt. Error when the text is not exactly one JSON object (empty
// text included), or when one of `keys` occurs twice or holds anything but a text or null. Other
// keys may hold anything.
std::expected<std::vector<std::optional<std::string>>, std::string> read_text_keys(
    std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace common::hook_input
