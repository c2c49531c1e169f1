// Rows shown without holding the spool: claims, progress that goes with its row, and side tables
// that cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"
#include "support/older_hooks.hpp"
#include "support/release_3_spool.hpp"
#include "support/run_yav.hpp"
#include "support/stale_claims.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = common::spool;
using Rows = std::vector<spool::SpooledMessage>;

class SpoolClaimTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = common::yavery::yavery_dir();
  }
  common::sqlite::Database db() {
    auto d = spool::open_spool("p", root_);
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
  }
  // The rows that have a progress (of any session, or as an older release keeps it), or a claim.
  std::int64_t count(const char* table) {
    auto d = db();
    auto q = std::string(table) == "message_progress"
                 ? d.prepare("SELECT COUNT(*) FROM (SELECT id FROM message_progress UNION SELECT id FROM "
                             "message_session_progress)")
                 : d.prepare("SELECT COUNT(*) FROM (SELECT id FROM message_claims UNION SELECT id FROM "
                             "message_claim_starts)");
    EXPECT_TRUE(q);
    EXPECT_TRUE(q && q->step().value_or(false));
    return q ? q->column_int64(0).value_or(-1) : -1;
  }
  // One hook's pass for `session`: what it was given, showing `shown` bytes of the first row (0: all
  // of them).
  Rows hand_out(std::int64_t shown = 0, std::string_view session = "") {
    Rows seen;
    auto r = spool::hand_out_waiting("p", root_, session, [&](const Rows& rows) {
      seen = rows;
      spool::HandedOut handed;
      if (shown > 0) handed.part = spool::HandedOut::Part{0, shown};
      else
        for (std::size_t i = 0; i < rows.size(); ++i) handed.ended.push_back(i);
      return handed;
    });
    EXPECT_TRUE(r) << r.error();
    return seen;
  }
  // A new spool of one waiting row, which `change` then alters through a plain connection, as
  // another program would: the schema version stays current.
  template <class Change>
  void fresh_spool_then(Change change) {
    std::filesystem::remove_all(root_ / "p");
    ASSERT_TRUE(spool::spool_message("p", "a", "0123456789", root_));
    auto raw = common::sqlite::Database::open(root_ / "p" / "spool.db");
    ASSERT_TRUE(raw);
    auto r = change(*raw);
    ASSERT_TRUE(r) << r.error();
  }
  // The one waiting row, which some session was shown `shown` bytes of, is no poll's to take.
  void expect_left_to_the_hooks(std::int64_t shown) {
    auto d = db();
    auto batch = spool::peek_batch_non_deferred(d, 0, 10);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].shown, shown);
    auto got = spool::claim_for_showing(d, 1);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // A new spool of `bodies` whose side tables `Release`'s hooks have made in their shape.
  template <class Release>
  void older_spool(std::initializer_list<std::string_view> bodies) {
    std::filesystem::remove_all(root_ / "p");
    for (std::string_view body : bodies) ASSERT_TRUE(spool::spool_message("p", "a", body, root_));
    auto d = db();
    ASSERT_TRUE(test_support::older_hooks::repair_both<Release>(d));
  }
  // One hook of `Release` for session S, giving at most `budget` bytes.
  template <class Release>
  std::vector<test_support::OlderPiece> older_hook(std::size_t budget) {
    auto d = db();
    auto got = test_support::older_hook<Release>(d, "S", budget);
    EXPECT_TRUE(got) << got.error();
    return got.value_or(std::vector<test_support::OlderPiece>{});
  }
  // The side tables are as `Release` made them.
  template <class Release>
  void expect_older_shapes() {
    auto d = db();
    EXPECT_EQ(test_support::older_hooks::shape_of(d, "message_progress"), Release::kProgressShape);
    EXPECT_EQ(test_support::older_hooks::shape_of(d, "message_claims"), Release::kClaimsShape);
  }
  template <class Release>
  void take_turns();
  template <class Release>
  void claims_honoured();
  std::filesystem::path root_;
};

using OtherProcess = test_support::RunningChild;

// The claim that `pid`, running, makes on row `id`.
void claim_as(common::sqlite::Database& d, std::int64_t id, std::uint32_t pid) {
  auto c = d.prepare("INSERT OR REPLACE INTO message_claims (id, pid) VALUES (?1, ?2)");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->bind(1, id));
  ASSERT_TRUE(c->bind(2, static_cast<std::int64_t>(pid)));
  ASSERT_TRUE(c->run());
  auto s = d.prepare("INSERT OR REPLACE INTO message_claim_starts (id, pid, started) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind(1, id));
  ASSERT_TRUE(s->bind(2, static_cast<std::int64_t>(pid)));
  ASSERT_TRUE(s->bind(3, test_support::start_of(pid).value_or(0)));
  ASSERT_TRUE(s->run());
}

