#include "common/process.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "platform/file_lock.hpp"

namespace common::process {

namespace {

constexpr int MAX_LEVELS = 10;

// "claude" holds only ASCII letters, and no other code point lower-cases to one of them, so
// ASCII folding decides the match exactly as full lower-casing would.
bool names_host(const std::string& name) {
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("claude") != std::string::npos;
}

}  // namespace

bool is_process_alive(std::uint32_t pid) { return platform::process::is_alive(pid); }

std::optional<std::uint32_t> find_host_ancestor(const EntryLookup& lookup, std::uint32_t self) {
  std::optional<std::uint32_t> first_parent;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self;
  // The row of the parent tested at one level is the row walked from at the next.
  std::optional<platform::process::ProcessEntry> row = lookup(current);
  for (int level = 0; level < MAX_LEVELS; ++level) {
    // Reused ids can make parent links loop.
    if (!visited.insert(current).second) break;
    if (!row) break;
    std::uint32_t parent = row->ppid;
    if (parent == 0) break;
    if (!first_parent) first_parent = parent;
    row = lookup(parent);
    if (row && (names_host(row->exe_name) || names_host(row->arg0_name))) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> find_host_ancestor(const std::vector<platform::process::ProcessEntry>& table,
                                                std::uint32_t self) {
  std::unordered_map<std::uint32_t, const platform::process::ProcessEntry*> by_pid;
  for (const auto& row : table) by_pid[row.pid] = &row;
  return find_host_ancestor(
      [&](std::uint32_t pid) -> std::optional<platform::process::ProcessEntry> {
        auto it = by_pid.find(pid);
        if (it == by_pid.end()) return std::nullopt;
        return *it->second;
      },
      self);
}

std::optional<std::uint32_t> get_parent_pid() {
  // Walked afresh on every call: a long-running process (a wrapper, the Spine) outlives its parent
  // and is handed to another, and must record the one it has now.
  return find_host_ancestor(EntryLookup(platform::process::entry), platform::process::current_pid());
}

std::vector<std::uint32_t> process_tree(const std::vector<platform::process::ProcessEntry>& table,
                                        std::uint32_t root,
                                        const std::function<bool(std::uint32_t, std::uint32_t)>& related) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& row : table)
    if (row.pid != row.ppid) children[row.ppid].push_back(row.pid);
  std::vector<std::uint32_t> tree{root};
  std::unordered_set<std::uint32_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i]);
    if (it == children.end()) continue;
    for (std::uint32_t child : it->second)
      if ((!related || related(tree[i], child)) && seen.insert(child).second) tree.push_back(child);
  }
  return tree;
}

std::function<bool(std::uint32_t, std::uint32_t)> descendant_rule(std::uint32_t root, StartOf start_of) {
  auto known = std::make_shared<std::unordered_map<std::uint32_t, std::optional<std::chrono::system_clock::time_point>>>();
  auto began = [known, start_of = std::move(start_of)](std::uint32_t pid) {
    auto it = known->find(pid);
    if (it == known->end()) it = known->emplace(pid, start_of(pid)).first;
    return it->second;
  };
  return [root, began](std::uint32_t parent, std::uint32_t child) {
    const auto c = began(child);
    if (!c) return false;
    auto p = began(parent);
    if (!p) p = began(root);
    return p && *c >= *p;
  };
}

bool terminate_process_tree(std::uint32_t root, std::string_view caller) {
  // Each start is read once, while the tree still runs: it tells the tree's members apart from
  // older processes naming a reused parent id, and it is what each end is checked against.
  auto known = std::make_shared<std::unordered_map<std::uint32_t, std::optional<std::chrono::system_clock::time_point>>>();
  StartOf began = [known](std::uint32_t pid) {
    auto it = known->find(pid);
    if (it == known->end()) it = known->emplace(pid, platform::process::start_time(pid)).first;
    return it->second;
  };
  auto related = descendant_rule(root, began);
  // An id can pass to a new process at once (on Windows): only the process that began then ends.
  auto end = [&](std::uint32_t pid) {
    const auto at = began(pid);
    if (!at) return false;
    trace_end(pid, *at, fmt::format("{}, tree of {}", caller, root));
    return platform::process::terminate_if_began(pid, *at);
  };
  // One table for the whole tree: there are no process groups to rely on on Windows, and a
  // session leader's children may have left its group.
  std::vector<std::uint32_t> tree{root};
  if (auto table = platform::process::snapshot()) tree = process_tree(*table, root, related);
  for (std::uint32_t member : tree) (void)began(member);
  const std::uint32_t self = platform::process::current_pid();
  // Children first, so none is left to be reparented and missed once its parent is gone.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (*it == self || *it == root) continue;
    (void)end(*it);
  }
  if (root == self) return false;
  const bool ended = end(root) || !platform::process::is_alive(root);
  // A child started between the table and the root's end: its parent id still names a member.
  if (auto table = platform::process::snapshot()) {
    const std::unordered_set<std::uint32_t> members(tree.begin(), tree.end());
    for (const auto& row : *table)
      if (row.pid != self && !members.contains(row.pid) && members.contains(row.ppid) && related(row.ppid, row.pid))
        (void)end(row.pid);
  }
  return ended;
}

void trace_end(std::uint32_t pid, std::chrono::system_clock::time_point began, std::string_view caller) {
  if (!trace::enabled()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(began.time_since_epoch()).count();
  trace::line("process", fmt::format("ending pid {} (began {} ms after the epoch) from pid {}: {}", pid, ms,
                                     platform::process::current_pid(), caller));
}

bool runs_as(std::uint32_t pid, std::uint64_t start) {
  // The system's own count, so no step of the wall clock moves it.
  if (!platform::process::is_alive(pid)) return false;
  const auto began = platform::process::start_stamp(pid);
  return began && *began == start;
}

bool named_by_record(std::uint32_t pid, const std::filesystem::path& record, std::optional<std::uint64_t> start) {
  if (start) return runs_as(pid, *start);
  if (!platform::process::is_alive(pid)) return false;
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(record, ec);
  auto began = platform::process::start_time(pid);
  if (ec || !began) return true;
  // File and process times come from one clock; the second covers its coarsest steps.
  return *began <= std::chrono::file_clock::to_sys(written) + std::chrono::seconds(1);
}

bool perch_polled(const std::filesystem::path& perch_dir) {
  return platform::file_lock::is_held(perch_dir / yavery::kPollLockName);
}

bool record_pid_alive(const types::InfoJson& info, const std::filesystem::path& record) {
  auto pid = info.pid.number();
  // The lock first: an id that passed to another process says nothing about the perch, however
  // its record's time or a start read meanwhile turn out.
  return pid && perch_polled(record.parent_path()) && named_by_record(*pid, record, info.pid_start);
}

bool record_parent_alive(const types::InfoJson& info, const std::filesystem::path& record) {
  return info.parent_pid && named_by_record(*info.parent_pid, record, info.parent_pid_start);
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = types::read_info_file(perch_dir / yavery::kInfoFileName);
  if (!info) return std::nullopt;
  return info->pid.number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = types::read_info_file(perch_dir / yavery::kInfoFileName);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

}  // namespace common::process
