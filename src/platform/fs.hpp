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

// True when `path` names something, links followed (a link to nothing is nothing); a failure to
// look reads as nothing there.
bool present(const std::filesystem::path& path);
// True when the entry `path` itself is there, a link to nothing included; a failure to look reads
// as nothing there.
bool entry_present(const std::filesystem::path& path);

}  // namespace platform::fs

#include <optional>

namespace platform::fs {

// Canonical absolute form of an existing, openable `path` (links resolved); nullopt otherwise.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);

}  // namespace platform::fs

#include <cstddef>
#include <expected>
#include <string>

namespace platform::fs {

// Largest file read_file takes unless told otherwise: far above any record, context or settings
// file, far below what would hurt to hold in memory.
inline constexpr std::size_t READ_LIMIT = 64u * 1024u * 1024u;

enum class Links { follow, refuse };
// Whose file is read: anyone's, or only the user's own (the effective user on POSIX, the token's
// user or its default owner on Windows), checked on what was opened.
enum class Owner { anyone, user };

struct ReadOptions {
  std::size_t max_bytes = READ_LIMIT;
  Links links = Links::follow;  // refuse: a link (on Windows any reparse point) at `path` is not read
  Owner owner = Owner::anyone;
};

// Why read_file left a file it could open unread; error codes of their own category, whose
// messages are "a link", "not a regular file", "larger than the limit" and "owned by another user".
enum class Refusal { link = 1, not_regular_file, too_large, other_owner };
std::error_code make_error_code(Refusal refusal);

// The whole content of the regular file at `path`, read in binary: opened without blocking (a
// FIFO or device is refused, never waited on or drained) and read up to `max_bytes` (a file that
// is or grows larger is refused). On Windows the file is opened sharing delete, so a writer can
// rename a new version over it meanwhile (the reader keeps the old one). Error: a Refusal or the
// system's error (a directory is an error).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, ReadOptions options = {});
// The checks of read_file on what is opened, without reading: no error when read_file would read it.
std::error_code check_file(const std::filesystem::path& path, ReadOptions options = {});

}  // namespace platform::fs

template <>
struct std::is_error_code_enum<platform::fs::Refusal> : std::true_type {};

namespace platform::fs {

// Creates `path` as a new empty file, private to the user, in one step that fails when any entry
// (a link included, which is never followed) has that name already. True: this call created it;
// false: something was there. Error: any other failure.
std::expected<bool, std::error_code> create_new_file(const std::filesystem::path& path);

}  // namespace platform::fs

namespace platform::fs {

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

namespace platform::fs {

// Appends `contents` to the regular file at `path`, creating it when missing; with
// `on_new_line`, a line feed goes first when the file does not end with one. A link at `path`
// (on Windows any reparse point) is never followed, and a FIFO or device is refused without
// blocking or writing. Error: a Refusal or the system's error.
std::error_code append_file(const std::filesystem::path& path, std::string_view contents, bool on_new_line);

// The refusals of open_private_file, in a few words: "a link", "not a regular file", "not a
// directory", "owned by another user", "writable by others", "larger than the limit", or the
// system's message. The owner is the effective user on POSIX, the token's user (or its default
// owner) on Windows; "others" are group and others on POSIX, any account but the user, the system
// and the administrators on Windows.

// A regular file that only the user controls, as it was opened and checked.
struct PrivateFile {
  std::string bytes;  // empty unless read
  std::filesystem::perms mode = std::filesystem::perms::none;
};

// The regular file `rel` (a relative path of plain names) beneath the directory `base`: every entry
// below `base` is opened without following a link, and each of `base`, the directories on the way
// and the file is checked as opened and refused when another user owns it or others may write it.
// With `read`, its content (at most `max_bytes`), read from what was checked. Error: the entry's
// path, ": " and why.
std::expected<PrivateFile, std::string> open_private_file(const std::filesystem::path& base,
                                                          const std::filesystem::path& rel, bool read,
                                                          std::size_t max_bytes);

}  // namespace platform::fs
