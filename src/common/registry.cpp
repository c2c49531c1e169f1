#include "common/registry.hpp"

#include "common/time.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"

namespace common::registry {

namespace fs = std::filesystem;
using sqlite::Database;

namespace {

constexpr std::string_view kFileName = ".registry";
// Version 1: WAL mode and the `agents` table are set.
constexpr std::int64_t kSchemaVersion = 1;
constexpr const char* kLookup = "SELECT address, pid FROM agents WHERE id = ?1";

// A process that opens the registry while no other has it open first rebuilds the log's index
// from the whole log, about twenty page faults before its first row. Changes are rare (the file
// is made, a listener starts or ends) and reads are every send: each change empties the log into
// the table, so a send to an offline perch reads the table alone. Busy or failed, it is only
// tried again at the next change.
void empty_log(Database& db) { (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

}  // namespace

fs::path mark_file(const fs::path& dir) { return dir / ".registry-mark"; }

std::optional<std::string> move_mark(const fs::path& dir) { return yavery::move_mark(mark_file(dir)); }

fs::path last_written_file(const fs::path& dir) {
  const fs::path db = dir / kFileName, wal = dir / (std::string(kFileName) + "-wal");
  std::error_code db_ec, wal_ec;
  const auto db_time = fs::last_write_time(db, db_ec);
  const auto wal_time = fs::last_write_time(wal, wal_ec);
  if (wal_ec) return db;
  return db_ec || wal_time > db_time ? wal : db;
}

std::expected<Database, std::string> open_registry(const fs::path& dir) {
  auto db = Database::open(dir / kFileName);
  if (!db) return db;
  // The timeout comes first so that two processes creating the file at once wait for the WAL
  // switch instead of failing busy.
  if (auto r = db->set_busy_timeout(sqlite::kBusyTimeoutMs); !r) return std::unexpected(r.error());
  // WAL mode and the table stay with the file: a database made once needs neither again.
  auto version = db->user_version();
  if (!version) return std::unexpected(version.error());
  if (*version >= kSchemaVersion) return db;
  if (auto r = db->enable_wal(sqlite::kBusyTimeoutMs); !r) return std::unexpected(r.error());
  if (auto r = db->exec("CREATE TABLE IF NOT EXISTS agents (\n"
                        "            id TEXT PRIMARY KEY,\n"
                        "            address TEXT NOT NULL,\n"
                        "            pid INTEGER NOT NULL,\n"
                        "            started TEXT NOT NULL\n"
                        "        )");
      !r) {
    return std::unexpected(r.error());
  }
  // A lost write here only makes the next open set the same things again.
  (void)db->exec("PRAGMA user_version = 1");
  empty_log(*db);
  // The registry's first mark: from here on its readers may keep what they read.
  (void)move_mark(dir);
  return db;
}

std::expected<Database, std::string> open_registry_to_read(const fs::path& dir) {
  {
    auto db = Database::open_read_only(dir / kFileName);
    // Preparing the lookup reads the schema, so a file that can be read so and has the table is
    // served as it is: a reader sets nothing up, and a read of the version was a transaction more.
    if (db && db->set_busy_timeout(sqlite::kBusyTimeoutMs) && db->prepare(kLookup)) return db;
  }
  return open_registry(dir);
}

std::expected<void, std::string> register_agent(std::string_view id, std::string_view address, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  std::string started = time::format_timestamp();
  auto pid = static_cast<std::int64_t>(platform::process::current_pid());
  auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(stmt.error());
  std::expected<void, std::string> r = stmt->bind(1, id);
  if (r) r = stmt->bind(2, address);
  if (r) r = stmt->bind(3, pid);
  if (r) r = stmt->bind(4, std::string_view(started));
  if (r) r = stmt->run();
  if (r) empty_log(*db);
  (void)move_mark(dir);
  return r;
}

std::optional<Registration> lookup(Database& db, std::string_view id) {
  auto stmt = db.prepare(kLookup);
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return registration_at(*stmt, 0);
}

Registration registration_at(const sqlite::Statement& row, int column) {
  Registration found{row.column_text(column), std::nullopt};
  if (auto pid = row.column_int64(column + 1); pid && *pid >= 0 && *pid <= 0xFFFFFFFFLL)
    found.pid = static_cast<std::uint32_t>(*pid);
  return found;
}

std::optional<std::string> lookup_address(Database& db, std::string_view id) {
  auto found = lookup(db, id);
  return found ? found->address : std::nullopt;
}

std::optional<std::uint32_t> lookup_pid(Database& db, std::string_view id) {
  auto found = lookup(db, id);
  return found ? found->pid : std::nullopt;
}

std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  return lookup_address(*db, id);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::nullopt;
  return lookup_pid(*db, id);
}

std::expected<void, std::string> unregister_agent(std::string_view id, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("DELETE FROM agents WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::expected<void, std::string> r = stmt->bind(1, id);
  if (r) r = stmt->run();
  if (r) empty_log(*db);
  (void)move_mark(dir);
  return r;
}

std::expected<void, std::string> unregister_agent_if_pid(std::string_view id, std::uint32_t pid, const fs::path& dir) {
  auto db = open_registry(dir);
  if (!db) return std::unexpected(db.error());
  auto r = unregister_agent_if_pid(*db, id, pid);
  (void)move_mark(dir);
  return r;
}

std::expected<void, std::string> unregister_agent_if_pid(Database& db, std::string_view id, std::uint32_t pid) {
  auto stmt = db.prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  std::expected<void, std::string> r = stmt->bind(1, id);
  if (r) r = stmt->bind(2, static_cast<std::int64_t>(pid));
  if (r) r = stmt->run();
  if (r) empty_log(db);
  return r;
}

}  // namespace common::registry
