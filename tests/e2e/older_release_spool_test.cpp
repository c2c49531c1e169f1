// A spool that an older release shares: a session keeps that release's hooks after an update
// while its monitored poll runs this yav. What either shows the other carries on, and a side
// table of a shape nobody makes stops neither the hooks nor a poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "common/yavery.hpp"
#include "e2e/session_perch_fixture.hpp"
#include "support/background_yav.hpp"
#include "support/older_hooks.hpp"
#include "support/release_3_spool.hpp"
#include "support/release_4_spool.hpp"

namespace {

namespace fs = std::filesystem;
using common::sqlite::Database;
using test_support::YavResult;

// How many occurrences of `needle` `text` holds.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class OlderReleaseSpoolE2E : public e2e::SessionPerchE2E {
 protected:
  void SetUp() override {
    SessionPerchE2E::SetUp();
    env_.unset("CLAUDECODE");
  }
  fs::path spool_file() const { return common::yavery::yavery_dir() / "alice" / "spool.db"; }
  // The spool as an older release left it, in place of any there.
  void older_spool(common::sqlite::Sql older) {
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) fs::remove(spool_file().parent_path() / name);
    auto db = Database::open(spool_file());
    ASSERT_TRUE(db) << db.error();
    auto r = db->exec(older);
    ASSERT_TRUE(r) << r.error();
    test_support::write_file(spool_file().parent_path() / ".has-messages", "");
  }
  template <class Release>
  void take_turns(common::sqlite::Sql older, bool per_session);
  Database spool() {
    auto db = Database::open(spool_file());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  std::optional<std::int64_t> number(Database& db, common::sqlite::Sql sql, std::int64_t id) {
    auto q = db.prepare(sql);
    if (!q || !q->bind(1, id) || !q->step().value_or(false)) return std::nullopt;
    return q->column_int64(0);
  }
  std::string body_of(std::int64_t id) {
    auto db = spool();
    auto q = db.prepare("SELECT body FROM messages WHERE id = ?1");
    if (!q || !q->bind(1, id) || !q->step().value_or(false)) return "";
    return q->column_text(0).value_or("");
  }
};

// One message as it came out, piece by piece: where the next piece must begin, and the text.
struct Progress {
  std::size_t next = 0;
  std::string text;
};

// Each older release's hooks had shown the session the first 9,049 bytes of a 30 KB message. This
// tree's hooks and that release's (test_support::older_hook, its own statements on the spool) take
// turns on it and on a long message that this tree's monitored poll announced, the poll running
// all along and showing short messages sent meanwhile: each hook goes on exactly where the other
// stopped, so every byte is shown and none twice; the older hooks leave alone what the poll shows,
// and the message that the older poll claimed before it died comes once.
TEST_F(OlderReleaseSpoolE2E, OlderAndNewerHooksTakeTurnsAndEveryByteComesOnce) {
  take_turns<test_support::Release3Hooks>(test_support::kRelease3Spool, false);
  take_turns<test_support::Release4Hooks>(test_support::kRelease4Spool, true);
}

