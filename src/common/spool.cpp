#include "common/spool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common::spool {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Version 1: WAL mode, and `messages` with its `delivered` and `deferred` columns. Version 2: the
// table `message_progress`. Version 3: the table `message_claims`. Version 4 remade those two in
// other shapes; version 5 keeps them in whichever of the two shapes it finds, as their releases
// read and write them, and adds `message_session_progress`, `message_claim_starts` and
// `message_claim_times` beside them (a spool made before the last of these gets it from its first
// writer, which mends the side tables before it writes). Version 6: the column `arrived_us` of
// `messages`, which no release before it reads or remakes (each names the columns it inserts), so
// their rows simply leave it empty.
constexpr std::int64_t kSchemaVersion = 6;

enum class Filter { Any, NonDeferred };

Result<void> check_perch(std::string_view perch) {
  if (yavery::is_path_component(perch)) return {};
  return std::unexpected(
      fmt::format("invalid perch id '{}': not a single path component", utf8::sanitize(perch)));
}

// How a connection shares the spool: `Alone` holds the file itself from its first read to its
// close, and fails at once while another connection has it.
enum class Sharing { Shared, Alone };

Result<Database> open_spool_as(std::string_view perch, const fs::path& root, Sharing sharing,
                               int busy_ms = sqlite::kBusyTimeoutMs);

// The side tables beside `messages`, which the program alone reads and writes; `messages` itself
// stays as every version of the program made it. After an update a session keeps its older
// hooks while its poll runs the newer program, so builds of every version share one spool, and
// each older one remakes `message_progress` or `message_claims` when it finds them in a shape it
// does not make: version 3 (and 2, for progress) in one shape, version 4 in another. So this
// program keeps either shape where it finds it, rows and all, reads it and writes it in that
// shape, and makes one only where none is, in the shape of version 3, which the most builds read.
// It never turns one of those shapes into the other: a running older build would only turn it
// back, and the rows with it. Its own tables, `message_session_progress` and
// `message_claim_starts`, keep the progress and claims whatever becomes of those two.
// A table of a shape that no version makes, found where one of them belongs, is renamed to
// `<name>_set_aside` (whatever holds that name goes first) and its rows kept; a view or an index
// there, which holds no rows of its own, is dropped. Then the table is made as this program
// makes it.
struct Column {
  std::string_view name;
  std::string_view type;
  std::int64_t key;  // place in the primary key, from 1; 0 for none
};
using Shape = std::span<const Column>;
// A name in the schema, with what drops each kind of thing that may hold it.
struct Name {
  std::string_view text;
  sqlite::Sql drop_table;
  sqlite::Sql drop_view;
  sqlite::Sql drop_index;
};
struct SideTable {
  Name name;
  Name aside;
  sqlite::Sql info;
  sqlite::Sql create;            // in shapes[0]
  std::span<const Shape> shapes;  // each shape a version made under this name
  sqlite::Sql set_aside;
};
#define YAV_NAME(name) \
  Name { #name, "DROP TABLE IF EXISTS " #name, "DROP VIEW IF EXISTS " #name, "DROP INDEX IF EXISTS " #name }
#define YAV_SIDE_TABLE(table, definition, shapes)                                                         \
  SideTable {                                                                                             \
    YAV_NAME(table), YAV_NAME(table##_set_aside), "PRAGMA table_info(" #table ")",                        \
        "CREATE TABLE IF NOT EXISTS " #table " " definition, shapes,                                      \
        "ALTER TABLE " #table " RENAME TO " #table "_set_aside"                                           \
  }

// Which version's shape `message_progress` or `message_claims` has: its place in their shapes.
enum class Older : std::size_t { Version3, Version4 };
// The shapes of those two that the hand-outs read and write.
struct Layout {
  Older progress = Older::Version3;
  Older claims = Older::Version3;
};

// How many bytes of a long message's body the hooks have shown. Version 3 (and 2) keep it without
// a session, for the session that held the perch; version 4 keeps each session's.
constexpr Column kProgress3Columns[] = {{"id", "INTEGER", 1}, {"shown", "INTEGER", 0}};
constexpr Column kProgress4Columns[] = {{"id", "INTEGER", 1}, {"session", "TEXT", 2}, {"shown", "INTEGER", 0}};
constexpr Shape kProgressShapes[] = {kProgress3Columns, kProgress4Columns};
constexpr SideTable kProgress =
    YAV_SIDE_TABLE(message_progress, "(id INTEGER PRIMARY KEY, shown INTEGER NOT NULL)", kProgressShapes);
// How much of a long message's body the hooks have shown to each session, while the rest waits.
constexpr Column kSessionProgressColumns[] = {
    {"id", "INTEGER", 1}, {"session", "TEXT", 2}, {"shown", "INTEGER", 0}};
constexpr Shape kSessionProgressShapes[] = {kSessionProgressColumns};
constexpr SideTable kSessionProgress = YAV_SIDE_TABLE(
    message_session_progress, "(id INTEGER NOT NULL, session TEXT NOT NULL, shown INTEGER NOT NULL, PRIMARY KEY (id, session))",
    kSessionProgressShapes);
// The rows a process is printing right now, with its pid: nobody else shows them meanwhile.
// Version 3 honours a claim while its pid runs; version 4 keeps the claimant's start beside it
// (as message_claim_starts does) and honours a claim only while a process of that start runs.
constexpr Column kClaims3Columns[] = {{"id", "INTEGER", 1}, {"pid", "INTEGER", 0}};
constexpr Column kClaims4Columns[] = {{"id", "INTEGER", 1}, {"pid", "INTEGER", 0}, {"started", "INTEGER", 0}};
constexpr Shape kClaimsShapes[] = {kClaims3Columns, kClaims4Columns};
constexpr SideTable kClaims =
    YAV_SIDE_TABLE(message_claims, "(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL)", kClaimsShapes);
// When the process of a claim began, as the system counts it (platform::process::start_stamp): a
// claim counts only with the start of the pid it names, since an ended process's id passes to a
// newer one.
constexpr Column kClaimStartsColumns[] = {{"id", "INTEGER", 1}, {"pid", "INTEGER", 0}, {"started", "INTEGER", 0}};
constexpr Shape kClaimStartsShapes[] = {kClaimStartsColumns};
constexpr SideTable kClaimStarts = YAV_SIDE_TABLE(
    message_claim_starts, "(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, started INTEGER NOT NULL)",
    kClaimStartsShapes);
// When a claim was made, in whole seconds of the wall clock: a claim holds the others back for
// kClaimBound from then at the most, whatever becomes of its claimant meanwhile.
constexpr Column kClaimTimesColumns[] = {{"id", "INTEGER", 1}, {"pid", "INTEGER", 0}, {"made", "INTEGER", 0}};
constexpr Shape kClaimTimesShapes[] = {kClaimTimesColumns};
constexpr SideTable kClaimTimes = YAV_SIDE_TABLE(
    message_claim_times, "(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, made INTEGER NOT NULL)", kClaimTimesShapes);
#undef YAV_SIDE_TABLE
#undef YAV_NAME

// The place in its shapes of the one whose columns `table` has exactly, in order, with their
// types and keys; nullopt when it is missing or has another. A view never passes: its columns
// are in no primary key.
std::optional<std::size_t> shape_of(Database& db, const SideTable& table) {
  auto info = db.prepare(table.info);
  if (!info) return std::nullopt;
  std::uint32_t fits = (1u << table.shapes.size()) - 1;  // the shapes still matching
  std::size_t at = 0;
  for (; fits != 0; ++at) {
    auto more = info->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    const auto name = info->column_text(1);
    const auto type = info->column_text(2);
    const auto key = info->column_int64(5);
    for (std::size_t i = 0; i < table.shapes.size(); ++i) {
      const Shape shape = table.shapes[i];
      if (at >= shape.size() || name != shape[at].name || type != shape[at].type || key != shape[at].key)
        fits &= ~(1u << i);
    }
  }
  for (std::size_t i = 0; i < table.shapes.size(); ++i)
    if ((fits & (1u << i)) != 0 && table.shapes[i].size() == at) return i;
  return std::nullopt;
}

// Which of the older shapes `message_progress` and `message_claims` have; nullopt when either is
// missing or of a shape no version makes.
std::optional<Layout> layout_of(Database& db) {
  auto progress = shape_of(db, kProgress);
  auto claims = shape_of(db, kClaims);
  if (!progress || !claims) return std::nullopt;
  return Layout{static_cast<Older>(*progress), static_cast<Older>(*claims)};
}

// What holds `name`: "table", "view" or "index", or "" for nothing; a trigger's names are apart
// from these.
Result<std::string> kind_of(Database& db, std::string_view name) {
  auto kind = db.prepare("SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND type != 'trigger'");
  if (!kind) return std::unexpected(kind.error());
  if (auto r = kind->bind(1, name); !r) return std::unexpected(r.error());
  auto found = kind->step();
  if (!found) return std::unexpected(found.error());
  return *found ? kind->column_text(0).value_or("") : std::string();
}

// Drops what holds `name`, whichever kind of thing it is.
Result<void> drop_what_holds(Database& db, const Name& name) {
  auto kind = kind_of(db, name.text);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "table") return db.exec(name.drop_table);
  if (*kind == "view") return db.exec(name.drop_view);
  if (*kind == "index") return db.exec(name.drop_index);
  return {};
}

// Moves what holds `table`'s name out of the way: a table aside with its rows, a view or an
// index dropped. The set-aside name is freed first, whatever holds it: an earlier table set
// aside, or a view or an index that some other program left there.
Result<void> set_aside(Database& db, const SideTable& table) {
  auto kind = kind_of(db, table.name.text);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != "table") return drop_what_holds(db, table.name);
  if (auto r = drop_what_holds(db, table.aside); !r) return r;
  return db.exec(table.set_aside);
}

