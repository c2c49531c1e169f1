#pragma once
// Test-only: a spool as the release of schema version 3 makes and writes it, taken from that
// release's own statements. A session keeps that release's hooks after an update while its poll
// runs the newer program, so both share the spool for as long as the session lasts.
#include <cstddef>
#include <cstdint>

namespace test_support {

// The spool once that release's hooks have shown the first 9,049 bytes of a 30,799-byte message
// (id 1, from "bob": lines "m00000-" and 20 "z", the last without its line feed) and a short one
// whole (id 2), with a message that its poll claimed before it died (id 3, the claim naming pid 1,
// which runs). For Database::exec on a new file.
inline constexpr const char* kRelease3Spool = R"sql(
PRAGMA page_size = 1024;
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        );
CREATE TABLE IF NOT EXISTS message_progress (id INTEGER PRIMARY KEY, shown INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS message_claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL);
PRAGMA user_version = 3;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1099)
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)
  SELECT 'bob', group_concat(line, char(10)), 1797552620, 0, 0
  FROM (SELECT printf('m%05d-zzzzzzzzzzzzzzzzzzzz', i) AS line FROM n ORDER BY i);
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('carol', 'short', 1797552620, 0, 0);
UPDATE messages SET delivered = 1 WHERE id = 2;
INSERT OR REPLACE INTO message_progress (id, shown) VALUES (1, 9049);
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)
  VALUES ('dave', 'claimed by a poll that died', 1797552621, 0, 0);
INSERT OR REPLACE INTO message_claims (id, pid) VALUES (3, 1);
)sql";
inline constexpr std::size_t kRelease3LongSize = 30799;
inline constexpr std::int64_t kRelease3Shown = 9049;

// What that release's hooks write once they have shown a message up to ?2 bytes, and once they
// have shown it to its end.
inline constexpr const char* kRelease3KeepProgress = "INSERT OR REPLACE INTO message_progress (id, shown) VALUES (?1, ?2)";
inline constexpr const char* kRelease3Flag = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
// What that release's poll writes when it claims a row ?1 for its process ?2.
inline constexpr const char* kRelease3Claim = "INSERT OR REPLACE INTO message_claims (id, pid) VALUES (?1, ?2)";

// How that release's hooks read the waiting rows: id, from_id, body, created_at, the count shown,
// the claim's pid. A claim holds while its pid runs, and the hand-out passes over its row.
inline constexpr const char* kRelease3Waiting =
    "SELECT m.id, m.from_id, m.body, m.created_at, p.shown, c.pid FROM messages m LEFT JOIN "
    "message_progress p ON p.id = m.id LEFT JOIN message_claims c ON c.id = m.id WHERE m.delivered = 0 "
    "ORDER BY m.id ASC";
// The shapes it keeps its side tables in, as "name type key" of each column in order, and what
// it runs in place of one of any other shape: when its select cannot be prepared (both tables),
// and before it keeps a count (the progress).
inline constexpr const char* kRelease3ProgressShape = "id INTEGER 1, shown INTEGER 0";
inline constexpr const char* kRelease3RemakeProgress =
    "DROP TABLE IF EXISTS message_progress; "
    "CREATE TABLE IF NOT EXISTS message_progress (id INTEGER PRIMARY KEY, shown INTEGER NOT NULL)";
inline constexpr const char* kRelease3ClaimsShape = "id INTEGER 1, pid INTEGER 0";
inline constexpr const char* kRelease3RemakeClaims =
    "DROP TABLE IF EXISTS message_claims; "
    "CREATE TABLE IF NOT EXISTS message_claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL)";

}  // namespace test_support
