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