// The hooks of a session have shown the first `shown` bytes of row `id`, as a hand-out records it.
void begun(common::sqlite::Database& d, std::int64_t id, std::int64_t shown) {
  auto s = d.prepare("INSERT OR REPLACE INTO message_session_progress (id, session, shown) VALUES (?1, '', ?2)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind(1, id));
  ASSERT_TRUE(s->bind(2, shown));
  ASSERT_TRUE(s->run());
  auto older = d.prepare("INSERT OR REPLACE INTO message_progress (id, shown) VALUES (?1, ?2)");
  ASSERT_TRUE(older);
  ASSERT_TRUE(older->bind(1, id));
  ASSERT_TRUE(older->bind(2, shown));
  ASSERT_TRUE(older->run());
}

template <class Release>
void SpoolClaimTest::take_turns() {
  SCOPED_TRACE(Release::kName);
  std::string body;
  for (int i = 0; body.size() < 100; ++i) body += static_cast<char>('a' + i % 26);
  older_spool<Release>({body});
  auto pieces = older_hook<Release>(10);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, body.substr(0, 10));
  {
    // A poll starts and looks.
    auto d = db();
    ASSERT_TRUE(spool::clear_claims(d));
  }
  expect_left_to_the_hooks(10);
  Rows seen = hand_out(40, "S");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shown, 10);
  pieces = older_hook<Release>(20);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].offset, 40u);
  EXPECT_FALSE(pieces[0].ended);
  expect_left_to_the_hooks(60);
  seen = hand_out(0, "S");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shown, 60);
  EXPECT_TRUE(older_hook<Release>(1000).empty());
  expect_older_shapes<Release>();
  EXPECT_EQ(count("message_progress"), 0);
}

template <class Release>
void SpoolClaimTest::claims_honoured() {
  SCOPED_TRACE(Release::kName);
  constexpr bool kStarts = std::is_same_v<Release, test_support::Release4Hooks>;
  older_spool<Release>({"m"});
  {
    auto d = db();
    auto claimed = spool::store_claimed(d, "p", "b", "n");
    ASSERT_TRUE(claimed) << claimed.error();
    auto got = spool::claim_for_showing(d, 1);
    ASSERT_TRUE(got && *got);
  }
  EXPECT_TRUE(older_hook<Release>(1000).empty());
  expect_older_shapes<Release>();
  {
    auto d = db();
    ASSERT_TRUE(spool::release_claim(d, 1));
  }
  auto pieces = older_hook<Release>(1000);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].text, "m");
  {
    auto d = db();
    ASSERT_TRUE(spool::mark_delivered(d, {2}));
  }
  EXPECT_EQ(count("message_claims"), 0);

  // That release's poll shows a row; a claim without a start holds nothing here.
  ASSERT_TRUE(spool::spool_message("p", "a", "o", root_));
  OtherProcess other;
  {
    auto d = db();
    ASSERT_TRUE(test_support::older_claim<Release>(d, 3, other.pid()));
  }
  EXPECT_EQ(hand_out().size(), kStarts ? 0u : 1u);
  other.end();
  EXPECT_TRUE(hand_out().empty() != kStarts);
  expect_older_shapes<Release>();
}

TEST_F(SpoolClaimTest, AHookGivesNothingFromARowThatALiveProcessShowsUntilItsClaimantHasDied) {
  ASSERT_TRUE(spool::spool_message("p", "a", "before", root_));
  ASSERT_TRUE(spool::spool_message("p", "a", "claimed", root_));
  ASSERT_TRUE(spool::spool_message("p", "b", "after", root_));
  OtherProcess other;
  ASSERT_NE(other.pid(), 0u);
  {
    auto d = db();
    claim_as(d, 2, other.pid());
  }
  // What came after the row a poll shows would otherwise reach the session ahead of it.
  Rows seen = hand_out();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "before");
  // Still waiting, so the marker stays for the next hook.
  EXPECT_TRUE(spool::has_messages_marker("p", root_));
  EXPECT_TRUE(hand_out().empty());

  other.end();
  seen = hand_out();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "claimed");
  EXPECT_EQ(seen[1].body, "after");
  EXPECT_FALSE(spool::has_messages_marker("p", root_));
  EXPECT_EQ(count("message_claims"), 0);
}