// Makes `table` when it is missing, setting aside what holds its name in a shape no version
// makes; a shape that some version made stays. The place of its shape in its shapes.
Result<std::size_t> repair_side_table(Database& db, const SideTable& table) {
  if (auto known = shape_of(db, table)) return *known;
  if (auto r = set_aside(db, table); !r) return std::unexpected(r.error());
  if (auto r = db.exec(table.create); !r) return std::unexpected(r.error());
  return 0;
}

Result<Older> repair_progress_tables(Database& db) {
  auto older = repair_side_table(db, kProgress);
  if (!older) return std::unexpected(older.error());
  if (auto r = repair_side_table(db, kSessionProgress); !r) return std::unexpected(r.error());
  return static_cast<Older>(*older);
}

Result<Older> repair_claim_tables(Database& db) {
  auto older = repair_side_table(db, kClaims);
  if (!older) return std::unexpected(older.error());
  if (auto r = repair_side_table(db, kClaimStarts); !r) return std::unexpected(r.error());
  if (auto r = repair_side_table(db, kClaimTimes); !r) return std::unexpected(r.error());
  return static_cast<Older>(*older);
}

Result<Layout> repair_side_tables(Database& db) {
  auto progress = repair_progress_tables(db);
  if (!progress) return std::unexpected(progress.error());
  auto claims = repair_claim_tables(db);
  if (!claims) return std::unexpected(claims.error());
  return Layout{*progress, *claims};
}

// A failure that a side table made anew may mend.
bool side_table_fault(std::string_view error) {
  return error.find("no such table") != std::string_view::npos ||
         error.find("no such column") != std::string_view::npos ||
         error.find("it is a view") != std::string_view::npos;
}

// Drops the progress and claims of rows that are delivered or gone. Best effort: what is left
// behind names rows that no reader joins any more.
void forget_done(Database& db) {
  // One by one: a side table that cannot be written here does not keep the others.
  (void)db.exec("DELETE FROM message_progress WHERE id NOT IN (SELECT id FROM messages WHERE delivered = 0)");
  (void)db.exec("DELETE FROM message_session_progress WHERE id NOT IN (SELECT id FROM messages WHERE delivered = 0)");
  (void)db.exec("DELETE FROM message_claims WHERE id NOT IN (SELECT id FROM messages WHERE delivered = 0)");
  (void)db.exec("DELETE FROM message_claim_starts WHERE id NOT IN (SELECT id FROM messages WHERE delivered = 0)");
  (void)db.exec("DELETE FROM message_claim_times WHERE id NOT IN (SELECT id FROM messages WHERE delivered = 0)");
}

