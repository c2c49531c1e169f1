#pragma once
// Test-only: a spool as the release of schema version 4 makes and writes it, taken from that
// release's own statements (its last build: a claim's start is the claimant's
// platform::process::start_stamp). A session keeps that release's hooks after an update while its
// poll runs the newer program, so both share the spool for as long as the session lasts.
#include <cstddef>
#include <cstdint>

namespace test_support {

// The spool with a 30,799-byte message (id 1, from "bob": lines "m00000-" and 20 "z", the last
// without its line feed), a short one shown whole (id 2), and a message that its poll claimed
// before it died (id 3, the claim naming pid 1 begun at 1, which matches no process). That
// release's hooks keep a count per session: kRelease4KeepProgress with (1, session,
// kRelease4Shown) makes it the spool once they have shown a session the first 9,049 bytes of the
// long one. For Database::exec on a new file.
inline constexpr const char* kRelease4Spool = R"sql(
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
CREATE TABLE IF NOT EXISTS message_progress (id INTEGER NOT NULL, session TEXT NOT NULL, shown INTEGER NOT NULL, PRIMARY KEY (id, session));
CREATE TABLE IF NOT EXISTS message_claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, started INTEGER NOT NULL);
PRAGMA user_version = 4;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1099)
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)
  SELECT 'bob', group_concat(line, char(10)), 1797552620, 0, 0
  FROM (SELECT printf('m%05d-zzzzzzzzzzzzzzzzzzzz', i) AS line FROM n ORDER BY i);
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('carol', 'short', 1797552620, 0, 0);
UPDATE messages SET delivered = 1 WHERE id = 2;
INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred)
  VALUES ('dave', 'claimed by a poll that died', 1797552621, 0, 0);
INSERT OR REPLACE INTO message_claims (id, pid, started) VALUES (3, 1, 1);
)sql";
inline constexpr std::size_t kRelease4LongSize = 30799;
inline constexpr std::int64_t kRelease4Shown = 9049;

// What that release's hooks write once they have shown session ?2 a message ?1 up to ?3 bytes,
// and once they have shown it to its end.
inline constexpr const char* kRelease4KeepProgress =
    "INSERT OR REPLACE INTO message_progress (id, session, shown) VALUES (?1, ?2, ?3)";
inline constexpr const char* kRelease4Flag = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
// What that release's poll writes when it claims a row ?1 for its process ?2 begun at ?3.
inline constexpr const char* kRelease4Claim =
    "INSERT OR REPLACE INTO message_claims (id, pid, started) VALUES (?1, ?2, ?3)";

// How that release's hooks read the waiting rows (?1 1: deferred ones too; id above ?2; up to ?3;
// ?4 1: any session's count, else session ?5's): id, from_id, body, created_at, the count shown,
// the claim's pid and start, whether any session has a count. A claim holds while a process of
// that pid and start runs, and nothing after its row is handed out.
inline constexpr const char* kRelease4Waiting =
    "SELECT m.id, m.from_id, m.body, m.created_at, (SELECT MAX(p.shown) FROM message_progress p WHERE p.id = m.id "
    "AND (?4 OR p.session = ?5)), c.pid, c.started, EXISTS (SELECT 1 FROM message_progress q WHERE q.id = m.id) "
    "FROM messages m LEFT JOIN message_claims c ON c.id = m.id "
    "WHERE m.delivered = 0 AND (?1 OR m.deferred = 0) AND m.id > ?2 ORDER BY m.id ASC LIMIT ?3";
// The shapes it keeps its side tables in, as "name type key" of each column in order, and what
// it runs in place of one of any other shape: when its select cannot be prepared (both tables),
// before it keeps a count (the progress), and before its poll claims a row (both).
inline constexpr const char* kRelease4ProgressShape = "id INTEGER 1, session TEXT 2, shown INTEGER 0";
inline constexpr const char* kRelease4RemakeProgress =
    "DROP TABLE IF EXISTS message_progress; "
    "CREATE TABLE IF NOT EXISTS message_progress (id INTEGER NOT NULL, session TEXT NOT NULL, "
    "shown INTEGER NOT NULL, PRIMARY KEY (id, session))";
inline constexpr const char* kRelease4ClaimsShape = "id INTEGER 1, pid INTEGER 0, started INTEGER 0";
inline constexpr const char* kRelease4RemakeClaims =
    "DROP TABLE IF EXISTS message_claims; "
    "CREATE TABLE IF NOT EXISTS message_claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, "
    "started INTEGER NOT NULL)";

}  // namespace test_support
