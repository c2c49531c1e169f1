#pragma once
// The drop files a Self agent leaves for its Psyche in the project's `.claude` directory: the one
// test of which of them are taken up, shared by whoever announces them and whoever takes them.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/fs.hpp"

namespace common::drop_file {

// Largest drop file taken up.
inline constexpr std::size_t LIMIT = 1024 * 1024;

// How a drop file is read: the user's own regular file of at most LIMIT, never through a link.
inline constexpr platform::fs::ReadOptions READ_OPTIONS{
    .max_bytes = LIMIT, .links = platform::fs::Links::refuse, .owner = platform::fs::Owner::user};

// Whether the drop file at `path` would be taken up: false when nothing is there; true for a
// regular file of at most LIMIT that the user owns, in a directory that is not a link. Error: why
// it is refused ("a link", "not a regular file", "larger than 1 MiB", "owned by another user",
// "its directory is a link", or the system's message). Reads no content.
std::expected<bool, std::string> takeable(const std::filesystem::path& path);

// `why` from a platform reader's refusal, in the words of takeable.
std::string refusal_words(const std::string& why);

}  // namespace common::drop_file
