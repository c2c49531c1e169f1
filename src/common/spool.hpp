#pragma once
// The durable message store of one perch: <root>/<perch>/spool.db, table `messages`. Rows are
// flagged delivered when taken out and never deleted on delivery. Every operation opens its own
// connection and closes it before returning; drains select and flag their rows in one write
// transaction, so no row is lost to a failure midway and none is handed to two readers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_stamp.hpp"
#include "common/sqlite.hpp"

namespace common::spool {

template <class T>
using Result = std::expected<T, std::string>;

// One undelivered row as peek_all returns it.
struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // Unix seconds
  // When it was stored, in microseconds of the Unix epoch; 0 where the selection does not read it
  // or an older release stored the row, which keeps only created_at.
  std::int64_t arrived_us = 0;
  // Bytes from the body's start that earlier hand-outs passed on in part to the session the
  // selection is for (a poll's: to any session), the count of the release of version 3's hooks,
  // which keep no session, counting for every session; 0 where the selection does not read it or
  // the stored progress cannot be read.
  std::int64_t shown = 0;
  // Another process shows this row right now: it is not to be shown here too. A claim counts only
  // while the process that made it runs (its id names a live process that began when the claim
  // says: a process ending frees its id for the next one), and for kClaimBound at the most.
  bool claimed = false;
};

// When `row` arrived, for ordering the rows of several spools: its microseconds, or for a row
// without them the start of its second, so that it comes before the rows of later seconds.
std::int64_t arrival_of(const SpooledMessage& row);

// Every operation taking `perch` refuses (with an error, touching nothing) an id that is not one
// plain path component; `root` is the directory holding perch directories (the yavery directory).

// Creates <root>/<perch> when missing, opens or creates spool.db and sets the busy timeout. A
// spool below the current schema version (a new file, or one of an older version) is switched to
// WAL and gets `messages` or its missing `delivered` / `deferred` columns and the side tables of
// this version, then the version. Side tables that an older release reads and writes keep their
// rows and the shape they have, whichever version made them; what holds a side table's name in a
// shape no version makes is set aside.
Result<sqlite::Database> open_spool(std::string_view perch, const std::filesystem::path& root);

// What a store knows of the spool's other users. `Unlisted`: the registry names no listener for
// the perch, so most likely no process holds its spool open.
enum class Holders { Unknown, Unlisted };

// How long a store may wait for the locks of the spool's other users.
// `Crowd`, a send's: it waits its turn behind a crowd of senders, giving up kInsertContentionLimit
// after the spool last moved (no other row committed meanwhile), and kInsertWaitCap after it began
// however the others move.
// `Brief`, a hook's: the agent host's session waits for the hook, so the store gives up kBriefWait
// after it began, every wait included (SQLite's own for the lock, a holder in exclusive mode, the
// upgrade of an older file), and the hook goes on without it.
enum class Wait { Crowd, Brief };
inline constexpr std::chrono::seconds kInsertContentionLimit{30};
inline constexpr std::chrono::seconds kInsertWaitCap{120};
inline constexpr std::chrono::milliseconds kBriefWait{250};

// Stores one row (deferred = 0, ttl 0, created now) in one write transaction that also writes the
// .has-messages marker before it commits, so a committed row always has the marker. A lock
// held elsewhere is waited out as `wait` says; an error means nothing was stored.
// With `Unlisted` the store first tries to hold the file alone for its one transaction, which
// spares it the shared index that the log keeps for concurrent connections; finding any other
// connection there, it stores as every other one does. A spool not made yet is made the shared
// way.
Result<void> spool_message(std::string_view perch, std::string_view from, std::string_view body,
                           const std::filesystem::path& root, Holders holders = Holders::Unknown,
                           Wait wait = Wait::Crowd);
// As spool_message with deferred = 1: only the hook path and drain_all take it.
Result<void> spool_message_deferred(std::string_view perch, std::string_view from, std::string_view body,
                                    const std::filesystem::path& root, Wait wait = Wait::Crowd);