StoreProbe& store_probe() {
  static StoreProbe probe;
  return probe;
}

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, in whole milliseconds rounded up; 0 once it has passed.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - common::time::now_monotonic());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// One try at a store. With a `deadline` every wait for a lock ends by then: each step's busy
// timeout is what is left of it.
Result<void> insert_once(std::string_view perch, std::string_view from, std::string_view body, const fs::path& root,
                         bool deferred, Sharing sharing, std::optional<Clock::time_point> deadline) {
  auto db = open_spool_as(perch, root, sharing, deadline ? ms_left(*deadline) : sqlite::kBusyTimeoutMs);
  if (!db) return std::unexpected(db.error());
  // Alone waits for nothing already.
  auto bound = [&]() -> Result<void> {
    if (!deadline || sharing == Sharing::Alone) return {};
    return db->set_busy_timeout(ms_left(*deadline));
  };
  if (auto r = bound(); !r) return r;
  // The marker is set under the write lock, before the row commits: a store killed at any point
  // leaves no row without it. A hook removes it only under the same lock, when nothing waits, so
  // it never clears the marker of a row about to commit.
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t arrived = time::now_micros_checked();
  auto stmt = deferred ? db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, "
                                     "arrived_us) VALUES (?1, ?2, ?3, ?4, 1, ?5)")
                       : db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, "
                                     "arrived_us) VALUES (?1, ?2, ?3, ?4, 0, ?5)");
  if (!stmt) return std::unexpected(stmt.error());
  Result<void> r = stmt->bind(1, from);
  if (r) r = stmt->bind(2, body);
  if (r) r = stmt->bind(3, arrived / 1'000'000);
  if (r) r = stmt->bind(4, std::int64_t{0});
  if (r) r = stmt->bind(5, arrived);
  if (r) r = stmt->run();
  if (!r) return r;
  touch_has_messages(perch);
  if (store_probe()) store_probe()(perch);
  // A commit that empties a long log waits for its readers.
  if (auto b = bound(); !b) return b;
  return tx->commit();
}

