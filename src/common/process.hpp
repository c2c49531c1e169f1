#pragma once
// What the rest of the system asks about processes: is one still there, is it still the one a
// record names, which agent-host process we run under, and which ids a perch record holds. Nothing here fails:
// every problem becomes false or nullopt.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/types.hpp"
#include "platform/process.hpp"

namespace common::process {

// True while the process lives (see platform::process::is_alive for the edge cases).
bool is_process_alive(std::uint32_t pid);

// The nearest of up to ten ancestors of `self` whose executable name or argv[0] name contains
// "claude" in any case, else `self`'s direct parent; nullopt when `self` is missing from
// `table`, its parent id is 0, or the table is empty. Later rows with the same id win.
std::optional<std::uint32_t> find_host_ancestor(const std::vector<platform::process::ProcessEntry>& table,
                                                std::uint32_t self);

// The same walk with each row asked of `lookup` (nullopt: that process is missing), one level
// at a time, so only the ancestors themselves are ever read.
using EntryLookup = std::function<std::optional<platform::process::ProcessEntry>(std::uint32_t)>;
std::optional<std::uint32_t> find_host_ancestor(const EntryLookup& lookup, std::uint32_t self);

// find_host_ancestor from our own id, reading one ancestor at a time (never the whole process
// table).
std::optional<std::uint32_t> get_parent_pid();

// `root` and every process descended from it in `table` (by parent id), parents before their
// children; `root` alone when it is missing from the table. Ids that loop back are taken once.
// With `related`, a row counts as a child only when related(parent, child) holds.
std::vector<std::uint32_t> process_tree(const std::vector<platform::process::ProcessEntry>& table,
                                        std::uint32_t root,
                                        const std::function<bool(std::uint32_t, std::uint32_t)>& related = {});

// When a process began: nullopt once it has ended, or where its start cannot be read.
using StartOf = std::function<std::optional<std::chrono::system_clock::time_point>(std::uint32_t)>;

// The `related` test of process_tree for the descendants of `root`: a child began no earlier than
// its parent, or, where the parent's start cannot be read (it has ended), no earlier than `root`;
// a process whose own start cannot be read is nobody's child. A Windows parent id outlives its
// process, so a younger holder of the id, or an older process naming it (wine's services name
// the long-gone process that started them), is no parent or child of it. Each start is read once.
std::function<bool(std::uint32_t, std::uint32_t)> descendant_rule(std::uint32_t root, StartOf start_of);

// True while `pid` runs and began at `start` (a platform::process::start_stamp of it); false
// once it has ended, when another process holds the id now, or when no start can be read of it.
bool runs_as(std::uint32_t pid, std::uint64_t start);

// The one test of whether a recorded process still runs: true while `pid` runs and is the
// process that `record`, the file naming it, was written for. Where the record keeps the
// process's start beside its id (`start`, a platform::process::start_stamp), the start must be
// that; where it keeps none (an older record), the process must have begun no later than the
// file was last written (give or take a second): a pid is written only once its process runs (a
// perch record keeps the time its bare pid was written, see types::write_record_text), so a
// younger process holding the id has taken it over, and where a time cannot be read the running
// process counts.
bool named_by_record(std::uint32_t pid, const std::filesystem::path& record,
                     std::optional<std::uint64_t> start = std::nullopt);

// True while the poll lock of the perch directory `perch_dir` is held: its poll (or the loop that
// runs the perch) runs. Creates nothing.
bool perch_polled(const std::filesystem::path& perch_dir);

// True while the numeric pid of a perch record read from `record` names that perch's running
// poll: the perch's poll lock is held (perch_polled of the record's directory) and named_by_record
// holds; false for a text pid. A process that merely holds the id is never the poll.
bool record_pid_alive(const types::InfoJson& info, const std::filesystem::path& record);
// named_by_record for the parent_pid of a perch record read from `record` (false for none).
bool record_parent_alive(const types::InfoJson& info, const std::filesystem::path& record);

// Ends `root` and its descendants from a fresh process table, children first and `root` last,
// never our own process. Whether `root` may be ended at all is the caller's test. True when
// `root` was ended (or had ended meanwhile).
// `caller` names the reason in the trace line of each end.
bool terminate_process_tree(std::uint32_t root, std::string_view caller);

// The trace line of one end about to be aimed: the pid, the start it is checked against, and who
// asks (`caller`).
void trace_end(std::uint32_t pid, std::chrono::system_clock::time_point began, std::string_view caller);

// The numeric pid of the record in <perch_dir>/info.json; nullopt for a text pid or a missing,
// unreadable or malformed record.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

// The parent_pid of the record in <perch_dir>/info.json, when it has one.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

}  // namespace common::process