// Purges, then takes the oldest undelivered row, deferred or not; nullopt when there is none.
Result<std::optional<std::string>> drain_one(std::string_view perch, const std::filesystem::path& root);
// Purges, then takes the oldest undelivered non-deferred row; nullopt when there is none.
Result<std::optional<std::string>> drain_one_non_deferred(std::string_view perch, const std::filesystem::path& root);
// Purges, then takes every undelivered row, deferred or not, oldest first.
Result<std::vector<std::string>> drain_all(std::string_view perch, const std::filesystem::path& root);
// Purges, then takes every undelivered non-deferred row, oldest first.
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch, const std::filesystem::path& root);

// Purges, then returns the oldest undelivered non-deferred row without flagging it; nullopt when
// there is none. Flagging it with mark_delivered only once it has been handed on means a crash
// in between repeats the row instead of losing it.
Result<std::optional<SpooledMessage>> peek_one_non_deferred(std::string_view perch, const std::filesystem::path& root);
// On an open spool (one connection kept for a drainer's pass): purges, then returns up to `limit`
// undelivered non-deferred rows with an id above `after`, oldest first, each with the most of it
// that any session was shown and whether another process shows it; flags nothing.
Result<std::vector<SpooledMessage>> peek_batch_non_deferred(sqlite::Database& db, std::int64_t after,
                                                            std::size_t limit);
// On an open spool: flags the listed rows delivered in one transaction, all or none; their
// progress and claims go with them.
Result<void> mark_delivered(sqlite::Database& db, const std::vector<std::int64_t>& ids);

// --- showing a row without holding the spool -----------------------------------------------------
// A poll prints with no lock held: it claims a row for this process in one short transaction,
// prints, and then flags it (mark_delivered) or, for a message it only announced, leaves it to the
// hooks (hand_to_hooks).
// A claim carries its process's id and start, and counts for nothing once that process has ended,
// though a newer process has its id: a poll killed mid-print repeats the row. Hooks and other
// polls leave a row alone while the process that claimed it runs, and for kClaimBound from when it
// was made at the most: a claimant stopped (SIGSTOP) or writing to a reader that stopped reading
// holds the session's messages back no longer, and the row is then shown by both, at worst.

// How long a claim holds the others back at the most. It bounds how long the hooks wait behind a
// row whose line the host does not read; a poll whose monitored line is stuck that long hands the
// row to the hooks itself. Well past a slow write on a loaded machine, which would show the message
// twice.
inline constexpr std::chrono::seconds kClaimBound{10};

// Claims row `id` for this process when it is undelivered, not begun (no progress shown to any
// session) and not claimed by another running process. True when this call claimed it.
Result<bool> claim_for_showing(sqlite::Database& db, std::int64_t id);
// Stores one non-deferred row already claimed for this process, with the .has-messages marker,
// in one transaction (no retry beyond the connection's busy timeout). Its id.
Result<std::int64_t> store_claimed(sqlite::Database& db, std::string_view perch, std::string_view from,
                                   std::string_view body);
// On the open spool of a drainer: stores one non-deferred row, unclaimed, with the .has-messages
// marker, in one transaction that waits no longer than the connection's busy timeout. Its id.
Result<std::int64_t> store_waiting(sqlite::Database& db, std::string_view perch, std::string_view from,
                                   std::string_view body);
// On the open spool of a drainer: leaves undelivered row `id` to the hooks alone (deferred, so no
// poll takes it again), drops this process's claim on it and sets the .has-messages marker, in
// one transaction. A row delivered meanwhile stays as it is.
Result<void> hand_to_hooks(sqlite::Database& db, std::string_view perch, std::int64_t id);
// Drops this process's claim on `id`: the row waits again as it was.
Result<void> release_claim(sqlite::Database& db, std::int64_t id);
// Drops every claim: only the perch's one poll claims rows, so at its start every claim is stale.
Result<void> clear_claims(sqlite::Database& db);
// On an open spool inside the caller's own transaction: flags row `id` delivered when it is still
// undelivered. True when this call flagged it.
Result<bool> claim_undelivered(sqlite::Database& db, std::int64_t id);

