#include "common/process.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/types.hpp"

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

std::optional<std::uint32_t> find_host_ancestor(const std::vector<platform::process::ProcessEntry>& table,
                                                std::uint32_t self) {
  std::unordered_map<std::uint32_t, const platform::process::ProcessEntry*> by_pid;
  for (const auto& row : table) by_pid[row.pid] = &row;
  std::optional<std::uint32_t> first_parent;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self;
  for (int level = 0; level < MAX_LEVELS; ++level) {
    // Reused ids can make parent links loop.
    if (!visited.insert(current).second) break;
    auto it = by_pid.find(current);
    if (it == by_pid.end()) break;
    std::uint32_t parent = it->second->ppid;
    if (parent == 0) break;
    if (!first_parent) first_parent = parent;
    auto p = by_pid.find(parent);
    if (p != by_pid.end() && (names_host(p->second->exe_name) || names_host(p->second->arg0_name))) return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<std::uint32_t> get_parent_pid() {
  auto table = platform::process::snapshot();
  if (!table) return std::nullopt;
  return find_host_ancestor(*table, platform::process::current_pid());
}

std::vector<std::uint32_t> process_tree(const std::vector<platform::process::ProcessEntry>& table,
                                        std::uint32_t root) {
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  for (const auto& row : table)
    if (row.pid != row.ppid) children[row.ppid].push_back(row.pid);
  std::vector<std::uint32_t> tree{root};
  std::unordered_set<std::uint32_t> seen{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i]);
    if (it == children.end()) continue;
    for (std::uint32_t child : it->second)
      if (seen.insert(child).second) tree.push_back(child);
  }
  return tree;
}

bool terminate_process_tree(std::uint32_t root) {
  // One table for the whole tree: there are no process groups to rely on on Windows, and a
  // session leader's children may have left its group.
  std::vector<std::uint32_t> tree{root};
  if (auto table = platform::process::snapshot()) tree = process_tree(*table, root);
  const std::uint32_t self = platform::process::current_pid();
  // Children first, so none is left to be reparented and missed once its parent is gone.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (*it == self || *it == root) continue;
    (void)platform::process::terminate(*it);
  }
  if (root == self) return false;
  const bool ended = platform::process::terminate(root) || !platform::process::is_alive(root);
  // A child started between the table and the root's end: its parent id still names a member.
  if (auto table = platform::process::snapshot()) {
    const std::unordered_set<std::uint32_t> members(tree.begin(), tree.end());
    for (const auto& row : *table)
      if (row.pid != self && !members.contains(row.pid) && members.contains(row.ppid))
        (void)platform::process::terminate(row.pid);
  }
  return ended;
}

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = types::read_info_file(perch_dir / "info.json");
  if (!info) return std::nullopt;
  return info->pid.number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir) {
  auto info = types::read_info_file(perch_dir / "info.json");
  if (!info) return std::nullopt;
  return info->parent_pid;
}

}  // namespace common::process
