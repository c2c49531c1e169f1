#pragma once
// The UTF-8 validator, at the bottom so the platform layer can check what the system hands it;
// common::utf8 builds the rest of the UTF-8 handling on it.
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::utf8 {

// Length of the well-formed sequence starting at s[i] (i < s.size()), or 0 when it is ill-formed
// (no overlongs, surrogates or code points above U+10FFFF).
std::size_t sequence_length(std::string_view s, std::size_t i);

// Byte offset of the first ill-formed sequence in `s`, or nullopt when `s` is well-formed.
std::optional<std::size_t> first_invalid(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid(std::string_view s);

}  // namespace platform::utf8
