/*
 * Prints the state of each part of the home and turns each problem into a Finding, from which run
 * derives the summary and the exit code. The checks append to one shared list and print as they
 * go, directories and history first, then registry and perches if the yavery directory exists.
 * With fix set, stale registry rows are removed and dead perches soft-stopped, while directory and
 * spool problems are only reported. The history check is handed in by the caller and its findings
 * count like the others.
 */
#include "yav/doctor.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"

namespace yav::doctor {

namespace fs = std::filesystem;

namespace {

void report(const Finding& finding) {
  (void)common::diagnostics::out_line(finding.fixed ? finding.line + " (fixed)" : finding.line);
}

// The home's directories are made on first use, so an absent one is no problem; something else
// standing in a directory's place is.
void check_directories(const fs::path& home, std::vector<Finding>& findings) {
  for (const char* name : {"yavery", "psyches/tracked", "status", "pulses", "bin"}) {
    // Only the path takes native separators; the report keeps the name as listed, so
    // `psyches/tracked` reads the same on every platform.
    const fs::path dir = home / fs::path(name).make_preferred();
    std::error_code ec;
    const auto status = fs::status(dir, ec);
    if (fs::is_directory(status)) {
      (void)common::diagnostics::out_line(fmt::format("directory {}: ok", name));
    } else if (!fs::exists(status)) {
      (void)common::diagnostics::out_line(fmt::format("directory {}: absent (made on first use)", name));
    } else {
      findings.push_back({fmt::format("directory {}: not a directory: {}", name, common::utf8::from_path(dir))});
      report(findings.back());
    }
  }
}

// pid keeps the column's signed 64-bit form, so check_registry can test its range before narrowing
// it.
struct RegistryRow {
  std::string id;
  std::optional<std::int64_t> pid;
};

// Loads the whole table before anything is judged, so no statement is still stepping when
// check_registry deletes rows. A failing step discards the rows read so far and returns the error
// alone.
std::expected<std::vector<RegistryRow>, std::string> registry_rows(const fs::path& yavery) {
  auto db = common::registry::open_registry(yavery);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("SELECT id, pid FROM agents ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<RegistryRow> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    rows.push_back({stmt->column_text(0).value_or(""), stmt->column_int64(1)});
  }
}

// The id comes from the database, so it must pass as a single path component and as a valid id
// before it is joined into a path.
bool perch_exists(const std::string& id) {
  std::error_code ec;
  return common::yavery::is_path_component(id) && common::id_validate::validate_id(id) &&
         fs::is_directory(common::yavery::perch_dir(id), ec);
}

void check_registry(const fs::path& yavery, bool fix, std::vector<Finding>& findings) {
  std::error_code ec;
  if (!fs::exists(yavery / ".registry", ec)) {
    (void)common::diagnostics::out_line("registry: none yet");
    return;
  }
  auto rows = registry_rows(yavery);
  if (!rows) {
    findings.push_back({fmt::format("registry: unreadable: {}", rows.error())});
    report(findings.back());
    return;
  }
  std::size_t stale = 0;
  for (const auto& row : *rows) {
    // Without the range test the cast would wrap: 4294967296 would become 0 and name another
    // process. Absent, negative and too large values all count as no process id.
    const bool pid_ok = row.pid && *row.pid >= 0 && *row.pid <= 0xFFFFFFFF;
    const auto pid = pid_ok ? static_cast<std::uint32_t>(*row.pid) : 0u;
    std::string why;
    // The first failing test supplies the reason, going from process to perch directory to poll;
    // perch_dir in the last one is reached only with an id that perch_exists accepted.
    if (!pid_ok || !common::process::named_by_record(pid, common::registry::last_written_file(yavery)))
      why = pid_ok ? fmt::format("process {} is gone", pid) : "no process id";
    else if (!perch_exists(row.id))
      why = "no perch";
    // A living process at the id is the row's only while the perch's own poll runs.
    else if (!common::process::perch_polled(common::yavery::perch_dir(row.id)))
      why = "no poll runs";
    if (why.empty()) continue;
    ++stale;
    Finding finding{fmt::format("stale registry row: {} ({})", common::utf8::sanitize(row.id), why), true};
    // Removed only while it still names the same process, so a poll registering now survives.
    if (fix && pid_ok) finding.fixed = common::registry::unregister_agent_if_pid(row.id, pid, yavery).has_value();
    else if (fix) finding.fixed = common::registry::unregister_agent(row.id, yavery).has_value();
    findings.push_back(finding);
    report(finding);
  }
  if (stale == 0) (void)common::diagnostics::out_line(fmt::format("registry: {} row(s), ok", rows->size()));
}

// Returns nullopt for a sound spool, otherwise the reason. Failing to open, prepare or step counts
// as a fault too, and only the first row of the answer is read, so one reason may stand for
// several.
std::optional<std::string> spool_fault(const fs::path& file) {
  auto db = common::sqlite::Database::open(file);
  if (!db) return db.error();
  (void)db->set_busy_timeout(common::sqlite::kBusyTimeoutMs);
  auto stmt = db->prepare("PRAGMA quick_check");
  if (!stmt) return stmt.error();
  auto step = stmt->step();
  if (!step) return step.error();
  if (!*step) return std::string("no answer");
  auto answer = stmt->column_text(0).value_or("");
  if (answer == "ok") return std::nullopt;
  return answer;
}

void check_perches(const fs::path& yavery, bool fix, std::vector<Finding>& findings) {
  std::size_t perches = 0, dead = 0, spools = 0, bad_spools = 0;
  for (const auto& perch : common::yavery::perch_dirs(yavery).value_or(std::vector<common::yavery::PerchDir>{})) {
    const std::string& id = perch.id;
    std::error_code entry_ec;
    ++perches;
    if (fs::exists(common::yavery::ready_file(id), entry_ec) && !common::yavery::perch_process_alive(id)) {
      ++dead;
      Finding finding{fmt::format("dead perch: {} (marked ready, its process is gone)", id), true};
      if (fix) {
        cleanup::soft_stop_perch(perch.dir, id);
        // soft_stop_perch reports nothing, so success is read from the disk: the perch counts as
        // fixed once its ready file is gone.
        finding.fixed = !fs::exists(common::yavery::ready_file(id), entry_ec);
      }
      findings.push_back(finding);
      report(finding);
    }
    const fs::path spool = perch.dir / "spool.db";
    // This test follows links, while the branch below looks at the link itself; a dangling link is
    // therefore a fault, and a perch with no spool.db at all is passed over without a finding.
    if (fs::is_regular_file(spool, entry_ec)) {
      ++spools;
      if (auto fault = spool_fault(spool)) {
        ++bad_spools;
        // Never repaired here: the file may still hold undelivered messages.
        findings.push_back({fmt::format("spool failed quick_check: {} ({})", id, *fault)});
        report(findings.back());
      }
    } else if (fs::exists(fs::symlink_status(spool, entry_ec))) {
      // Something that no spool can be opened from: messages sent to this perch cannot be stored.
      ++spools;
      ++bad_spools;
      findings.push_back({fmt::format("spool unreadable: {} (not a regular file)", id)});
      report(findings.back());
    }
  }
  if (dead == 0) (void)common::diagnostics::out_line(fmt::format("perches: {}, none dead", perches));
  if (bad_spools == 0) (void)common::diagnostics::out_line(fmt::format("spools: {}, ok", spools));
}

// A history that cannot commit still lets every save say it wrote the context, so it shows here.
void check_history(const fs::path& home, bool fix, const HistoryCheck& check, std::vector<Finding>& findings) {
  const fs::path dir = home / fs::path("psyches/tracked").make_preferred();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir / ".git", ec))) {
    (void)common::diagnostics::out_line("psyche history: none yet");
    return;
  }
  auto faults = check(dir, fix);
  if (!faults) {
    (void)common::diagnostics::out_line(fmt::format("psyche history: not checked: {}", faults.error()));
    // A check that could not run is printed but adds no finding, so it leaves the exit code alone.
    return;
  }
  for (const auto& fault : *faults) {
    findings.push_back(fault);
    report(findings.back());
  }
  if (faults->empty()) (void)common::diagnostics::out_line("psyche history: ok");
}

}  // namespace

