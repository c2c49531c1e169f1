#pragma once
// UTF-8 repair and trimming, UTF-8 <-> path conversion, and UTF-8 text files (the validator is
// platform::utf8).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"

namespace common::utf8 {

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

// `s` without the Unicode white space (the White_Space property) at its start; ill-formed bytes
// are not white space.
std::string_view trim_start(std::string_view s);

// `s` without Unicode white space at its end.
std::string_view trim_end(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);

// Path from UTF-8 text (never the ANSI code page on Windows).
std::filesystem::path to_path(std::string_view s);

// Path as UTF-8 text; characters that cannot be represented become U+FFFD.
std::string from_path(const std::filesystem::path& p);

// The whole file at `path` (read as platform::fs::read_file does) when it is valid UTF-8.
// Error: the system's reason, or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  platform::fs::ReadOptions options = {});

}  // namespace common::utf8