// Purges, then returns every undelivered row oldest first; flags nothing.
Result<std::vector<SpooledMessage>> peek_all(std::string_view perch, const std::filesystem::path& root);

// Undelivered, unexpired rows, deferred or not; no purge, no change.
Result<std::int64_t> pending_count(std::string_view perch, const std::filesystem::path& root);
// Undelivered, unexpired rows with deferred = 0; no purge, no change.
Result<std::int64_t> pending_count_non_deferred(std::string_view perch, const std::filesystem::path& root);

// Flags the listed rows delivered in one transaction: all or none. An empty list opens nothing;
// unknown ids are no error.
Result<void> mark_delivered(std::string_view perch, const std::vector<std::int64_t>& ids,
                            const std::filesystem::path& root);

// Hands undelivered rows (deferred included, oldest first, each with the part of its body passed
// on before to `session`, the agent-host session shown them) to `hand_out` inside one BEGIN
// IMMEDIATE transaction: it says which rows it passed on to their end, and of at most one row how
// many bytes of the body it has passed on by now. After it returns those rows are flagged
// delivered and that count is stored as `session`'s, in the same commit, so a process dying in
// between repeats what it passed on and never loses any of it. When that leaves
// nothing undelivered the .has-messages marker is removed before the commit: a store sets the
// marker only while it holds that write lock, before its commit, so a message stored meanwhile
// always leaves the marker set. `hand_out` is not called when nothing waits. The commit
// is made without a sync: power lost right after leaves it undone, and what it covered is handed
// out again. Result: how many rows were flagged.
struct HandedOut {
  std::vector<std::size_t> ended;  // indices into the rows given
  struct Part {
    std::size_t index = 0;
    std::int64_t shown = 0;
  };
  std::optional<Part> part;
};
using HandOut = std::function<HandedOut(const std::vector<SpooledMessage>&)>;
// A progress is the session's own: a session that saw none of a message is given it from its
// first byte, though another one was shown its head. A row that another live process claims
// (a poll showing it) is left waiting, and so is every row after it: nothing is handed out ahead
// of it. A lock held elsewhere is waited for at most `busy_ms`; the error then is
// contention (sqlite::is_contention) and nothing changed. `held`, when given, is set before
// `hand_out` is called (and whether or not it is) to the arrival_of the row so left waiting, or
// reset when none is: what arrived after it at the session's other perches is to wait as well.
Result<std::size_t> hand_out_waiting(std::string_view perch, const std::filesystem::path& root,
                                     std::string_view session, const HandOut& hand_out,
                                     int busy_ms = sqlite::kBusyTimeoutMs,
                                     std::optional<std::int64_t>* held = nullptr);

// Sets the .has-messages marker when the perch's spool holds undelivered rows: a perch set up
// again after a stop (which removes the marker) shows what waits with its next hook. A perch
// without a spool gets none. True when the marker was set.
Result<bool> mark_if_waiting(std::string_view perch, const std::filesystem::path& root);

// Called, when set, by every store with the perch once its row is written and the marker set,
// before the commit; a test stands in for a store killed there. Never set by the program.
using StoreProbe = std::function<void(std::string_view perch)>;
void set_store_probe(StoreProbe probe);

// True when <root>/<perch>/.has-messages exists: something may wait in the spool.
bool has_messages_marker(std::string_view perch, const std::filesystem::path& root);

// The sizes and times of the spool's files, spool.db then its log: every commit moves them. Both
// entries are empty for a perch without a spool (or an id that is not one path component).
file_stamp::Stamp files_stamp(std::string_view perch, const std::filesystem::path& root);

// Deletes rows with a positive ttl whose created_at + ttl_seconds is before now, delivered or not.
Result<void> purge_expired(sqlite::Database& db);

// Writes the empty marker <home>/yavery/<perch>/.has-messages; every failure is ignored and the
// perch directory is not created.
void touch_has_messages(std::string_view perch);

// "__REPLY_TO__:{from}\n{body}" (the body alone when `from` is empty): how a drained row reads.
std::string drained_text(std::string_view from, std::string_view body);

}  // namespace common::spool