// Many writers at once can outlast one busy timeout (and a fresh file's WAL switch can give up
// early): contention is waited out with a growing pause, so a message is stored or its failure
// reported, never silently dropped. A crowd wait ends kInsertContentionLimit after the spool last
// moved: while the others' rows keep committing, a crowd of senders is being served and this one
// waits its turn; up to kInsertWaitCap in all. A brief wait ends kBriefWait after it began. Any
// other failure is returned at once.
Result<void> insert(std::string_view perch, std::string_view from, std::string_view body, const fs::path& root,
                    bool deferred, Holders holders, Wait wait) {
  const auto start = common::time::now_monotonic();
  const bool brief = wait == Wait::Brief;
  auto give_up = start + (brief ? std::chrono::duration_cast<Clock::duration>(kBriefWait)
                                : std::chrono::duration_cast<Clock::duration>(kInsertContentionLimit));
  const auto deadline = brief ? std::optional<Clock::time_point>(give_up) : std::nullopt;
  std::optional<file_stamp::Stamp> stamp;  // of the spool's files, from the first wait: every commit moves it
  auto pause = std::chrono::milliseconds(5);
  auto sharing = holders == Holders::Unlisted ? Sharing::Alone : Sharing::Shared;
  for (;;) {
    auto r = insert_once(perch, from, body, root, deferred, sharing, deadline);
    // Alone is only a shortcut: with any other connection there the store is made the shared way.
    if (!r && sharing == Sharing::Alone && sqlite::is_contention(r.error())) {
      sharing = Sharing::Shared;
      continue;
    }
    if (r || !sqlite::is_contention(r.error())) return r;
    const auto now = common::time::now_monotonic();
    if (!brief) {
      auto moved = files_stamp(perch, root);
      if (stamp && moved != *stamp) give_up = std::min(now + kInsertContentionLimit, start + kInsertWaitCap);
      stamp = std::move(moved);
    }
    if (now + pause >= give_up) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

// Whether `owner` runs and began at `started`, a claim's start.
bool began_at(std::uint32_t owner, std::int64_t started) {
  return started > 0 && process::runs_as(owner, static_cast<std::uint64_t>(started));
}

// This process's start as a claim keeps it; 0 (a start that matches no process) when it cannot
// be read. A start once read is kept; a failure is read again at the next claim.
std::int64_t own_start() {
  static std::atomic<std::int64_t> known{0};
  if (auto kept = known.load(std::memory_order_relaxed); kept > 0) return kept;
  auto began = platform::process::start_stamp(platform::process::current_pid());
  if (!began || *began == 0 || *began > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  known.store(static_cast<std::int64_t>(*began), std::memory_order_relaxed);
  return static_cast<std::int64_t>(*began);
}

// Whether a claim made at `made` (Unix seconds) is within kClaimBound of now. Counted either way,
// so a wall clock set back holds it twice the bound at the most; on whole seconds, it holds for
// more than the bound and less than two seconds beyond.
bool claim_young(std::int64_t made) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(time::now_secs(), made, &age)) return false;
  return age >= -kClaimBound.count() && age <= kClaimBound.count();
}

// Whether a claim of `pid` begun at `started` and made at `made`, each absent where a select found
// no integer, holds: only while its process, another one than this, runs and began when the claim
// says, and for kClaimBound from when it was made. A claim of a poll that died holds nothing though
// its id names a newer process, and neither does one without a start (as the release of version 3
// made them) or whose pid or start is no integer. A claim that keeps no time of its own (an older
// build's) counts from its row's arrival, before which it cannot have been made: it holds no longer
// than the bound, though it may hold for less.
bool claim_holds(std::optional<std::int64_t> pid, std::optional<std::int64_t> started,
                 std::optional<std::int64_t> made) {
  if (!pid || !started || !made || *pid <= 0 || *pid > UINT32_MAX) return false;
  if (!claim_young(*made)) return false;
  const auto owner = static_cast<std::uint32_t>(*pid);
  if (owner == platform::process::current_pid()) return false;
  return began_at(owner, *started);
}

// Claims row `id` for this process inside the caller's write transaction: where the older
// release that made `message_claims` in its shape `claims` looks for it, and its start and the
// time it is made beside that.
Result<void> claim_row(Database& db, Older claims, std::int64_t id) {
  const std::int64_t mine = own_start();
  const auto pid = static_cast<std::int64_t>(platform::process::current_pid());
  auto claim = claims == Older::Version4
                   ? db.prepare("INSERT OR REPLACE INTO message_claims (id, pid, started) VALUES (?1, ?2, ?3)")
                   : db.prepare("INSERT OR REPLACE INTO message_claims (id, pid) VALUES (?1, ?2)");
  if (!claim) return std::unexpected(claim.error());
  Result<void> r = claim->bind(1, id);
  if (r) r = claim->bind(2, pid);
  if (r && claims == Older::Version4) r = claim->bind(3, mine);
  if (r) r = claim->run();
  if (!r) return r;
  auto start = db.prepare("INSERT OR REPLACE INTO message_claim_starts (id, pid, started) VALUES (?1, ?2, ?3)");
  if (!start) return std::unexpected(start.error());
  r = start->bind(1, id);
  if (r) r = start->bind(2, pid);
  if (r) r = start->bind(3, mine);
  if (r) r = start->run();
  if (!r) return r;
  auto made = db.prepare("INSERT OR REPLACE INTO message_claim_times (id, pid, made) VALUES (?1, ?2, ?3)");
  if (!made) return std::unexpected(made.error());
  r = made->bind(1, id);
  if (r) r = made->bind(2, pid);
  if (r) r = made->bind(3, time::now_secs());
  if (r) r = made->run();
  return r;
}

// The row itself, as every select of `messages` here lists it first: id, from_id, body,
// created_at. Nullopt when one of them cannot be read.
std::optional<SpooledMessage> message_at(const Statement& select) {
  auto id = select.column_int64(0);
  auto from = select.column_text(1);
  auto body = select.column_text(2);
  auto created = select.column_int64(3);
  if (!id || !from || !body || !created) return std::nullopt;
  return SpooledMessage{*id, std::move(*from), std::move(*body), *created};
}

// A progress as a select reads it: one that cannot be read, or is not above 0, counts as none, so
// the message shows from its start.
std::int64_t shown_at(const Statement& select, int col) {
  auto shown = select.column_int64(col);
  return shown && *shown > 0 ? *shown : 0;
}

// Whose progress a selection reads: one session's, or (nullopt) the most that any session was shown.
using Viewer = std::optional<std::string_view>;

// The undelivered rows that ?1 (1: deferred too) keeps with an id above ?2, up to ?3, oldest
// first, with the viewer's progress (?4 1: any session's; else session ?5's), the claim, and
// whether any progress or claim stands beside the row; waiting_at reads them. `older` lists
// message_progress as (id, session, shown) and `started` is the claim's start, each as the shape
// found there keeps it. A claim's time is when it was made, or, for an older build's claim that
// kept none, when its row was stored.
// The rule for an older count: one of version 4 is its session's. One of version 3, without a
// session, that no session's own count equals was written by the hooks of that release, which
// served the session that held the perch: it counts as the viewer's own, and as one that any
// session was shown; one that equals a session's count is that session's, written there for
// older hooks. A count that is no integer counts as none.
#define YAV_WAITING(older, started)                                                                           \
  "SELECT m.id, m.from_id, m.body, m.created_at, "                                                            \
  "MAX(COALESCE((SELECT MAX(p.shown) FROM message_session_progress p WHERE p.id = m.id AND (?4 OR p.session = " \
  "?5)), 0), COALESCE((SELECT MAX(o.shown) FROM " older " o WHERE o.id = m.id AND typeof(o.shown) = 'integer' " \
  "AND (?4 OR o.session = ?5 OR (o.session IS NULL AND NOT EXISTS (SELECT 1 FROM message_session_progress r "  \
  "WHERE r.id = m.id AND r.shown = o.shown)))), 0)), "                                                        \
  "c.pid, " started ", COALESCE(t.made, m.created_at), "                                                   \
  "c.id IS NOT NULL OR EXISTS (SELECT 1 FROM message_progress q WHERE q.id = m.id) OR EXISTS (SELECT 1 FROM "  \
  "message_session_progress q WHERE q.id = m.id), m.arrived_us "                                              \
  "FROM messages m LEFT JOIN message_claims c ON c.id = m.id "                                                \
  "LEFT JOIN message_claim_starts s ON s.id = m.id AND s.pid = c.pid "                                        \
  "LEFT JOIN message_claim_times t ON t.id = m.id AND t.pid = c.pid "                                          \
  "WHERE m.delivered = 0 AND (?1 OR m.deferred = 0) AND m.id > ?2 ORDER BY m.id ASC LIMIT ?3"
#define YAV_PROGRESS_3 "(SELECT id, NULL AS session, shown FROM message_progress)"
#define YAV_PROGRESS_4 "(SELECT id, session, shown FROM message_progress)"
#define YAV_STARTED_3 "s.started"
#define YAV_STARTED_4 "COALESCE(s.started, c.started)"
// By the shape of message_progress, then of message_claims.
constexpr sqlite::Sql kWaiting[2][2] = {
    {YAV_WAITING(YAV_PROGRESS_3, YAV_STARTED_3), YAV_WAITING(YAV_PROGRESS_3, YAV_STARTED_4)},
    {YAV_WAITING(YAV_PROGRESS_4, YAV_STARTED_3), YAV_WAITING(YAV_PROGRESS_4, YAV_STARTED_4)},
};
#undef YAV_WAITING
#undef YAV_PROGRESS_3
#undef YAV_PROGRESS_4
#undef YAV_STARTED_3
#undef YAV_STARTED_4

Result<Statement> prepare_waiting(Database& db, const Layout& layout, Filter filter, const Viewer& viewer,
                                  std::int64_t after = 0, std::size_t limit = SIZE_MAX) {
  auto select =
      db.prepare(kWaiting[static_cast<std::size_t>(layout.progress)][static_cast<std::size_t>(layout.claims)]);
  if (!select) return select;
  Result<void> r = select->bind(1, std::int64_t{filter == Filter::Any});
  if (r) r = select->bind(2, after);
  if (r) r = select->bind(3, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  if (r) r = select->bind(4, std::int64_t{!viewer});
  if (r) r = select->bind(5, viewer.value_or(std::string_view()));
  if (!r) return std::unexpected(r.error());
  return select;
}

// One row of prepare_waiting, read by the places its SELECT lists.
struct Waiting {
  std::optional<SpooledMessage> message;  // nullopt when a column of the row itself cannot be read
  bool side = false;                      // some progress or claim stands beside the row
};
Waiting waiting_at(const Statement& select) {
  enum : int { kShown = 4, kClaimPid, kClaimStarted, kClaimMade, kSide, kArrived };
  Waiting got{message_at(select), select.column_int64(kSide).value_or(0) != 0};
  if (!got.message) return got;
  // Empty (an older release's row) or unreadable: the row is placed by its second.
  got.message->arrived_us = std::max<std::int64_t>(select.column_int64(kArrived).value_or(0), 0);
  got.message->shown = shown_at(select, kShown);
  got.message->claimed = claim_holds(select.column_int64(kClaimPid), select.column_int64(kClaimStarted),
                                     select.column_int64(kClaimMade));
  return got;
}

// prepare_waiting outside a write transaction, with the older tables' shapes as found; what is
// missing or of a shape no version makes is mended first, under the write lock.
Result<Statement> prepare_waiting_mended(Database& db, Filter filter, const Viewer& viewer, std::int64_t after,
                                         std::size_t limit) {
  if (auto layout = layout_of(db)) {
    auto select = prepare_waiting(db, *layout, filter, viewer, after, limit);
    if (select || !side_table_fault(select.error())) return select;
  }
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  auto layout = repair_side_tables(db);
  if (!layout) return std::unexpected(layout.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return prepare_waiting(db, *layout, filter, viewer, after, limit);
}

// Stores how many bytes of row `id` were shown to `session`, inside the caller's write
// transaction, as the session's own and where older hooks of the session look for it, in the
// shape found there; a progress table of a shape no version makes is set aside first, or the
// count would not read back as a number.
Result<void> keep_progress(Database& db, std::int64_t id, std::string_view session, std::int64_t shown) {
  auto older = repair_progress_tables(db);
  if (!older) return std::unexpected(older.error());
  auto keep = db.prepare("INSERT OR REPLACE INTO message_session_progress (id, session, shown) VALUES (?1, ?2, ?3)");
  if (!keep) return std::unexpected(keep.error());
  // Version 3's shape has no session: ?2 stays out of it.
  auto mirror = *older == Older::Version4
                    ? db.prepare("INSERT OR REPLACE INTO message_progress (id, session, shown) VALUES (?1, ?2, ?3)")
                    : db.prepare("INSERT OR REPLACE INTO message_progress (id, shown) VALUES (?1, ?3)");
  if (!mirror) return std::unexpected(mirror.error());
  for (Statement* write : {&*keep, &*mirror}) {
    Result<void> r = write->bind(1, id);
    if (r) r = write->bind(2, session);
    if (r) r = write->bind(3, shown);
    if (r) r = write->run();
    if (!r) return r;
  }
  return {};
}

// How one hand-out pass reads and flags: which rows, how many at the most, whether a stepping
// failure is an error (else it ends the list), whether to write without a sync, whether to
// remove the .has-messages marker when the pass leaves nothing waiting, and for which session.
struct Pass {
  Filter filter = Filter::Any;
  std::size_t limit = SIZE_MAX;
  bool strict = false;
  bool lazy_sync = false;
  bool clear_marker = false;
  int busy_ms = sqlite::kBusyTimeoutMs;
  // Whose progress the rows come with, and whose a part shown is stored as.
  Viewer viewer;
  // Where to say when the row arrived that another process shows, which this pass leaves waiting.
  std::optional<std::int64_t>* held = nullptr;
};

// The one hand-out transaction: purge, select and flag inside one BEGIN IMMEDIATE transaction.
// `take` is given the rows read (never none) and says which it passed on to their end and how
// far it got into one more; those are flagged, each only when this call's UPDATE changed it, the
// progress is stored, and a failure anywhere rolls all of it back. An unreadable row stays
// undelivered, and so keeps the marker. With `clear_marker`, a pass that leaves nothing waiting
// removes the marker before the commit (an insert needs the write lock held here), and touches it
// again when the commit fails. Result: the rows flagged, oldest first.
Result<std::vector<SpooledMessage>> hand_out_pass(std::string_view perch, const fs::path& root, const Pass& pass,
                                                  const HandOut& take) {
  auto db = open_spool_as(perch, root, Sharing::Shared, pass.busy_ms);
  if (!db) return std::unexpected(db.error());
  // As in the poll: a flag lost with the machine's power leaves its rows waiting to be handed out
  // again, never lost, so it is not worth a sync.
  if (pass.lazy_sync) (void)db->exec("PRAGMA synchronous=NORMAL");
  auto tx = Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());
  // A side table of another shape could still be read (a view with the same columns, say) and
  // would then skip bytes never shown: it is set aside before anything is read.
  auto layout = repair_side_tables(*db);
  if (!layout) return std::unexpected(layout.error());

  std::vector<SpooledMessage> rows;
  // Rows this pass cannot take (unreadable, or another process shows them): they keep the marker.
  bool left_waiting = false;
  // Some row read has a progress or a claim beside it, to go once the row is flagged.
  bool side_rows = false;
  {
    auto select = prepare_waiting(*db, *layout, pass.filter, pass.viewer);
    if (!select) return std::unexpected(select.error());
    while (rows.size() < pass.limit) {
      auto more = select->step();
      if (!more && pass.strict) return std::unexpected(more.error());
      if (!more || !*more) break;
      auto row = waiting_at(*select);
      if (!row.message) {
        left_waiting = true;
        continue;
      }
      // A poll shows it right now: what came after it waits until that line is settled, which
      // the poll does within a moment, so nothing reaches the session ahead of it.
      if (row.message->claimed) {
        left_waiting = true;
        if (pass.held) *pass.held = arrival_of(*row.message);
        break;
      }
      side_rows = side_rows || row.side;
      rows.push_back(std::move(*row.message));
    }
  }

  HandedOut handed = rows.empty() ? HandedOut{} : take(rows);
  std::erase_if(handed.ended, [&](std::size_t i) { return i >= rows.size(); });
  std::sort(handed.ended.begin(), handed.ended.end());
  handed.ended.erase(std::unique(handed.ended.begin(), handed.ended.end()), handed.ended.end());
  if (handed.part && (handed.part->index >= rows.size() ||
                      std::binary_search(handed.ended.begin(), handed.ended.end(), handed.part->index)))
    handed.part.reset();
  auto flag = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0");
  if (!flag) return std::unexpected(flag.error());
  std::vector<SpooledMessage> taken;
  taken.reserve(handed.ended.size());
  for (std::size_t i : handed.ended) {
    Result<void> r = flag->reset();
    if (r) r = flag->bind(1, rows[i].id);
    if (r) r = flag->run();
    if (!r) return std::unexpected(r.error());
    if (db->changes() != 1) continue;
    taken.push_back(std::move(rows[i]));
  }
  // Done with: their progress and claims go with them. Most passes have none to look for.
  if (!taken.empty() && side_rows) forget_done(*db);
  if (handed.part) {
    if (auto r = keep_progress(*db, rows[handed.part->index].id, pass.viewer.value_or(std::string_view()),
                               handed.part->shown);
        !r)
      return std::unexpected(r.error());
  }
  bool cleared = false;
  if (pass.clear_marker && handed.ended.size() == rows.size() && !left_waiting) {
    std::error_code ec;
    cleared = fs::remove(root / utf8::to_path(perch) / yavery::kHasMessagesName, ec);
  }
  if (auto r = tx->commit(); !r) {
    // Rolled back: the rows wait again, so the marker must say so.
    if (cleared) touch_has_messages(perch);
    return std::unexpected(r.error());
  }
  return taken;
}

// The drains: up to `limit` rows, as drained_text; an unreadable row is skipped and a stepping
// failure ends the list, both leaving the rows concerned undelivered.
Result<std::vector<std::string>> drain(std::string_view perch, const fs::path& root, Filter filter,
                                       std::size_t limit) {
  Pass pass;
  pass.filter = filter;
  pass.limit = limit;
  auto rows = hand_out_pass(perch, root, pass, [](const std::vector<SpooledMessage>& all) {
    HandedOut handed;
    for (std::size_t i = 0; i < all.size(); ++i) handed.ended.push_back(i);
    return handed;
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  for (const SpooledMessage& row : *rows) texts.push_back(drained_text(row.from_id, row.body));
  return texts;
}

Result<std::optional<std::string>> drain_single(std::string_view perch, const fs::path& root, Filter filter) {
  auto rows = drain(perch, root, filter, 1);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front()));
}

Result<std::int64_t> count(std::string_view perch, const fs::path& root, Filter filter) {
  auto db = open_spool(perch, root);
  if (!db) return std::unexpected(db.error());
  auto stmt = filter == Filter::Any
                  ? db->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
                                "created_at + ttl_seconds >= ?1)")
                  : db->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
                                "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, time::now_secs_checked()); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto n = *row ? stmt->column_int64(0) : std::nullopt;
  if (!n) return std::unexpected(std::string("COUNT(*) returned no integer"));
  return *n;
}

// Brings a spool below the current schema version (a new file, or one of an older version) to it.
// Its switch to WAL waits for a lock up to `busy_ms`, as the connection does for every other step.
Result<void> make_current(Database& db, int busy_ms) {
  // A new file gets pages of 1 KB: a row is a short message, and a process that finds no other
  // connection reads back and checksums every frame of the log, so small frames make each open
  // cheaper. A file that holds pages already keeps its size.
  (void)db.exec("PRAGMA page_size = 1024");
  if (auto r = db.enable_wal(busy_ms); !r) return r;
  if (auto r = db.exec(sqlite::Sql(kCreateTable)); !r) return r;
  // Every hand-out reads them: the version is not raised without them. Those of an older version
  // stay as they are, rows and all, for its release reads them beside this one; what holds their
  // names in a shape no version makes is set aside, in one transaction so that no other process
  // finds one gone meanwhile.
  {
    auto tx = Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = repair_side_tables(db); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return r;
  }
  // Tables from older versions lack these columns; on current tables both fail as duplicates.
  (void)db.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  // Every hand-out reads it: without it the version stays where it was.
  if (auto r = db.exec("ALTER TABLE messages ADD COLUMN arrived_us INTEGER");
      !r && r.error().find("duplicate column name") == std::string::npos)
    return r;
  // A lost write here only makes the next open do the same again.
  static_assert(kSchemaVersion == 6);
  (void)db.exec("PRAGMA user_version = 6");
  return {};
}

Result<Database> open_spool_as(std::string_view perch, const fs::path& root, Sharing sharing, int busy_ms) {
  if (auto r = check_perch(perch); !r) return std::unexpected(r.error());
  fs::path dir = root / utf8::to_path(perch);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (auto err = platform::fs::create_private_dirs(dir)) {
      return std::unexpected(fmt::format("failed to create perch directory {}: {}", utf8::from_path(dir),
                                         err.message()));
    }
  }
  {
    auto db = Database::open(dir / "spool.db");
    if (!db) return db;
    // Alone, the log's index lives in this process's memory instead of the shared file that the
    // first connection of every process rebuilds. Set before the first read, which takes the lock.
    if (sharing == Sharing::Alone)
      if (auto r = db->exec("PRAGMA locking_mode=EXCLUSIVE"); !r) return std::unexpected(r.error());
    // The timeout comes first: switching a fresh file to WAL takes a lock that a second process
    // opening the same new spool must wait for, not fail on.
    if (auto r = db->set_busy_timeout(sharing == Sharing::Alone ? 0 : busy_ms); !r)
      return std::unexpected(r.error());
    // WAL mode, the table and its columns stay with the file: a spool at the current schema
    // version needs none of them set again.
    auto version = db->user_version();
    if (!version) return std::unexpected(version.error());
    if (*version >= kSchemaVersion) return db;
    if (sharing == Sharing::Shared) {
      if (auto r = make_current(*db, busy_ms); !r) return std::unexpected(r.error());
      return db;
    }
  }
  // Made or brought up to date the shared way only, whose lock waits a first open racing others
  // needs; the connection that held the file alone is closed by now.
  return open_spool_as(perch, root, Sharing::Shared, busy_ms);
}

}  // namespace

