#pragma once
// The `doctor` command: health checks of the home, the registry, the perches and their spools.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace yav::doctor {

// One problem found: what the report line says, and whether --fix repairs it.
struct Finding {
  std::string line;
  bool fixable = false;
  bool fixed = false;
};

// The Psyche history's check, which lives above this room: the findings for the history
// repository in `dir` (repairing what it can when `fix`), or why it was not checked.
using HistoryCheck =
    std::function<std::expected<std::vector<Finding>, std::string>(const std::filesystem::path& dir, bool fix)>;

// Runs every check (repairing what it can when `fix`), the history through `history` when
// there is one; prints one line per check result and a closing summary. Returns 0 when healthy or
// all fixed, 1 when problems remain.
int run(bool fix, const HistoryCheck& history);

}  // namespace yav::doctor
