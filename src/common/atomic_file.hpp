#pragma once
// The one atomic file writer: every file replacement goes through it, so a reader meets the old
// file or the new one whole, never a torn one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::atomic_file {

// Writes `contents` to a temporary sibling unique to this writer, flushes it and renames it over
// `target`; the temporary is removed when the rename fails. A temporary left by a writer that
// died blocks nothing: a name found taken is passed over for the next. Error: the failed step's
// message.
std::expected<void, std::string> write(const std::filesystem::path& target, std::string_view contents);
// write() whose file gets `mode` before it is renamed into place, so the target never shows
// another mode, not even for a moment.
std::expected<void, std::string> write(const std::filesystem::path& target, std::string_view contents,
                                       std::filesystem::perms mode);
// write() whose file is dated `time` before it is renamed into place (left as written where the
// time cannot be set), so the target never shows another time, not even for a moment.
std::expected<void, std::string> write_dated(const std::filesystem::path& target, std::string_view contents,
                                             std::filesystem::file_time_type time);

}  // namespace common::atomic_file