std::int64_t arrival_of(const SpooledMessage& row) {
  if (row.arrived_us > 0) return row.arrived_us;
  constexpr std::int64_t kMicros = 1'000'000;
  if (row.created_at > INT64_MAX / kMicros) return INT64_MAX;
  if (row.created_at < INT64_MIN / kMicros) return INT64_MIN;
  return row.created_at * kMicros;
}

Result<Database> open_spool(std::string_view perch, const fs::path& root) {
  return open_spool_as(perch, root, Sharing::Shared);
}

Result<void> spool_message(std::string_view perch, std::string_view from, std::string_view body,
                           const fs::path& root, Holders holders, Wait wait) {
  return insert(perch, from, body, root, false, holders, wait);
}

Result<void> spool_message_deferred(std::string_view perch, std::string_view from, std::string_view body,
                                    const fs::path& root, Wait wait) {
  return insert(perch, from, body, root, true, Holders::Unknown, wait);
}

Result<std::optional<std::string>> drain_one(std::string_view perch, const fs::path& root) {
  return drain_single(perch, root, Filter::Any);
}

Result<std::optional<std::string>> drain_one_non_deferred(std::string_view perch, const fs::path& root) {
  return drain_single(perch, root, Filter::NonDeferred);
}

Result<std::vector<std::string>> drain_all(std::string_view perch, const fs::path& root) {
  return drain(perch, root, Filter::Any, SIZE_MAX);
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch, const fs::path& root) {
  return drain(perch, root, Filter::NonDeferred, SIZE_MAX);
}