TEST_F(SpoolClaimTest, AClaimIsRefusedForARowDeliveredBegunOrShownElsewhere) {
  for (const char* body : {"delivered", "begun", "elsewhere", "free"}) ASSERT_TRUE(spool::spool_message("p", "a", body, root_));
  OtherProcess other;
  auto d = db();
  ASSERT_TRUE(spool::mark_delivered(d, {1}));
  begun(d, 2, 3);
  claim_as(d, 3, other.pid());
  struct Row {
    std::int64_t id;
    bool claimed;
  } rows[] = {{1, false}, {2, false}, {3, false}, {4, true}, {99, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto got = spool::claim_for_showing(d, row.id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.claimed);
  }
  // Begun by the hooks and no longer claimed: a poll leaves the row to the hooks.
  begun(d, 4, 2);
  ASSERT_TRUE(spool::release_claim(d, 4));
  auto batch = spool::peek_batch_non_deferred(d, 0, 10);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].shown, 3);
  EXPECT_TRUE((*batch)[1].claimed);
  EXPECT_EQ((*batch)[2].shown, 2);
  EXPECT_FALSE((*batch)[2].claimed);
}

TEST_F(SpoolClaimTest, ProgressAndClaimsGoWithTheirRows) {
  ASSERT_TRUE(spool::spool_message("p", "a", "one two three", root_));
  ASSERT_TRUE(spool::spool_message("p", "a", "four five six", root_));
  auto d = db();
  auto stored = spool::store_claimed(d, "p", "b", "seven");
  ASSERT_TRUE(stored) << stored.error();
  begun(d, 1, 4);
  begun(d, 2, 4);
  EXPECT_EQ(count("message_claims"), 1);
  ASSERT_TRUE(spool::mark_delivered(d, {1, *stored}));
  EXPECT_EQ(count("message_progress"), 1);
  EXPECT_EQ(count("message_claims"), 0);
  // A purge that deletes a row takes its progress too.
  ASSERT_TRUE(d.exec("UPDATE messages SET ttl_seconds = 1, created_at = 1 WHERE id = 2"));
  ASSERT_TRUE(spool::purge_expired(d));
  EXPECT_EQ(count("message_progress"), 0);
}

// A progress the program did not write: shown from the start, never hidden; a side table that is
// gone or of another shape is made anew (the other one set aside), and the next progress written
// reads back.
TEST_F(SpoolClaimTest, AProgressThatCannotBeReadCountsAsNone) {
  using common::sqlite::Database;
  struct Case {
    const char* name;
    std::function<common::sqlite::Result<void>(Database&)> damage;
  } cases[] = {
      {"text", [](Database& d) { return d.exec("INSERT INTO message_session_progress VALUES (1, '', 'abc')"); }},
      {"real", [](Database& d) { return d.exec("INSERT INTO message_session_progress VALUES (1, '', 2.5)"); }},
      {"blob", [](Database& d) { return d.exec("INSERT INTO message_session_progress VALUES (1, '', x'0102')"); }},
      {"negative", [](Database& d) { return d.exec("INSERT INTO message_session_progress VALUES (1, '', -7)"); }},
      {"older, text", [](Database& d) { return d.exec("INSERT INTO message_progress VALUES (1, 'abc')"); }},
      {"older, real", [](Database& d) { return d.exec("INSERT INTO message_progress VALUES (1, 2.5)"); }},
      {"older, negative", [](Database& d) { return d.exec("INSERT INTO message_progress VALUES (1, -7)"); }},
      {"table dropped", [](Database& d) { return d.exec("DROP TABLE message_session_progress"); }},
      {"older table dropped", [](Database& d) { return d.exec("DROP TABLE message_progress"); }},
      {"claims dropped", [](Database& d) { return d.exec("DROP TABLE message_claims; DROP TABLE message_claim_starts"); }},
      {"other shape",
       [](Database& d) {
         return d.exec("DROP TABLE message_session_progress; CREATE TABLE message_session_progress (id INTEGER, "
                       "session TEXT, shown TEXT, PRIMARY KEY (id, session))");
       }},
      {"no shown column",
       [](Database& d) {
         return d.exec("DROP TABLE message_progress; CREATE TABLE message_progress (id INTEGER PRIMARY KEY, n INTEGER)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_spool_then([&](Database& raw) { return c.damage(raw); });
    Rows seen = hand_out(4);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].shown, 0);
    seen = hand_out();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].shown, 4);
    EXPECT_TRUE(hand_out().empty());
    // A poll's look mends the tables too.
    auto d = db();
    EXPECT_TRUE(spool::peek_batch_non_deferred(d, 0, 10));
  }
}

