#pragma once
// What the rest of the system asks about processes, by id alone: is one still there, which
// agent-host process we run under, and which ids a perch record holds. Nothing here fails:
// every problem becomes false or nullopt.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process.hpp"

namespace common::process {

// True while the process lives (see platform::process::is_alive for the edge cases).
bool is_process_alive(std::uint32_t pid);

// The nearest of up to ten ancestors of `self` whose executable name or argv[0] name contains
// "claude" in any case, else `self`'s direct parent; nullopt when `self` is missing from
// `table`, its parent id is 0, or the table is empty. Later rows with the same id win.
std::optional<std::uint32_t> find_host_ancestor(const std::vector<platform::process::ProcessEntry>& table,
                                                std::uint32_t self);

// find_host_ancestor over a fresh snapshot and our own id; nullopt when no snapshot is taken.
std::optional<std::uint32_t> get_parent_pid();

// `root` and every process descended from it in `table` (by parent id), parents before their
// children; `root` alone when it is missing from the table. Ids that loop back are taken once.
std::vector<std::uint32_t> process_tree(const std::vector<platform::process::ProcessEntry>& table,
                                        std::uint32_t root);

// Ends `root` and its descendants from a fresh process table, children first and `root` last,
// never our own process. Whether `root` may be ended at all is the caller's test. True when
// `root` was ended (or had ended meanwhile).
bool terminate_process_tree(std::uint32_t root);

// The numeric pid of the record in <perch_dir>/info.json; nullopt for a text pid or a missing,
// unreadable or malformed record.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

// The parent_pid of the record in <perch_dir>/info.json, when it has one.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace common::process
