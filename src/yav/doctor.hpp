#pragma once
// The `doctor` command: health checks of the home, the registry, the perches and their spools.
#include <string>
#include <vector>

namespace yav::doctor {

// One problem found: what the report line says, and whether --fix repairs it.
struct Finding {
  std::string line;
  bool fixable = false;
  bool fixed = false;
};

// Runs every check (repairing what it can when `fix`); prints one line per check result and a
// closing summary. Returns 0 when healthy or all fixed, 1 when problems remain.
int run(bool fix);

}  // namespace yav::doctor