// A claim left by a poll that has ended holds nothing, though its id names a running process now;
// the claim of a running claimant keeps the row from hooks and other polls alike.
TEST_F(SpoolClaimTest, AClaimHoldsOnlyWhileItsClaimantRuns) {
  const test_support::StaleClaims claims;
  ASSERT_TRUE(claims.ready());
  for (const auto& c : claims.cases()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "p");
    ASSERT_TRUE(spool::spool_message("p", "a", "m", root_));
    {
      auto raw = common::sqlite::Database::open(root_ / "p" / "spool.db");
      ASSERT_TRUE(raw);
      auto w = c.write(*raw, 1);
      ASSERT_TRUE(w) << w.error();
    }
    auto d = db();
    auto batch = spool::peek_batch_non_deferred(d, 0, 10);
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].claimed, c.holds);
    Rows seen = hand_out();
    EXPECT_EQ(seen.size(), c.holds ? 0u : 1u);
    EXPECT_EQ(spool::has_messages_marker("p", root_), c.holds);
    if (c.holds) {
      auto got = spool::claim_for_showing(d, 1);
      ASSERT_TRUE(got) << got.error();
      EXPECT_FALSE(*got);
    }
  }
  // A poll takes a row whose claim holds nothing.
  std::filesystem::remove_all(root_ / "p");
  ASSERT_TRUE(spool::spool_message("p", "a", "m", root_));
  auto d = db();
  ASSERT_TRUE(claims.cases()[1].write(d, 1));
  auto got = spool::claim_for_showing(d, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got);
  // Its own claim keeps its start as the system counts it, which no step of the clock moves.
  auto q = d.prepare("SELECT pid, started FROM message_claim_starts WHERE id = 1");
  ASSERT_TRUE(q && q->step().value_or(false));
  EXPECT_EQ(q->column_int64(0), static_cast<std::int64_t>(platform::process::current_pid()));
  EXPECT_EQ(q->column_int64(1), test_support::start_of(platform::process::current_pid()));
}

// What a session was shown of a long message is its own: another session is given it from its
// first byte, and the first carries on where it was.
TEST_F(SpoolClaimTest, AProgressBelongsToTheSessionShownIt) {
  ASSERT_TRUE(spool::spool_message("p", "a", "0123456789", root_));
  Rows seen = hand_out(4, "A");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shown, 0);
  seen = hand_out(6, "B");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shown, 0);
  seen = hand_out(8, "B");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shown, 6);
  // A poll leaves a row that any session has begun to the hooks.
  expect_left_to_the_hooks(8);
  seen = hand_out(0, "A");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].shown, 4);
  EXPECT_TRUE(hand_out(0, "B").empty());
  EXPECT_EQ(count("message_progress"), 0);
}

// The hooks of each older release and these take turns on one long message, as they do in a
// session that keeps its older hooks after an update, while this tree's poll starts and looks at
// the spool between them: each goes on where the other stopped, whichever stopped last, and the
// older tables keep the shape that release made them in. The older progress counts as the
// session's own, and as one that any session was shown, so a poll leaves the row to the hooks.
TEST_F(SpoolClaimTest, OlderHooksAndTheseTakeTurnsOnALongMessage) {
  take_turns<test_support::Release3Hooks>();
  take_turns<test_support::Release4Hooks>();
}

// A row that this program shows is claimed where each older release's hooks look for the claim,
// in the shape that release made the table in, so that they leave it alone meanwhile (release 3
// passes over it, release 4 holds back what follows); released, it is nobody's. In turn a claim
// of release 4's poll, which keeps its start, holds back this program's hooks while it runs.
TEST_F(SpoolClaimTest, AClaimIsOneThatAnOlderReleaseHonours) {
  claims_honoured<test_support::Release3Hooks>();
  claims_honoured<test_support::Release4Hooks>();
}

