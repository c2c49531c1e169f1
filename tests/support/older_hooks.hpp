#pragma once
// Test-only: the hooks of an earlier release on a spool, by that release's own statements
// (release_3_spool.hpp, release_4_spool.hpp): how its hand-out reads the waiting rows, remakes a
// side table it does not find in its own shape, honours a poll's claim, keeps a count and flags a
// row. A session keeps those hooks after an update while its poll runs this tree.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/process.hpp"
#include "common/sqlite.hpp"
#include "platform/process.hpp"
#include "support/release_3_spool.hpp"
#include "support/release_4_spool.hpp"

namespace test_support {

struct Release3Hooks {
  static constexpr std::string_view kName = "release 3";
  static constexpr const char* kWaiting = kRelease3Waiting;
  static constexpr const char* kProgressShape = kRelease3ProgressShape;
  static constexpr const char* kRemakeProgress = kRelease3RemakeProgress;
  static constexpr const char* kClaimsShape = kRelease3ClaimsShape;
  static constexpr const char* kRemakeClaims = kRelease3RemakeClaims;
  static constexpr const char* kKeepProgress = kRelease3KeepProgress;
  static constexpr const char* kFlag = kRelease3Flag;
  static constexpr const char* kClaim = kRelease3Claim;
};

struct Release4Hooks {
  static constexpr std::string_view kName = "release 4";
  static constexpr const char* kWaiting = kRelease4Waiting;
  static constexpr const char* kProgressShape = kRelease4ProgressShape;
  static constexpr const char* kRemakeProgress = kRelease4RemakeProgress;
  static constexpr const char* kClaimsShape = kRelease4ClaimsShape;
  static constexpr const char* kRemakeClaims = kRelease4RemakeClaims;
  static constexpr const char* kKeepProgress = kRelease4KeepProgress;
  static constexpr const char* kFlag = kRelease4Flag;
  static constexpr const char* kClaim = kRelease4Claim;
};

// What one pass gave of one message: from where, what, and whether that was its end.
struct OlderPiece {
  std::int64_t id = 0;
  std::size_t offset = 0;
  std::string text;
  bool ended = false;
};

namespace older_hooks {

using common::sqlite::Database;
using common::sqlite::Result;

// "name type key" of each column of `table`, in order; empty for none.
inline std::string shape_of(Database& db, std::string_view table) {
  auto q = db.prepare(
      "SELECT group_concat(name || ' ' || type || ' ' || pk, ', ') FROM (SELECT name, type, pk FROM "
      "pragma_table_info(?1) ORDER BY cid)");
  if (!q || !q->bind(1, table) || !q->step().value_or(false)) return "";
  return q->column_text(0).value_or("");
}

// The release's repair of one side table: made anew unless it has exactly the release's shape.
inline Result<void> repair(Database& db, std::string_view table, std::string_view shape, common::sqlite::Sql remake) {
  if (shape_of(db, table) == shape) return {};
  return db.exec(remake);
}

template <class Release>
Result<void> repair_both(Database& db) {
  if (auto r = repair(db, "message_progress", Release::kProgressShape, Release::kRemakeProgress); !r) return r;
  return repair(db, "message_claims", Release::kClaimsShape, Release::kRemakeClaims);
}

template <class Release>
Result<common::sqlite::Statement> waiting(Database& db, std::string_view session) {
  auto select = db.prepare(Release::kWaiting);
  if (!select) return select;
  if constexpr (std::is_same_v<Release, Release4Hooks>) {
    Result<void> r = select->bind(1, std::int64_t{1});
    if (r) r = select->bind(2, std::int64_t{0});
    if (r) r = select->bind(3, std::int64_t{-1});
    if (r) r = select->bind(4, std::int64_t{0});
    if (r) r = select->bind(5, session);
    if (!r) return std::unexpected(r.error());
  }
  return select;
}

// Whether the claim of the row `select` stands on holds, as the release judges it. A hook never
// claims, so whether a claim is its own (which that release asks too) is left out: a claim that
// the test's own process makes holds here as another process's does.
template <class Release>
bool claimed(const common::sqlite::Statement& select) {
  auto pid = select.column_int64(5);
  if (!pid || *pid <= 0 || *pid > UINT32_MAX) return false;
  const auto owner = static_cast<std::uint32_t>(*pid);
  if constexpr (std::is_same_v<Release, Release4Hooks>) {
    auto started = select.column_int64(6);
    return started && *started > 0 && common::process::runs_as(owner, static_cast<std::uint64_t>(*started));
  } else {
    return platform::process::is_alive(owner);
  }
}

}  // namespace older_hooks

// The claim that `Release`'s poll, process `pid`, makes on row `id`.
template <class Release>
common::sqlite::Result<void> older_claim(common::sqlite::Database& db, std::int64_t id, std::uint32_t pid) {
  auto claim = db.prepare(Release::kClaim);
  if (!claim) return std::unexpected(claim.error());
  common::sqlite::Result<void> r = claim->bind(1, id);
  if (r) r = claim->bind(2, static_cast<std::int64_t>(pid));
  if constexpr (std::is_same_v<Release, Release4Hooks>) {
    auto began = platform::process::start_stamp(pid);
    if (r) r = claim->bind(3, static_cast<std::int64_t>(began.value_or(0)));
  }
  if (r) r = claim->run();
  return r;
}

// One hook of `Release` for `session` on `db`: in one write transaction it reads the waiting rows
// oldest first (a row another process claims is passed over by release 3, and holds back every
// later row for release 4), gives each from where its count says, whole while they fit in
// `budget` bytes and flagged, and of the next one as much as fits, keeping its count.
template <class Release>
common::sqlite::Result<std::vector<OlderPiece>> older_hook(common::sqlite::Database& db, std::string_view session,
                                                           std::size_t budget) {
  namespace o = older_hooks;
  // Waits for the poll's lock as the hooks do.
  if (auto r = db.set_busy_timeout(common::sqlite::kBusyTimeoutMs); !r) return std::unexpected(r.error());
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  struct Rollback {
    common::sqlite::Database& db;
    bool done = false;
    ~Rollback() {
      if (!done) (void)db.exec("ROLLBACK");
    }
  } rollback{db};
  struct Row {
    std::int64_t id;
    std::string body;
    std::size_t shown;
  };
  std::vector<Row> rows;
  {
    auto select = o::waiting<Release>(db, session);
    if (!select && (select.error().find("no such table") != std::string::npos ||
                    select.error().find("no such column") != std::string::npos)) {
      if (auto r = o::repair_both<Release>(db); !r) return std::unexpected(r.error());
      select = o::waiting<Release>(db, session);
    }
    if (!select) return std::unexpected(select.error());
    for (;;) {
      auto more = select->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (o::claimed<Release>(*select)) {
        if constexpr (std::is_same_v<Release, Release4Hooks>) break;
        continue;
      }
      std::string body = select->column_text(2).value_or("");
      const auto shown = std::clamp<std::int64_t>(select->column_int64(4).value_or(0), 0,
                                                  static_cast<std::int64_t>(body.size()));
      rows.push_back({select->column_int64(0).value_or(0), std::move(body), static_cast<std::size_t>(shown)});
    }
  }
  std::vector<OlderPiece> pieces;
  std::size_t left = budget;
  for (const Row& row : rows) {
    if (left == 0) break;
    const std::size_t rest = row.body.size() - row.shown;
    const std::size_t take = std::min(rest, left);
    pieces.push_back({row.id, row.shown, row.body.substr(row.shown, take), take == rest});
    left -= take;
    if (take == rest) {
      auto flag = db.prepare(Release::kFlag);
      if (!flag) return std::unexpected(flag.error());
      common::sqlite::Result<void> r = flag->bind(1, row.id);
      if (r) r = flag->run();
      if (!r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = o::repair(db, "message_progress", Release::kProgressShape, Release::kRemakeProgress); !r)
      return std::unexpected(r.error());
    auto keep = db.prepare(Release::kKeepProgress);
    if (!keep) return std::unexpected(keep.error());
    const auto to = static_cast<std::int64_t>(row.shown + take);
    common::sqlite::Result<void> r = keep->bind(1, row.id);
    if constexpr (std::is_same_v<Release, Release4Hooks>) {
      if (r) r = keep->bind(2, session);
      if (r) r = keep->bind(3, to);
    } else {
      if (r) r = keep->bind(2, to);
    }
    if (r) r = keep->run();
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = db.exec("COMMIT"); !r) return std::unexpected(r.error());
  rollback.done = true;
  return pieces;
}

}  // namespace test_support
