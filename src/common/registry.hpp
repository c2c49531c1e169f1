#pragma once
// Where each listening perch can be reached: table `agents` of <dir>/.registry, one row per perch
// id. Each operation taking a directory opens its own connection, runs one statement and closes
// it; the same operations on an open connection let one process use a single connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace common::registry {

// Opens (creating the file, not the directory) <dir>/.registry and sets the busy timeout. A
// database not yet made by us (its schema version says so) is switched to WAL, gets `agents`
// and the version; one made already is used as it is. Error: the library's message.
std::expected<sqlite::Database, std::string> open_registry(const std::filesystem::path& dir);

// The registry opened for reading only, as a send looks up a perch: without the set-up of the
// log's shared index that the first writing connection of each process makes. A registry that
// cannot be read so (missing, without the table, its index needing a writer) is opened with
// open_registry instead; one of an older schema version is read as it is. While it is open, this
// process opens no writing connection to the registry: that one would share the reader's index
// and fail to write.
std::expected<sqlite::Database, std::string> open_registry_to_read(const std::filesystem::path& dir);

// The registry mark, <dir>/.registry-mark: a token that every change made here replaces, so that
// a reader keeping what it read (registry_snapshot) knows when that is stale.
std::filesystem::path mark_file(const std::filesystem::path& dir);
// Replaces the mark with a fresh token; when it cannot be written the mark is removed, so it never
// vouches for a change it missed. The token written, or nullopt.
std::optional<std::string> move_mark(const std::filesystem::path& dir);

// The registry's file written last, as the record of its rows: a row stays in the write-ahead
// log until a checkpoint copies it into the database file. <dir>/.registry when neither exists.
std::filesystem::path last_written_file(const std::filesystem::path& dir);

// Writes or replaces the row of `id`: `address` ("127.0.0.1:<port>"), this process's id and
// format_timestamp of now. Error: the library's message.
std::expected<void, std::string> register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& dir);

// The registered address of `id`; nullopt for no row, any failure, or a value that is not text.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);

// The registered process id of `id`; nullopt for no row, any failure, or a value that is not an
// integer from 0 to 4294967295.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);

// Deletes the row of `id`; no row is success. Error: the library's message.
std::expected<void, std::string> unregister_agent(std::string_view id, const std::filesystem::path& dir);

// Deletes the row of `id` only while it still names process `pid`, so a newer registration of the
// same id survives; no such row is success. Error: the library's message.
std::expected<void, std::string> unregister_agent_if_pid(std::string_view id, std::uint32_t pid,
                                                         const std::filesystem::path& dir);

// The row of `id` read once: its address (nullopt unless text) and process id (nullopt unless an
// integer from 0 to 4294967295). nullopt for no row or any failure.
struct Registration {
  std::optional<std::string> address;
  std::optional<std::uint32_t> pid;
};
std::optional<Registration> lookup(sqlite::Database& db, std::string_view id);
// The registration in the current row of a select: the address at `column`, the process id after it.
Registration registration_at(const sqlite::Statement& row, int column);

// The same lookups and deletion on an open registry.
std::optional<std::string> lookup_address(sqlite::Database& db, std::string_view id);
std::optional<std::uint32_t> lookup_pid(sqlite::Database& db, std::string_view id);
std::expected<void, std::string> unregister_agent_if_pid(sqlite::Database& db, std::string_view id, std::uint32_t pid);

}  // namespace common::registry