// What holds a side table's name in a shape that no version makes stops no hook and no poll: a
// table goes aside with its rows, a view or an index (no rows of their own) goes, and the table is
// made again. A view with the columns that are looked for is not read: its progress would skip
// bytes never shown. Whatever holds the set-aside name goes first.
TEST_F(SpoolClaimTest, ASideTableOfAnUnknownShapeIsSetAside) {
  using common::sqlite::Database;
  struct Case {
    const char* name;
    common::sqlite::Sql damage;
    common::sqlite::Sql aside;  // a count of the rows kept aside, or nothing
  } cases[] = {
      {"a view of claims", "DROP TABLE message_claims; CREATE VIEW message_claims AS SELECT 1 AS x", "SELECT 0"},
      {"a view of claims with their columns",
       "DROP TABLE message_claims; CREATE VIEW message_claims AS SELECT id, 1 AS pid FROM messages", "SELECT 0"},
      {"a view of older progress with its columns",
       "DROP TABLE message_progress; CREATE VIEW message_progress AS SELECT id, 5 AS shown FROM messages",
       "SELECT 0"},
      {"a view of progress with its columns",
       "DROP TABLE message_session_progress; CREATE VIEW message_session_progress AS SELECT id, '' AS session, 5 "
       "AS shown FROM messages",
       "SELECT 0"},
      {"an index with the name of claim starts",
       "DROP TABLE message_claim_starts; CREATE INDEX message_claim_starts ON messages (created_at)", "SELECT 0"},
      {"older progress with a session of a number",
       "DROP TABLE message_progress; CREATE TABLE message_progress (id INTEGER, session INTEGER, shown INTEGER, "
       "PRIMARY KEY (id, session)); INSERT INTO message_progress VALUES (7, 1, 3)",
       "SELECT COUNT(*) FROM message_progress_set_aside"},
      {"claims with a start of text, again",
       "DROP TABLE message_claims; CREATE TABLE message_claims_set_aside (old INTEGER); CREATE TABLE message_claims "
       "(id INTEGER PRIMARY KEY, pid INTEGER, started TEXT); INSERT INTO message_claims VALUES (7, 1, '1')",
       "SELECT COUNT(*) FROM message_claims_set_aside WHERE started = '1'"},
      // The name to set aside to is taken by something that no set-aside made.
      {"progress set aside where a view is",
       "CREATE VIEW message_progress_set_aside AS SELECT 1 AS x; DROP TABLE message_progress; CREATE TABLE "
       "message_progress (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO message_progress VALUES (7, 3)",
       "SELECT COUNT(*) FROM message_progress_set_aside WHERE n = 3"},
      {"claims set aside where an index is",
       "CREATE INDEX Message_Claims_Set_Aside ON messages (created_at); DROP TABLE message_claims; CREATE TABLE "
       "message_claims (id INTEGER PRIMARY KEY, who TEXT); INSERT INTO message_claims VALUES (7, 'x')",
       "SELECT COUNT(*) FROM message_claims_set_aside WHERE who = 'x'"},
      {"session progress set aside where a table is",
       "CREATE TABLE message_session_progress_set_aside (old INTEGER); DROP TABLE message_session_progress; "
       "CREATE TABLE message_session_progress (id INTEGER PRIMARY KEY, shown INTEGER); "
       "INSERT INTO message_session_progress VALUES (7, 3)",
       "SELECT COUNT(*) FROM message_session_progress_set_aside WHERE shown = 3"},
      {"claim starts set aside where a view is",
       "CREATE VIEW message_claim_starts_set_aside AS SELECT 1 AS x; DROP TABLE message_claim_starts; CREATE TABLE "
       "message_claim_starts (id INTEGER PRIMARY KEY, pid INTEGER); INSERT INTO message_claim_starts VALUES (7, 1)",
       "SELECT COUNT(*) FROM message_claim_starts_set_aside WHERE pid = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_spool_then([&](Database& raw) { return raw.exec(c.damage); });
    Rows seen = hand_out();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].shown, 0);
    // A poll at its start, and the claim of its first row.
    ASSERT_TRUE(spool::spool_message("p", "a", "second", root_));
    auto d = db();
    auto cleared = spool::clear_claims(d);
    EXPECT_TRUE(cleared) << cleared.error();
    auto batch = spool::peek_batch_non_deferred(d, 0, 10);
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->size(), 1u);
    auto got = spool::claim_for_showing(d, (*batch)[0].id);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got);
    auto kept = d.prepare(c.aside);
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(kept->step().value_or(false));
    EXPECT_EQ(kept->column_int64(0), std::string_view(c.aside.c_str()) == "SELECT 0" ? 0 : 1);
  }
}

}  // namespace
