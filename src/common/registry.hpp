#pragma once
// Where each listening perch can be reached: table `agents` of <dir>/.registry, one row per perch
// id. Every operation opens its own connection, runs one statement and closes it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace common::registry {

// Opens (creating the file, not the directory) <dir>/.registry, sets the busy timeout and WAL, and
// creates `agents` when missing. Error: the library's message.
std::expected<sqlite::Database, std::string> open_registry(const std::filesystem::path& dir);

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

}  // namespace common::registry