Result<std::optional<SpooledMessage>> peek_one_non_deferred(std::string_view perch, const fs::path& root) {
  auto db = open_spool(perch, root);
  if (!db) return std::unexpected(db.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());
  auto select = db->prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC "
      "LIMIT 1");
  if (!select) return std::unexpected(select.error());
  auto more = select->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<SpooledMessage>();
  auto row = message_at(*select);
  if (!row) return std::unexpected(std::string("unreadable spool row"));
  return row;
}

Result<std::vector<SpooledMessage>> peek_batch_non_deferred(Database& db, std::int64_t after, std::size_t limit) {
  if (auto r = purge_expired(db); !r) return std::unexpected(r.error());
  // A poll leaves a row that any session has begun to the hooks.
  auto select = prepare_waiting_mended(db, Filter::NonDeferred, std::nullopt, after, limit);
  if (!select) return std::unexpected(select.error());
  std::vector<SpooledMessage> out;
  for (;;) {
    auto more = select->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto row = waiting_at(*select).message) out.push_back(std::move(*row));
  }
  return out;
}

Result<void> mark_delivered(Database& db, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  auto flag = db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!flag) return std::unexpected(flag.error());
  for (std::int64_t id : ids) {
    Result<void> r = flag->reset();
    if (r) r = flag->bind(1, id);
    if (r) r = flag->run();
    if (!r) return r;
  }
  forget_done(db);
  return tx->commit();
}

