#pragma once
// File-system operations whose semantics differ between operating systems.
#include <filesystem>
#include <system_error>

namespace platform::fs {

// Creates `dir` and its missing parents, private to the user (0700 on POSIX). An existing
// directory, or one created concurrently, is success.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Renames `from` over `to`, replacing an existing `to` in one step.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::fs

#include <optional>

namespace platform::fs {

// Canonical absolute form of an existing, openable `path` (links resolved); nullopt otherwise.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);

// True when `path` is a regular file that only the user can change: on POSIX owned by the
// effective user and writable by neither group nor others; on Windows any regular file.
bool is_private_regular_file(const std::filesystem::path& path);

}  // namespace platform::fs

#include <expected>
#include <string>

namespace platform::fs {

// The whole content of the file at `path`, read in binary. On Windows the file is opened sharing
// delete, so a writer can rename a new version over it meanwhile (the reader keeps the old one).
// Error: the system's error (a directory is an error).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace platform::fs

namespace platform::fs {

// Creates `path` as a new empty file, private to the user, in one step that fails when any entry
// (a link included, which is never followed) has that name already. True: this call created it;
// false: something was there. Error: any other failure.
std::expected<bool, std::error_code> create_new_file(const std::filesystem::path& path);

}  // namespace platform::fs

#include <cstddef>

namespace platform::fs {

// The content of `path` when it is a regular file of at most `max_bytes`, opened without
// following a link (on Windows a reparse point is refused) and without blocking on a FIFO.
// Error: why not, in a few words ("a link", "not a regular file", "larger than the limit", or
// the system's message).
std::expected<std::string, std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes);

// True when `path` itself is a directory: not a link, junction or other reparse point to one.
bool is_plain_directory(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing is at `to`; an existing `to` is never replaced.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::fs

#include <chrono>
#include <string_view>

namespace platform::fs {

// When the file at `path` came into being: its birth time where the file system keeps one (statx
// on Linux, the creation time on Windows), else its modification time. nullopt when neither can
// be read (a missing file included). Links are followed.
std::optional<std::chrono::system_clock::time_point> birth_time(const std::filesystem::path& path);

// Writes the empty marker file `path`: creates it, or truncates an existing regular file (its
// modification time moves). A link or other non-file at the name is removed first, never followed,
// so whatever it pointed at stays untouched. Error: the system's error.
std::error_code touch_marker(const std::filesystem::path& path);

// Creates `path` as a new file holding `contents`, in one step that fails when any entry (a link
// included, never followed) has that name, and with `owner_only` private to the user (0600).
// Error: the system's error; a partly written file is removed.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view contents, bool owner_only);

}  // namespace platform::fs