template <class Release>
void OlderReleaseSpoolE2E::take_turns(common::sqlite::Sql older, bool per_session) {
  SCOPED_TRACE(Release::kName);
  older_spool(older);
  if (per_session) {
    auto db = spool();
    auto keep = db.prepare(test_support::kRelease4KeepProgress);
    ASSERT_TRUE(keep);
    ASSERT_TRUE(keep->bind(1, std::int64_t{1}));
    ASSERT_TRUE(keep->bind(2, std::string_view(e2e::kSession)));
    ASSERT_TRUE(keep->bind(3, test_support::kRelease4Shown));
    ASSERT_TRUE(keep->run());
  }
  const std::string first = body_of(1);
  ASSERT_EQ(first.size(), test_support::kRelease3LongSize);
  auto poll = std::make_unique<test_support::BackgroundYav>(
      std::vector<std::string>{"poll", "alice"}, how("", {{"CLAUDECODE", "1"}, {"YAV_SESSION_ID", e2e::kSession}}));
  ASSERT_TRUE(test_support::eventually(
      [&] { return common::registry::lookup_address("alice", common::yavery::yavery_dir()).has_value(); }));
  std::string second;
  for (int i = 0; second.size() < 20000; ++i) second += fmt::format("n{:05d}-yyyyyyyyyyyyyyyyyyyy\n", i);
  YavResult sent = yav({"send", "alice", "erin"}, second);
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The poll announces it and leaves it to the hooks.
  ASSERT_TRUE(test_support::eventually([&] {
    auto db = spool();
    return number(db, "SELECT deferred FROM messages WHERE id = ?1", 4) == 1;
  }));
  second = body_of(4);

  std::map<std::int64_t, Progress> seen;
  seen[1].next = static_cast<std::size_t>(test_support::kRelease3Shown);
  const std::map<std::int64_t, const std::string*> bodies{{1, &first}, {4, &second}};
  std::string shown_whole;  // what the hooks gave whole
  const std::regex piece(R"re(<yav_message from="[^"]*" priority="\w+" id="(\d+)" offset="(\d+)" left="\d+">)re");
  const std::regex whole(R"re(<yav_message from="[^"]*" priority="\w+">([^<]*)</yav_message>)re");
  // The older release's hook: 6,000 bytes, from where its own table says.
  auto older_hook = [&] {
    auto db = spool();
    auto pieces = test_support::older_hook<Release>(db, e2e::kSession, 6000);
    ASSERT_TRUE(pieces) << pieces.error();
    for (const auto& p : *pieces) {
      if (!bodies.count(p.id)) {
        shown_whole += p.text;
        continue;
      }
      ASSERT_EQ(p.offset, seen[p.id].next) << "message " << p.id << ": the older hooks would go on from elsewhere";
      seen[p.id].text += p.text;
      seen[p.id].next += p.text.size();
    }
  };
  auto done = [&] { return seen[1].next == first.size() && seen[4].next == second.size(); };
  const std::vector<std::string> shorts{"short-one", "short-two", "short-three"};
  for (std::size_t turn = 0; turn < 40 && (!done() || turn < shorts.size()); ++turn) {
    SCOPED_TRACE(turn);
    // Once the poll shows this one (it claims the row for its line's window), the older hooks
    // leave it alone.
    if (turn < shorts.size()) {
      YavResult s = yav({"send", "alice", "erin"}, shorts[turn]);
      ASSERT_EQ(s.status, 0) << s.err;
      ASSERT_TRUE(test_support::eventually([&] {
        auto db = spool();
        auto q = db.prepare(
            "SELECT m.delivered OR EXISTS (SELECT 1 FROM message_claims c WHERE c.id = m.id) FROM messages m "
            "WHERE m.body = ?1");
        return q && q->bind(1, shorts[turn]) && q->step().value_or(false) && q->column_int64(0) == 1;
      }));
      older_hook();
    }
    // This tree's hook.
    YavResult r = hook();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string context = e2e::SessionPerchE2E::context(r);
    for (std::sregex_iterator it(context.begin(), context.end(), piece), end; it != end; ++it) {
      const std::int64_t id = std::stoll((*it)[1]);
      const auto open = static_cast<std::size_t>(it->position(0) + it->length(0));
      const std::string text = context.substr(open, context.find("</yav_message>\n", open) - open);
      ASSERT_TRUE(bodies.count(id)) << "a piece of message " << id;
      ASSERT_EQ(std::stoul((*it)[2]), seen[id].next) << "message " << id;
      seen[id].text += text;
      seen[id].next += text.size();
    }
    for (std::sregex_iterator it(context.begin(), context.end(), whole), end; it != end; ++it) shown_whole += (*it)[1];
    older_hook();
  }
  ASSERT_TRUE(done());
  EXPECT_TRUE(seen[1].text == first.substr(static_cast<std::size_t>(test_support::kRelease3Shown)));
  EXPECT_TRUE(seen[4].text == second);
  // Whatever the poll has not shown by now (a line stuck) the hooks give.
  ASSERT_TRUE(test_support::eventually([&] {
    YavResult r = hook();
    shown_whole += context(r);
    auto db = spool();
    auto left = db.prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0");
    return left && left->step().value_or(false) && left->column_int64(0) == 0;
  }));
  poll->kill();
  const YavResult polled = poll->finish();
  // The claim of the dead poll held nothing: the message came once, by the poll or a hook.
  EXPECT_EQ(occurrences(polled.out + shown_whole, "claimed by a poll that died"), 1u) << polled.out;
  for (const std::string& s : shorts) EXPECT_EQ(occurrences(polled.out + shown_whole, s), 1u) << s << polled.out;
  EXPECT_EQ(occurrences(polled.out, "zzzzzzzzzz") + occurrences(polled.out, "yyyyyyyyyy"), 0u) << polled.out;
  // Each release's tables stay as it made them.
  auto db = spool();
  EXPECT_EQ(test_support::older_hooks::shape_of(db, "message_progress"), Release::kProgressShape);
  EXPECT_EQ(test_support::older_hooks::shape_of(db, "message_claims"), Release::kClaimsShape);
}

// A side table of a shape no version makes, here a view named message_claims, stops neither the
// hooks nor a poll: each shows what waits. Nor does a view or an index where it goes aside.
TEST_F(OlderReleaseSpoolE2E, AViewInPlaceOfASideTableStopsNoHookAndNoPoll) {
  struct Case {
    const char* name;
    common::sqlite::Sql damage;
  } cases[] = {
      {"claims", "DROP TABLE message_claims; CREATE VIEW message_claims AS SELECT 1 AS id"},
      {"older progress", "DROP TABLE message_progress; CREATE VIEW message_progress AS SELECT id, 4 AS shown FROM "
                         "messages"},
      // Its name to be set aside to taken by what no set-aside makes.
      {"claims, a view where they go aside",
       "DROP TABLE IF EXISTS message_claims_set_aside; CREATE VIEW message_claims_set_aside AS SELECT 1 AS x; "
       "DROP TABLE message_claims; CREATE TABLE message_claims (id INTEGER PRIMARY KEY, who TEXT)"},
      {"older progress, an index where it goes aside",
       "DROP TABLE IF EXISTS message_progress_set_aside; CREATE INDEX message_progress_set_aside ON messages "
       "(created_at); DROP TABLE message_progress; CREATE TABLE message_progress (id INTEGER PRIMARY KEY, n INTEGER)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YavResult r = yav({"send", "alice", "bob"}, "for the hook");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(spool().exec(c.damage));
    YavResult h = hook();
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_NE(context(h).find(">for the hook</yav_message>"), std::string::npos) << h.out;
    ASSERT_TRUE(spool().exec(c.damage));
    r = yav({"send", "alice", "bob"}, "for the poll");
    ASSERT_EQ(r.status, 0) << r.err;
    YavResult once = yav({"poll", "alice", "--once"}, "", {{"YAV_SESSION_ID", e2e::kSession}});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.out.find(">for the poll</EVENT>"), std::string::npos) << once.out << once.err;
  }
}

}  // namespace