Result<bool> claim_for_showing(Database& db, std::int64_t id) {
  if (id == INT64_MIN) return false;
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  auto layout = repair_side_tables(db);
  if (!layout) return std::unexpected(layout.error());
  // The row as any hand-out reads it, with the most that any session was shown.
  auto look = prepare_waiting(db, *layout, Filter::Any, std::nullopt, id - 1, 1);
  if (!look) return std::unexpected(look.error());
  auto found = look->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  auto row = waiting_at(*look).message;
  if (!row || row->id != id || row->shown > 0 || row->claimed) return false;
  Result<void> r = claim_row(db, layout->claims, id);
  if (r) r = tx->commit();
  if (!r) return std::unexpected(r.error());
  return true;
}

namespace {

// One non-deferred row, claimed for this process or not, with the marker, in one transaction.
Result<std::int64_t> store_row(Database& db, std::string_view perch, std::string_view from, std::string_view body,
                               bool claimed) {
  if (auto r = check_perch(perch); !r) return std::unexpected(r.error());
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  const auto claims = claimed ? repair_claim_tables(db) : Result<Older>(Older::Version3);
  if (!claims) return std::unexpected(claims.error());
  auto insert = db.prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, arrived_us) "
      "VALUES (?1, ?2, ?3, 0, 0, ?4)");
  if (!insert) return std::unexpected(insert.error());
  const std::int64_t arrived = time::now_micros_checked();
  Result<void> r = insert->bind(1, from);
  if (r) r = insert->bind(2, body);
  if (r) r = insert->bind(3, arrived / 1'000'000);
  if (r) r = insert->bind(4, arrived);
  if (r) r = insert->run();
  if (!r) return std::unexpected(r.error());
  const std::int64_t id = db.last_insert_rowid();
  if (claimed)
    if (r = claim_row(db, *claims, id); !r) return std::unexpected(r.error());
  // As every store: the marker before the commit, so a committed row always has it.
  touch_has_messages(perch);
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return id;
}

}  // namespace

