#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/utf8.hpp"

namespace common::sqlite {

namespace {

std::unexpected<std::string> error_of(sqlite3* db, int rc) {
  // The connection's message describes the latest failure best; fall back to the code's text.
  if (db != nullptr && sqlite3_errcode(db) == rc) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return std::unexpected(std::string(sqlite3_errstr(rc)));
}

// The log is kept between runs, so it is there at every open but the first. Opened with "create",
// the library syncs the directory at the first commit of every process: a second sync per send,
// for a name that the process which made the log synced already. A log that exists is opened as
// it is; a missing one is made and its directory synced as before.
sqlite3_vfs g_kept_log_vfs;
sqlite3_vfs* g_system_vfs = nullptr;

int open_kept_log(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out) {
  sqlite3_vfs* base = g_system_vfs;
  const int kept = SQLITE_OPEN_WAL | SQLITE_OPEN_CREATE;
  if ((flags & kept) == kept) {
    int got = 0;
    if (base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, &got) == SQLITE_OK) {
      // Refused for writing, the library tries again read-only: a log that another connection
      // made between the two tries would open read-only here. The open with "create" tells.
      if ((got & SQLITE_OPEN_READONLY) == 0) {
        if (out != nullptr) *out = got;
        return SQLITE_OK;
      }
      file->pMethods->xClose(file);
      file->pMethods = nullptr;
    }
  }
  return base->xOpen(base, name, file, flags, out);
}

// Each process opens a connection or two for a few rows. The library's defaults prepare for long
// sessions: every connection allocates and threads a lookaside buffer (120 KB) and a bulk page
// cache, which in a short process costs more page faults than the rows themselves.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before the library initialises; later these fail harmlessly and the defaults stay.
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_vfs* base = sqlite3_vfs_find(nullptr)) {
      g_system_vfs = base;
      // A copy that keeps the system's own data, which its other methods read.
      g_kept_log_vfs = *base;
      g_kept_log_vfs.zName = "yav-kept-log";
      g_kept_log_vfs.xOpen = open_kept_log;
      sqlite3_vfs_register(&g_kept_log_vfs, 1);
    }
  });
}

// A process that finds no other connection rebuilds the log's index by reading the whole log, and
// cannot tell which of its frames a checkpoint copied already: such a log would only grow, every
// commit checkpointing all of it again. A log that has grown this long is copied into the
// database and emptied instead, so it stays short at the cost of one checkpoint every few dozen
// commits.
constexpr int kCheckpointFrames = 64;

int empty_long_log(void*, sqlite3* db, const char* name, int frames) {
  if (frames >= kCheckpointFrames)
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return SQLITE_OK;
}

// One connection to `name` opened with `flags`. Closing it never checkpoints: the last connection
// to close would otherwise checkpoint and delete the log and its index, so the next one, in a
// process a moment later, had to create and sync them again (and a reader cannot checkpoint).
Result<sqlite3*> open_connection(const std::string& name, int flags) {
  configure_library_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(msg));
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

}  // namespace

bool is_contention(std::string_view error) {
  for (int rc : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_PROTOCOL})
    if (error == sqlite3_errstr(rc)) return true;
  return error == "database schema is locked" || error.starts_with("database table is locked");
}

Result<Database> Database::open(const std::filesystem::path& file) {
  auto db = open_connection(utf8::from_path(file), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return std::unexpected(db.error());
  sqlite3_wal_hook(*db, empty_long_log, nullptr);
  return Database(*db);
}

Result<Database> Database::open_read_only(const std::filesystem::path& file) {
  // Only a URI name takes the option; the characters it reads as its own are escaped in the path.
  std::string uri = "file:";
  for (char c : utf8::from_path(file)) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else uri += c;
  }
  uri += "?readonly_shm=1";
  auto db = open_connection(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db) return std::unexpected(db.error());
  return Database(*db);
}

struct Database::BusyWait {
  int ms = 0;
  std::chrono::steady_clock::time_point since;
};

// The library's own timeout backs off to 100 ms naps while a lock is held for about one commit,
// so several writers mostly slept; short naps keep the lock busy instead.
int Database::wait_for_lock(void* arg, int count) {
  auto* wait = static_cast<BusyWait*>(arg);
  auto now = common::time::now_monotonic();
  if (count == 0) wait->since = now;
  if (now - wait->since >= std::chrono::milliseconds(wait->ms)) return 0;
  std::this_thread::sleep_for(count < 20 ? std::chrono::microseconds(200) : std::chrono::microseconds(1000));
  return 1;
}

Database::Database(sqlite3* db) : db_(db), busy_(std::make_unique<BusyWait>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Database::~Database() { sqlite3_close(db_); }

Result<void> Database::set_busy_timeout(int ms) {
  busy_->ms = ms;
  int rc = sqlite3_busy_handler(db_, ms > 0 ? wait_for_lock : nullptr, busy_.get());
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Result<void> Database::exec(Sql sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(std::move(msg));
  }
  return {};
}

Result<void> Database::enable_wal(int timeout_ms) {
  auto deadline = common::time::now_monotonic() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xFF) != SQLITE_BUSY || common::time::now_monotonic() >= deadline) return error_of(db_, rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::int64_t> Database::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto v = *row ? stmt->column_int64(0) : std::nullopt;
  if (!v) return std::unexpected(std::string("PRAGMA user_version returned no integer"));
  return *v;
}

Result<Statement> Database::prepare(Sql sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error_of(db_, rc);
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Result<void> Statement::bind(int index, std::string_view value) {
  // A non-null pointer even for "" keeps an empty text from binding as NULL.
  int rc = sqlite3_bind_text64(stmt_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

std::optional<std::int64_t> Statement::column_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::string> Statement::column_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<size_t>(n));
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<Transaction> Transaction::begin_immediate(Database& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT");
  // A failed COMMIT can leave the transaction open; the destructor's ROLLBACK then ends it.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace common::sqlite
