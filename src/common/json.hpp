#pragma once
// The one JSON reader: strict RFC 8259 text, members kept in order, repeated keys reported
// (nlohmann keeps the last value of a repeated key silently).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::json {

// A key that occurs more than once in one object.
struct Duplicate {
  std::string object;  // JSON pointer of the object holding the key ("" for the top level)
  std::string key;
};

// A parsed text; a repeated key holds its last value at its first position.
struct Document {
  nlohmann::ordered_json value;
  std::vector<Duplicate> duplicates;  // in the order the repeats occur

  // The first repeated key directly inside the object at `object` (a JSON pointer), if any.
  const Duplicate* first_duplicate_in(std::string_view object) const;
};

// Parses exactly one JSON value with optional whitespace around it; the text must be valid UTF-8.
// Error: a one-line description of the first syntax fault. Never throws.
std::expected<Document, std::string> parse(std::string_view text);

// Reads the whole file in binary mode and parses it. Error: unreadable file or a syntax fault.
std::expected<Document, std::string> parse_file(const std::filesystem::path& path);

// The value when it is an integer written without fraction or exponent, from 0 to 2^32-1.
std::optional<std::uint32_t> as_u32(const nlohmann::ordered_json& v);

}  // namespace common::json