Result<std::int64_t> store_claimed(Database& db, std::string_view perch, std::string_view from,
                                   std::string_view body) {
  return store_row(db, perch, from, body, true);
}

Result<std::int64_t> store_waiting(Database& db, std::string_view perch, std::string_view from,
                                   std::string_view body) {
  return store_row(db, perch, from, body, false);
}

Result<void> release_claim(Database& db, std::int64_t id) {
  auto drop = db.prepare("DELETE FROM message_claims WHERE id = ?1");
  if (!drop) return std::unexpected(drop.error());
  if (auto r = drop->bind(1, id); !r) return r;
  if (auto r = drop->run(); !r) return r;
  auto start = db.prepare("DELETE FROM message_claim_starts WHERE id = ?1");
  if (!start) return std::unexpected(start.error());
  if (auto r = start->bind(1, id); !r) return r;
  if (auto r = start->run(); !r) return r;
  auto made = db.prepare("DELETE FROM message_claim_times WHERE id = ?1");
  if (!made) return std::unexpected(made.error());
  if (auto r = made->bind(1, id); !r) return r;
  return made->run();
}

Result<void> hand_to_hooks(Database& db, std::string_view perch, std::int64_t id) {
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  auto defer = db.prepare("UPDATE messages SET deferred = 1 WHERE id = ?1 AND delivered = 0");
  if (!defer) return std::unexpected(defer.error());
  if (auto r = defer->bind(1, id); !r) return r;
  if (auto r = defer->run(); !r) return r;
  if (auto r = release_claim(db, id); !r) return r;
  // The hooks look for the marker first.
  touch_has_messages(perch);
  return tx->commit();
}

Result<void> clear_claims(Database& db) {
  // Once for each poll: the side tables are looked at here first, so that one of another shape
  // is set aside before the poll claims a row.
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = repair_side_tables(db); !r) return std::unexpected(r.error());
  if (auto r = db.exec("DELETE FROM message_claims"); !r) return r;
  if (auto r = db.exec("DELETE FROM message_claim_starts"); !r) return r;
  if (auto r = db.exec("DELETE FROM message_claim_times"); !r) return r;
  return tx->commit();
}


Result<bool> claim_undelivered(Database& db, std::int64_t id) {
  auto flag = db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0");
  if (!flag) return std::unexpected(flag.error());
  if (auto r = flag->bind(1, id); !r) return std::unexpected(r.error());
  if (auto r = flag->run(); !r) return std::unexpected(r.error());
  return db.changes() == 1;
}

Result<std::vector<SpooledMessage>> peek_all(std::string_view perch, const fs::path& root) {
  auto db = open_spool(perch, root);
  if (!db) return std::unexpected(db.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());
  auto select =
      db->prepare("SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!select) return std::unexpected(select.error());
  std::vector<SpooledMessage> out;
  for (;;) {
    auto more = select->step();
    if (!more || !*more) break;
    if (auto row = message_at(*select)) out.push_back(std::move(*row));
  }
  return out;
}

Result<std::int64_t> pending_count(std::string_view perch, const fs::path& root) {
  return count(perch, root, Filter::Any);
}

Result<std::int64_t> pending_count_non_deferred(std::string_view perch, const fs::path& root) {
  return count(perch, root, Filter::NonDeferred);
}

Result<void> mark_delivered(std::string_view perch, const std::vector<std::int64_t>& ids, const fs::path& root) {
  if (ids.empty()) return {};
  auto db = open_spool(perch, root);
  if (!db) return std::unexpected(db.error());
  return mark_delivered(*db, ids);
}

Result<std::size_t> hand_out_waiting(std::string_view perch, const fs::path& root, std::string_view session,
                                     const HandOut& hand_out, int busy_ms, std::optional<std::int64_t>* held) {
  if (held) held->reset();
  Pass pass;
  pass.viewer = session;
  pass.busy_ms = busy_ms;
  pass.held = held;
  pass.strict = true;
  pass.lazy_sync = true;
  pass.clear_marker = true;
  auto taken = hand_out_pass(perch, root, pass, hand_out);
  if (!taken) return std::unexpected(taken.error());
  return taken->size();
}

Result<bool> mark_if_waiting(std::string_view perch, const fs::path& root) {
  if (auto r = check_perch(perch); !r) return std::unexpected(r.error());
  // A perch that never had a spool gets none here.
  if (!files_stamp(perch, root).front()) return false;
  auto waiting = pending_count(perch, root);
  if (!waiting) return std::unexpected(waiting.error());
  if (*waiting == 0) return false;
  touch_has_messages(perch);
  return true;
}

void set_store_probe(StoreProbe probe) { store_probe() = std::move(probe); }

bool has_messages_marker(std::string_view perch, const fs::path& root) {
  if (!yavery::is_path_component(perch)) return false;
  std::error_code ec;
  return fs::exists(root / utf8::to_path(perch) / yavery::kHasMessagesName, ec);
}

file_stamp::Stamp files_stamp(std::string_view perch, const fs::path& root) {
  if (!yavery::is_path_component(perch)) return file_stamp::Stamp(2);
  return file_stamp::of(root / utf8::to_path(perch), {"spool.db", "spool.db-wal"});
}

Result<void> purge_expired(Database& db) {
  auto stmt = db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, time::now_secs_checked()); !r) return r;
  if (auto r = stmt->run(); !r) return r;
  if (db.changes() > 0) forget_done(db);
  return {};
}

void touch_has_messages(std::string_view perch) {
  if (!yavery::is_path_component(perch)) return;
  fs::path marker = yavery::perch_dir(perch) / yavery::kHasMessagesName;
  // An empty marker needs no atomic replace: truncating to nothing is all-or-nothing already.
  // Fails, silently, when the perch directory does not exist; it is not created here. A link
  // planted at the name is replaced, never followed.
  (void)platform::fs::touch_marker(marker);
}

std::string drained_text(std::string_view from, std::string_view body) {
  if (from.empty()) return std::string(body);
  return fmt::format("__REPLY_TO__:{}\n{}", from, body);
}

}  // namespace common::spool