int run(bool fix, const HistoryCheck& history) {
  const fs::path home = common::yavery::kdt_home();
  (void)common::diagnostics::out_line(fmt::format("home: {}", common::utf8::from_path(home)));
  std::vector<Finding> findings;
  check_directories(home, findings);
  check_history(home, fix, history, findings);
  const fs::path yavery = home / "yavery";
  std::error_code ec;
  if (fs::is_directory(yavery, ec)) {
    check_registry(yavery, fix, findings);
    check_perches(yavery, fix, findings);
  }
  // Two stale rows and one bad spool without --fix give remaining 3 and fixable 2, so the summary
  // offers to repair 2. With --fix and both rows removed, fixed is 2 and remaining 1; the exit
  // code is still 1.
  std::size_t fixed = 0, remaining = 0, fixable = 0;
  for (const auto& f : findings) {
    if (f.fixed) ++fixed;
    else ++remaining;
    if (f.fixable && !f.fixed) ++fixable;
  }
  if (findings.empty()) (void)common::diagnostics::out_line("healthy");
  else if (remaining == 0) (void)common::diagnostics::out_line(fmt::format("fixed {} problem(s)", fixed));
  else if (fixable > 0 && !fix)
    (void)common::diagnostics::out_line(
        fmt::format("{} problem(s) found; `yav doctor --fix` repairs {}", remaining, fixable));
  else (void)common::diagnostics::out_line(fmt::format("{} problem(s) remain", remaining));
  return remaining == 0 ? 0 : 1;
}

}  // namespace yav::doctor
