#pragma once
// The one SQLite layer: owning handles for a connection, a prepared statement and a write
// transaction. Statement texts are compile-time constants; values only ever travel as bound
// parameters.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

template <class T>
using Result = std::expected<T, std::string>;

// How long a connection to the spool or the registry waits for another process's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// Statement text; only a constant expression (a literal) converts, so no text is built from values.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

class Statement;

// True when `error` is the library's text for a lock held by another connection (busy, locked,
// or the WAL locking protocol giving up): worth trying again later, unlike every other failure.
bool is_contention(std::string_view error);

// One open connection; closed on destruction.
class Database {
 public:
  // Opens `file` for reading and writing, creating it when missing. Closing the connection never
  // checkpoints: the write-ahead log and its index stay for the next process; a commit that finds
  // the log grown long copies it into the database and empties it. Error: the library's message.
  static Result<Database> open(const std::filesystem::path& file);
  // Opens the existing `file` for reading only. Its write-ahead log's shared index is used when a
  // writer keeps one; when none does, the log is read without setting the index up, which a
  // first writing connection would have to rebuild. The library shares one index among the
  // connections of a process: while a reader that set it up is open, another connection to the
  // file here cannot write. Error: the library's message.
  static Result<Database> open_read_only(const std::filesystem::path& file);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Makes every later statement wait up to `ms` milliseconds for a lock before failing busy,
  // retrying every millisecond or less.
  Result<void> set_busy_timeout(int ms);
  // Switches to write-ahead logging. A busy failure is retried for up to `timeout_ms`: the switch
  // of a new file needs an exclusive lock for which SQLite does not always wait itself.
  Result<void> enable_wal(int timeout_ms);
  // The database's schema version (PRAGMA user_version; 0 in a new file).
  Result<std::int64_t> user_version();
  // Runs `sql` (one or more statements, no parameters), discarding any rows.
  Result<void> exec(Sql sql);
  // Compiles one statement.
  Result<Statement> prepare(Sql sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // Rowid of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;

 private:
  struct BusyWait;
  static int wait_for_lock(void* wait, int count);
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<BusyWait> busy_;
  friend class Statement;
};

// A prepared statement; finalized on destruction. Parameter and column indices follow SQLite:
// parameters from 1 (?1), columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds a signed 64-bit integer to parameter `index`.
  Result<void> bind(int index, std::int64_t value);
  // Binds a copy of `value` as TEXT to parameter `index`.
  Result<void> bind(int index, std::string_view value);
  // Advances: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps to completion, discarding rows.
  Result<void> run();
  // Clears the result so the statement can run again with its bindings kept.
  Result<void> reset();

  // The column as an integer, only when it is stored as INTEGER (no conversion).
  std::optional<std::int64_t> column_int64(int col) const;
  // The column's bytes, only when it is stored as TEXT (no conversion).
  std::optional<std::string> column_text(int col) const;
  // True when the column holds NULL (a LEFT JOIN that matched nothing).
  bool column_is_null(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  friend class Database;
};

// A write transaction taken with BEGIN IMMEDIATE; rolled back on destruction unless committed.
class Transaction {
 public:
  // Takes the write lock now (waiting up to the busy timeout). Error: the library's message.
  static Result<Transaction> begin_immediate(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; after an error the transaction is rolled back on destruction.
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace common::sqlite
