/*
 * Builds claims on a spool row in each state a reader has to judge, by writing the claim tables
 * directly. StaleClaims starts one child that stays alive and one that it ends, and claim_cases
 * turns their pids and starts into named writers, each with the verdict expected of it. The
 * writers run later, against the database and row a test gives them, and differ in which of the
 * pid, start, time and arrival they set.
 */
#include "support/stale_claims.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "common/spool.hpp"
#include "common/time.hpp"
#include "support/run_yav.hpp"

namespace test_support {

using common::sqlite::Database;
using common::sqlite::Result;

RunningChild::RunningChild() {
  auto c = platform::process::start_captured(sibling_executable("child_probe"), {"sleep", "600000"});
  // Not fatal: without a child, pid() gives 0 and StaleClaims::ready() is false.
  EXPECT_TRUE(c) << c.error();
  if (c) child_.emplace(std::move(*c));
}

// The child object is kept after its end, so pid() still names the process that is gone.
void RunningChild::end() {
  if (!child_) return;
  child_->terminate();
  (void)child_->wait();
}

namespace {

// A claim's pid, as every release writes it, without a start.
Result<void> write_pid(Database& db, std::int64_t id, std::int64_t pid) {
  // Touches no start or time row, so those left by an earlier claim on the row stay; some cases
  // below are built on that.
  auto s = db.prepare("INSERT OR REPLACE INTO message_claims (id, pid) VALUES (?1, ?2)");
  if (!s) return std::unexpected(s.error());
  Result<void> r = s->bind(1, id);
  if (r) r = s->bind(2, pid);
  if (r) r = s->run();
  return r;
}

Result<void> run_with(Database& db, common::sqlite::Sql sql, std::int64_t a, std::int64_t b, std::int64_t c) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  Result<void> r = s->bind(1, a);
  if (r) r = s->bind(2, b);
  if (r) r = s->bind(3, c);
  if (r) r = s->run();
  return r;
}

// A claim with its start, and made `age` ago unless it keeps no time (as builds before the bound
// wrote it).
Result<void> write_claim(Database& db, std::int64_t id, std::int64_t pid, std::int64_t started,
                         std::optional<std::chrono::seconds> age = std::chrono::seconds(0)) {
  // The start and the time are rows of their own, and each repeats the pid, which tells whose
  // claim they belong to.
  if (auto r = write_pid(db, id, pid); !r) return r;
  if (auto r = run_with(db, "INSERT OR REPLACE INTO message_claim_starts (id, pid, started) VALUES (?1, ?2, ?3)", id,
                        pid, started);
      !r)
    return r;
  // Leaves out the write only: a time row that is there already is not removed.
  if (!age) return {};
  // A negative age dates the claim ahead of now.
  return run_with(db, "INSERT OR REPLACE INTO message_claim_times (id, pid, made) VALUES (?1, ?2, ?3)", id, pid,
                  common::time::now_secs() - age->count());
}

// Row `id` arrived `age` ago.
Result<void> arrived(Database& db, std::int64_t id, std::chrono::seconds age) {
  auto s = db.prepare("UPDATE messages SET created_at = ?2 WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  Result<void> r = s->bind(1, id);
  if (r) r = s->bind(2, common::time::now_secs() - age.count());
  if (r) r = s->run();
  return r;
}

}  // namespace

// Signed, as the spool's integers are bound; the writers and the expected values must use the same
// conversion.
std::optional<std::int64_t> start_of(std::uint32_t pid) {
  auto stamp = platform::process::start_stamp(pid);
  if (!stamp) return std::nullopt;
  return static_cast<std::int64_t>(*stamp);
}

std::vector<ClaimCase> claim_cases(std::uint32_t live, std::uint32_t dead, std::int64_t dead_began) {
  // 0 also stands for a start that could not be read, so a live child without a start would make
  // the cases that should hold the same as that one.
  const std::int64_t began = start_of(live).value_or(0);
  EXPECT_NE(began, 0) << "no start for the running child";
  const std::int64_t pid = live;
  using std::chrono::seconds;
  // Inside the bound, or beyond it, on whole seconds of the wall clock. A case is judged a few
  // hooks after it is written, which on a busy machine (wine) can take seconds: a young claim
  // leaves most of the bound to them, and one dated ahead is far ahead.
  const seconds young = seconds(1), old = common::spool::kClaimBound + seconds(2),
                ahead = 6 * common::spool::kClaimBound;
  // The writers outlive this call, so they capture by value; a reference to `began` or `old` would
  // dangle.
  return {
      {"its claimant runs", [=](Database& db, std::int64_t id) { return write_claim(db, id, pid, began); }, true},
      {"its id now names a newer process",
       [=](Database& db, std::int64_t id) { return write_claim(db, id, pid, began - 1); }, false},
      {"a start that could not be read", [=](Database& db, std::int64_t id) { return write_claim(db, id, pid, 0); },
       false},
      {"pid 1, begun at another time", [](Database& db, std::int64_t id) { return write_claim(db, id, 1, 1); }, false},
      {"a pid stored as text",
       [=](Database& db, std::int64_t id) -> Result<void> {
         // The prefix is what keeps the value text: a column declared INTEGER would turn a plain
         // '1234' back into a number.
         if (auto r = write_claim(db, id, pid, began); !r) return r;
         auto s = db.prepare("UPDATE message_claims SET pid = 'pid ' || pid WHERE id = ?1");
         if (!s) return std::unexpected(s.error());
         Result<void> r = s->bind(1, id);
         if (r) r = s->run();
         return r;
       },
       false},
      {"its claimant has ended",
       [=](Database& db, std::int64_t id) { return write_claim(db, id, dead, dead_began); }, false},
      {"an older release's, without a start", [=](Database& db, std::int64_t id) { return write_pid(db, id, pid); },
       false},
      {"made within the bound", [=](Database& db, std::int64_t id) { return write_claim(db, id, pid, began, young); },
       true},
      {"made longer ago than the bound",
       [=](Database& db, std::int64_t id) { return write_claim(db, id, pid, began, old); }, false},
      {"made later than the bound from now (a clock set back)",
       [=](Database& db, std::int64_t id) { return write_claim(db, id, pid, began, -ahead); }, false},
      {"the time of another process's claim",
       [=](Database& db, std::int64_t id) -> Result<void> {
         // The first write leaves a time under the dead child's pid; the second puts the live
         // child's pid and start in place without a time. The only time is then young but
         // another's, and the old arrival keeps the row from holding on that ground.
         if (auto r = write_claim(db, id, dead, began, young); !r) return r;
         if (auto r = write_claim(db, id, pid, began, std::nullopt); !r) return r;
         return arrived(db, id, old);
       },
       false},
      {"an older build's, without a time, on a row that came within the bound",
       [=](Database& db, std::int64_t id) -> Result<void> {
         // With no time written, the arrival a second ago is what puts this claim within the
         // bound.
         if (auto r = write_claim(db, id, pid, began, std::nullopt); !r) return r;
         return arrived(db, id, young);
       },
       true},
      {"an older build's, without a time, on a row that came longer ago than the bound",
       [=](Database& db, std::int64_t id) -> Result<void> {
         // The same claim as in the case before; only the arrival differs, so it alone decides.
         if (auto r = write_claim(db, id, pid, began, std::nullopt); !r) return r;
         return arrived(db, id, old);
       },
       false},
      {"a start of another process",
       [=](Database& db, std::int64_t id) -> Result<void> {
         // The start's value is the live child's own, but its row names the dead one. Since
         // write_pid then changes the claim's pid alone, the mismatch of pids is all that marks
         // this start as another's.
         if (auto r = write_claim(db, id, dead, began); !r) return r;
         return write_pid(db, id, pid);
       },
       false},
  };
}

// live_ is a member, so it runs before this body begins and until the object goes; the other child
// is needed only for its pid and start.
StaleClaims::StaleClaims() {
  RunningChild gone;
  const std::uint32_t dead = gone.pid();
  // Must come before end(): once the child has ended, start_of has no start to give.
  const std::int64_t dead_began = start_of(dead).value_or(0);
  // Waits for the child too, so its pid names an ended process before any case is written.
  gone.end();
  cases_ = claim_cases(live_.pid(), dead, dead_began);
}

}  // namespace test_support
