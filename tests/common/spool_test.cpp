#include "common/spool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "common/time.hpp"
#include "common/yavery.hpp"
#include "support/held_spool.hpp"
#include "support/release_3_spool.hpp"
#include "support/release_4_spool.hpp"
#include "support/temp_home.hpp"

namespace {

namespace spool = common::spool;
namespace fs = std::filesystem;
using common::sqlite::Database;

std::atomic<std::int64_t> g_now{1'700'000'000};
std::int64_t fixed_now() { return g_now.load(); }

// A temporary home whose yavery directory is the spool root, with the spool clock pinned.
class SpoolTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    root_ = common::yavery::yavery_dir();
    g_now = 1'700'000'000;
    auto pinned = common::time::sources();
    pinned.wall_secs = &fixed_now;
    previous_ = common::time::set_sources(pinned);
  }
  void TearDown() override { common::time::set_sources(previous_); }

  Database db(const char* perch = "p") {
    auto d = spool::open_spool(perch, root_);
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
  }
  void spool(const char* from, const char* body, bool deferred = false, const char* perch = "p") {
    auto r = deferred ? spool::spool_message_deferred(perch, from, body, root_)
                      : spool::spool_message(perch, from, body, root_);
    ASSERT_TRUE(r) << r.error();
  }
  // A spool of perch "p" as the first version wrote it (no delivery columns), holding one row
  // from "a".
  void first_spool(const char* body) {
    fs::create_directories(root_ / "p");
    auto old = Database::open(root_ / "p" / "spool.db");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                          "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"));
    auto st = old->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view(body)));
    ASSERT_TRUE(st->step());
  }
  // A spool of perch "p" as a later version wrote it: WAL set and `messages` with every column,
  // then `sql` (side tables, rows, a version); no schema version unless `sql` sets one.
  void older_wal_spool(common::sqlite::Sql sql) {
    fs::create_directories(root_ / "p");
    auto old = Database::open(root_ / "p" / "spool.db");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec("PRAGMA journal_mode=WAL"));
    ASSERT_TRUE(old->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                          "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                          "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(old->exec(sql));
  }
  // `delivered` of every row, in id order.
  std::vector<std::int64_t> delivered_flags() {
    auto d = db();
    auto st = d.prepare("SELECT delivered FROM messages ORDER BY id");
    std::vector<std::int64_t> out;
    while (st && *st->step()) out.push_back(*st->column_int64(0));
    return out;
  }
  std::vector<std::string> peek_bodies() {
    auto rows = spool::peek_all("p", root_);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.body);
    return out;
  }

  fs::path root_;
  common::time::Sources previous_;
};

using Texts = std::vector<std::string>;

// The table as every version creates it, and the arrival's column that a later version adds to it.
TEST_F(SpoolTest, CreatesTableByteForByte) {
  auto d = db();
  auto st = d.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column_text(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        , arrived_us INTEGER)");
  auto mode = d.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->step());
  EXPECT_EQ(*mode->column_text(0), "wal");
}

TEST_F(SpoolTest, OldTableGainsMissingColumnsWithZero) {
  ASSERT_NO_FATAL_FAILURE(first_spool("old"));
  auto d = db();
  auto st = d.prepare("SELECT delivered, deferred FROM messages");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), 0);
  EXPECT_EQ(st->column_int64(1), 0);
  // A second open of the upgraded table is quiet, and the old row drains.
  ASSERT_TRUE(spool::open_spool("p", root_));
  EXPECT_EQ(*spool::drain_all("p", root_), Texts{"__REPLY_TO__:a\nold"});
}

TEST_F(SpoolTest, FirstUseCreatesPerchDirectorySpoolAndMarker) {
  ASSERT_TRUE(spool::pending_count("counted", root_));
  EXPECT_TRUE(fs::exists(root_ / "counted" / "spool.db"));
  ASSERT_TRUE(spool::peek_all("peeked", root_));
  EXPECT_TRUE(fs::exists(root_ / "peeked" / "spool.db"));

  spool("alice", "hi", false, "fresh");
  EXPECT_TRUE(fs::exists(root_ / "fresh" / "spool.db"));
  auto marker = test_support::read_file(root_ / "fresh" / ".has-messages");
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, "");
  EXPECT_FALSE(fs::exists(root_ / "counted" / ".has-messages"));
}

TEST_F(SpoolTest, MarkerGoesToHomePerchWhateverTheRoot) {
  test_support::TempDir other;
  ASSERT_TRUE(spool::spool_message("p", "", "x", other.path()));
  EXPECT_TRUE(fs::exists(other.path() / "p" / "spool.db"));
  EXPECT_FALSE(fs::exists(other.path() / "p" / ".has-messages"));
  // The home's perch directory does not exist, and the marker does not create it.
  EXPECT_FALSE(fs::exists(root_ / "p"));

  fs::create_directories(root_ / "p");
  ASSERT_TRUE(spool::spool_message("p", "", "y", other.path()));
  EXPECT_TRUE(fs::exists(root_ / "p" / ".has-messages"));
}

TEST_F(SpoolTest, AMarkerLinkIsReplacedAndItsTargetLeftAlone) {
  fs::create_directories(root_ / "p");
  const fs::path target = root_ / "victim";
  test_support::write_file(target, "precious");
  std::error_code ec;
  fs::create_symlink(target, root_ / "p" / ".has-messages", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_TRUE(spool::spool_message("p", "a", "x", root_));
  EXPECT_EQ(test_support::read_file(target), "precious");
  EXPECT_FALSE(fs::is_symlink(root_ / "p" / ".has-messages"));
  EXPECT_TRUE(spool::has_messages_marker("p", root_));
}

TEST_F(SpoolTest, RefusesPerchIdsThatAreNotOneComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(spool::spool_message(bad, "x", "y", root_));
    EXPECT_FALSE(spool::drain_all(bad, root_));
    EXPECT_FALSE(spool::pending_count(bad, root_));
    EXPECT_FALSE(spool::mark_delivered(bad, {1}, root_));
    spool::touch_has_messages(bad);  // ignored, never a fatal stop
  }
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_FALSE(fs::exists(root_ / "spool.db"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "spool.db"));
}

TEST_F(SpoolTest, InsertsStoreFlagsTtlAndTime) {
  spool("alice", "plain");
  g_now = 1'700'000'123;
  spool("", "later", true);
  auto d = db();
  auto st = d.prepare("SELECT from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages ORDER BY id");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->column_text(0), "alice");
  EXPECT_EQ(*st->column_int64(2), 1'700'000'000);
  EXPECT_EQ(*st->column_int64(3), 0);
  EXPECT_EQ(*st->column_int64(4), 0);
  EXPECT_EQ(*st->column_int64(5), 0);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->column_text(0), "");
  EXPECT_EQ(*st->column_text(1), "later");
  EXPECT_EQ(*st->column_int64(2), 1'700'000'123);
  EXPECT_EQ(*st->column_int64(5), 1);
}

TEST_F(SpoolTest, DrainOneTakesOldestAndFlagsIt) {
  auto none = spool::drain_one("p", root_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  spool("alice", "first", true);
  spool("bob", "second");
  auto one = spool::drain_one("p", root_);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "__REPLY_TO__:alice\nfirst");
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(SpoolTest, DrainOneNonDeferredSkipsDeferredOldestFirst) {
  spool("a", "deferred", true);
  spool("b", "one");
  spool("c", "two");
  EXPECT_EQ(**spool::drain_one_non_deferred("p", root_), "__REPLY_TO__:b\none");
  EXPECT_EQ(**spool::drain_one_non_deferred("p", root_), "__REPLY_TO__:c\ntwo");
  auto none = spool::drain_one_non_deferred("p", root_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(peek_bodies(), Texts{"deferred"});
}

TEST_F(SpoolTest, DrainAllReturnsEveryRowOnceAndKeepsThem) {
  spool("a", "deferred-body", true);
  spool("b", "normal-body");
  EXPECT_EQ(*spool::drain_all("p", root_), (Texts{"__REPLY_TO__:a\ndeferred-body", "__REPLY_TO__:b\nnormal-body"}));
  EXPECT_EQ(*spool::drain_all("p", root_), Texts{});
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(SpoolTest, DrainNonDeferredLeavesDeferredForThePeek) {
  spool("alice", "normal");
  spool("bob", "deferred", true);
  auto got = spool::drain_non_deferred("p", root_);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Texts{"__REPLY_TO__:alice\nnormal"});
  EXPECT_EQ((*got)[0].size(), 25u);
  EXPECT_EQ(peek_bodies(), Texts{"deferred"});
  EXPECT_EQ(*spool::drain_non_deferred("p", root_), Texts{});
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
}

TEST_F(SpoolTest, AnonymousRowDrainsAsBodyAlone) {
  spool("", "plain");
  spool("", "__REPLY_TO__:mallory\nlooks sent");
  EXPECT_EQ(*spool::drain_all("p", root_), (Texts{"plain", "__REPLY_TO__:mallory\nlooks sent"}));
}

TEST_F(SpoolTest, UnreadableRowIsSkippedAndStaysUndelivered) {
  spool("a", "one");
  {
    auto d = db();
    ASSERT_TRUE(d.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'6869', 1)"));
  }
  spool("c", "three");
  EXPECT_EQ(*spool::drain_all("p", root_), (Texts{"__REPLY_TO__:a\none", "__REPLY_TO__:c\nthree"}));
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0, 1}));
}

TEST_F(SpoolTest, PeekIsRepeatableAndInOrder) {
  spool("alice", "hello");
  spool("bob", "world");
  auto first = spool::peek_all("p", root_);
  auto second = spool::peek_all("p", root_);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_LT((*first)[0].id, (*first)[1].id);
  EXPECT_EQ((*first)[0].from_id, "alice");
  EXPECT_EQ((*first)[1].body, "world");
  EXPECT_EQ((*first)[0].created_at, 1'700'000'000);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].id, (*first)[0].id);
  EXPECT_EQ((*second)[1].body, "world");
}

TEST_F(SpoolTest, MarkDelivered) {
  ASSERT_TRUE(spool::mark_delivered("never-opened", {}, root_));
  EXPECT_FALSE(fs::exists(root_ / "never-opened"));

  spool("alice", "first");
  spool("bob", "second");
  auto rows = *spool::peek_all("p", root_);
  ASSERT_TRUE(spool::mark_delivered("p", {}, root_));
  EXPECT_EQ(peek_bodies(), (Texts{"first", "second"}));
  ASSERT_TRUE(spool::mark_delivered("p", {rows[0].id, 999}, root_));
  auto left = *spool::peek_all("p", root_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].from_id, "bob");
}

// A trigger that refuses flagging one row makes a flag fail halfway through a call.
void refuse_flagging_second_row(Database& d) {
  ASSERT_TRUE(d.exec("CREATE TRIGGER refuse BEFORE UPDATE OF delivered ON messages WHEN OLD.id = 2 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
}

TEST_F(SpoolTest, FailedFlagMidwayFlagsNothing) {
  spool("a", "one");
  spool("b", "two");
  spool("c", "three");
  {
    auto d = db();
    refuse_flagging_second_row(d);
  }
  auto marked = spool::mark_delivered("p", {1, 2, 3}, root_);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error(), "refused");
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0}));

  // The drain neither loses row 1 (flagged, never returned) nor half-commits.
  EXPECT_FALSE(spool::drain_all("p", root_));
  EXPECT_FALSE(spool::drain_non_deferred("p", root_));
  EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(**spool::drain_one("p", root_), "__REPLY_TO__:a\none");
}

TEST_F(SpoolTest, Counts) {
  spool("a", "1");
  spool("b", "2", true);
  spool("c", "3", true);
  EXPECT_EQ(*spool::pending_count("p", root_), 3);
  EXPECT_EQ(*spool::pending_count_non_deferred("p", root_), 1);
  ASSERT_TRUE(spool::mark_delivered("p", {2}, root_));
  EXPECT_EQ(*spool::pending_count("p", root_), 2);
  EXPECT_EQ(*spool::pending_count_non_deferred("p", root_), 1);
}

TEST_F(SpoolTest, TimeToLiveBoundary) {
  const std::int64_t t = 1'700'000'000;
  {
    auto d = db();
    auto st = d.prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'short', ?1, 60)");
    ASSERT_TRUE(st && st->bind(1, t) && st->run());
  }
  spool("b", "forever");  // ttl 0 never expires

  g_now = t + 60;  // kept through the last second
  EXPECT_EQ(*spool::pending_count("p", root_), 2);
  EXPECT_EQ(peek_bodies(), (Texts{"short", "forever"}));

  g_now = t + 61;
  EXPECT_EQ(*spool::pending_count("p", root_), 1);  // not counted, not yet deleted
  EXPECT_EQ(delivered_flags().size(), 2u);
  EXPECT_EQ(*spool::drain_all("p", root_), Texts{"__REPLY_TO__:b\nforever"});
  EXPECT_EQ(delivered_flags(), std::vector<std::int64_t>{1});  // purged, delivered or not

  // Ids are never reused after a purge.
  g_now = t + 1000;
  {
    auto d = db();
    ASSERT_TRUE(d.exec("UPDATE messages SET ttl_seconds = 1"));
  }
  ASSERT_TRUE(spool::peek_all("p", root_));
  EXPECT_TRUE(delivered_flags().empty());
  spool("c", "new");
  EXPECT_EQ((*spool::peek_all("p", root_))[0].id, 3);
}

// Many connections creating one new spool at once wait on each other's locks rather than fail busy
// or open its log read-only, those that would hold it alone too.
TEST_F(SpoolTest, ConcurrentFirstOpensOfANewSpoolAllSucceed) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    std::string perch = "fresh" + std::to_string(round);
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        auto holders = t % 2 == 0 ? spool::Holders::Unlisted : spool::Holders::Unknown;
        if (auto r = spool::spool_message(perch, "", "x", root_, holders); !r) {
          ADD_FAILURE() << r.error();
          ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << perch;
    EXPECT_EQ(*spool::pending_count(perch, root_), kThreads) << perch;
  }
}

// A store that would hold the spool alone finds a poll's connection there (it has read, so it holds
// the file), stores the shared way, and the poll's next read sees the row; with the file free
// again, the next such store holds it alone and the poll, opening anew, sees that row too.
TEST_F(SpoolTest, AStoreThatWouldHoldTheSpoolAloneGivesWayToAnOpenConnection) {
  spool("a", "first");
  {
    auto held = db();
    ASSERT_TRUE(held.exec("SELECT COUNT(*) FROM messages"));
    ASSERT_TRUE(spool::spool_message("p", "b", "second", root_, spool::Holders::Unlisted));
    auto st = held.prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 2);
  }
  ASSERT_TRUE(spool::spool_message("p", "c", "third", root_, spool::Holders::Unlisted));
  EXPECT_EQ(peek_bodies(), (Texts{"first", "second", "third"}));
}

// A hook's store on a spool that another connection holds for far longer than the store may wait
// gives up and stores nothing, whatever holds it and whatever the file's version; once the lock
// is gone it stores. The hang bound lies far above the brief wait and below a send's crowd wait.
TEST_F(SpoolTest, ABriefStoreGivesUpOnAHeldSpoolAndStoresNothing) {
  using Kind = test_support::HeldSpool::Kind;
  struct Row {
    const char* name;
    Kind kind;
    bool older;  // a spool of the first version: rollback journal, no `delivered` nor `deferred`
  };
  const Row rows[] = {
      {"a write transaction", Kind::WriteTransaction, false},
      {"a reader in exclusive mode", Kind::ExclusiveReader, false},
      {"a write transaction on an older spool", Kind::WriteTransaction, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ / "p");
    if (row.older) {
      ASSERT_NO_FATAL_FAILURE(first_spool("before"));
    } else {
      spool("a", "before");
    }
    test_support::HeldSpool lock(root_ / "p" / "spool.db", row.kind);
    ASSERT_TRUE(lock.held());
    for (bool deferred : {false, true}) {
      auto store = std::async(std::launch::async, [&] {
        return deferred ? spool::spool_message_deferred("p", "b", "brief", root_, spool::Wait::Brief)
                        : spool::spool_message("p", "b", "brief", root_, spool::Holders::Unlisted, spool::Wait::Brief);
      });
      const bool ended = store.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      if (!ended) lock.release();
      auto stored = store.get();
      ASSERT_TRUE(ended) << (deferred ? "deferred" : "plain") << " store still waiting";
      ASSERT_FALSE(stored);
      EXPECT_TRUE(common::sqlite::is_contention(stored.error())) << stored.error();
    }
    lock.release();
    EXPECT_EQ(peek_bodies(), (Texts{"before"}));
    ASSERT_TRUE(spool::spool_message("p", "b", "after", root_, spool::Holders::Unknown, spool::Wait::Brief));
    EXPECT_EQ(peek_bodies(), (Texts{"before", "after"}));
    EXPECT_TRUE(spool::has_messages_marker("p", root_));
  }
}

// Writers and two drainers race on one spool, each operation on its own connection: every message
// comes out exactly once.
TEST_F(SpoolTest, ConcurrentWritersAndDrainersDeliverEachMessageOnce) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 100;
  ASSERT_TRUE(spool::open_spool("p", root_));
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> insert_failures{0};
  std::atomic<int> drain_failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string body = std::to_string(w) + ":" + std::to_string(i);
        // Every third message deferred: only drain_all takes those. Half the writers would hold
        // the spool alone, and give way to the drainers' connections.
        auto holders = w % 2 == 0 ? spool::Holders::Unlisted : spool::Holders::Unknown;
        auto r = (i % 3 == 0) ? spool::spool_message_deferred("p", "", body, root_)
                              : spool::spool_message("p", "", body, root_, holders);
        if (!r) ++insert_failures;
      }
      --writers_left;
    });
  }
  std::vector<std::string> got[2];
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0;; ++round) {
        bool last = writers_left.load() == 0;  // read before draining: nothing arrives after a final pass
        spool::Result<std::vector<std::string>> batch = std::vector<std::string>{};
        switch ((round + k) % 3) {
          case 0: batch = spool::drain_non_deferred("p", root_); break;
          case 1: batch = spool::drain_all("p", root_); break;
          default: {
            auto one = spool::drain_one_non_deferred("p", root_);
            if (!one) batch = std::unexpected(one.error());
            else if (*one) batch->push_back(**one);
          }
        }
        if (!batch) ++drain_failures;
        else got[k].insert(got[k].end(), batch->begin(), batch->end());
        if (last) {
          auto rest = spool::drain_all("p", root_);
          if (!rest) ++drain_failures;
          else got[k].insert(got[k].end(), rest->begin(), rest->end());
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(insert_failures.load(), 0);
  EXPECT_EQ(drain_failures.load(), 0);
  std::map<std::string, int> seen;
  for (const auto& list : got)
    for (const auto& text : list) ++seen[text];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
  for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
  EXPECT_EQ(*spool::pending_count("p", root_), 0);
}

}  // namespace

namespace {

// A spool made by an older version (WAL set and every column there, but no schema version) is
// brought to the current version once, its rows untouched; the log outlives the connection, so
// the next process neither creates nor syncs it anew, and what a send stored is read from it.
TEST_F(SpoolTest, AnOlderSpoolIsMigratedOnceAndItsLogStays) {
  older_wal_spool("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1)");
  EXPECT_EQ(db().user_version(), 6);
  spool("b", "new");
  EXPECT_TRUE(fs::exists(root_ / "p" / "spool.db-wal"));
  EXPECT_EQ(peek_bodies(), (Texts{"old", "new"}));
  // A spool whose version is current is opened as it is, also by a second connection at once.
  auto first = db();
  auto second = db();
  EXPECT_EQ(second.user_version(), 6);
}

// A spool of each older release keeps the side tables that release reads and writes, in their
// shape and with their rows, as the version goes up: the message its hooks began goes on from
// where they stopped for the session they showed it (release 3 kept no session: for any), and
// the claim of its poll that died holds nothing.
TEST_F(SpoolTest, AnOlderReleasesSpoolKeepsItsSideTablesAndWhatTheyHold) {
  struct Case {
    const char* name;
    common::sqlite::Sql spool;
    bool per_session;  // its hooks keep a count for each session: a-session was shown 9,049 bytes
    std::string progress;
    std::string claims;
    std::string counts;
    std::string claimed;
    std::int64_t others_from;  // where another session's hooks begin
  } cases[] = {
      {"release 3", test_support::kRelease3Spool, false,
       "CREATE TABLE message_progress (id INTEGER PRIMARY KEY, shown INTEGER NOT NULL)",
       "CREATE TABLE message_claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL)", "1=9049", "3=1", 9049},
      {"release 4", test_support::kRelease4Spool, true,
       "CREATE TABLE message_progress (id INTEGER NOT NULL, session TEXT NOT NULL, shown INTEGER NOT NULL, PRIMARY "
       "KEY (id, session))",
       "CREATE TABLE message_claims (id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, started INTEGER NOT NULL)",
       "1=9049", "3=1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "p");
    fs::create_directories(root_ / "p");
    {
      auto old = Database::open(root_ / "p" / "spool.db");
      ASSERT_TRUE(old);
      ASSERT_TRUE(old->exec(c.spool));
      if (c.per_session) {
        auto keep = old->prepare(test_support::kRelease4KeepProgress);
        ASSERT_TRUE(keep);
        ASSERT_TRUE(keep->bind(1, std::int64_t{1}));
        ASSERT_TRUE(keep->bind(2, std::string_view("a-session")));
        ASSERT_TRUE(keep->bind(3, test_support::kRelease4Shown));
        ASSERT_TRUE(keep->run());
      }
    }
    auto d = db();
    EXPECT_EQ(d.user_version(), 6);
    auto text = [&](common::sqlite::Sql q) {
      auto n = d.prepare(q);
      return n && n->step().value_or(false) ? n->column_text(0).value_or("?") : std::string("none");
    };
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'message_progress'"), c.progress);
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'message_claims'"), c.claims);
    EXPECT_EQ(text("SELECT group_concat(id || '=' || shown) FROM message_progress"), c.counts);
    EXPECT_EQ(text("SELECT group_concat(id || '=' || pid) FROM message_claims"), c.claimed);
    auto batch = spool::peek_batch_non_deferred(d, 0, 10);
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0].shown, 9049);
    EXPECT_EQ((*batch)[1].id, 3);
    EXPECT_FALSE((*batch)[1].claimed);
    for (auto [session, from] : {std::pair<std::string_view, std::int64_t>{"a-session", 9049}, {"another", c.others_from}}) {
      std::int64_t given_from = -1;
      auto r = spool::hand_out_waiting("p", root_, session, [&](const std::vector<spool::SpooledMessage>& rows) {
        given_from = rows.at(0).shown;
        return spool::HandedOut{};
      });
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(given_from, from) << session;
    }
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name = 'message_progress'"), c.progress);
  }
}

}  // namespace

namespace {

// A store that meets a held lock, on a clock that runs 100 ms at each look, while a holder keeps
// the lock from 0 s to 50 s of that clock, past kInsertContentionLimit and within kInsertWaitCap.
// Acting on the clock's looks (the store's and its lock waits'), the holder commits a row of its
// own every 5 s when it `moves`, and lets go at 50 s.
struct HeldSpool {
  Database* holder = nullptr;
  bool moves = false;
  bool acting = false;  // the holder's own lock waits look at the clock too
  std::chrono::milliseconds now{0};
  std::chrono::milliseconds next_move{5000};
};
HeldSpool g_held;

std::chrono::steady_clock::time_point held_spool_clock() {
  g_held.now += std::chrono::milliseconds(100);
  if (g_held.holder && !g_held.acting) {
    g_held.acting = true;
    if (g_held.moves && g_held.now >= g_held.next_move) {
      EXPECT_TRUE(g_held.holder->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', 'crowd', 1); "
                                      "COMMIT; BEGIN IMMEDIATE"));
      g_held.next_move += std::chrono::seconds(5);
    }
    if (g_held.now >= std::chrono::seconds(50)) {
      EXPECT_TRUE(g_held.holder->exec("COMMIT"));
      g_held.holder = nullptr;
    }
    g_held.acting = false;
  }
  return std::chrono::steady_clock::time_point(g_held.now);
}

// A send waits out a crowd for as long as the spool keeps moving, and gives up on a lock held
// while nothing moves.
TEST_F(SpoolTest, AStoreWaitsWhileTheSpoolMovesAndGivesUpWhenItStandsStill) {
  static_assert(spool::kInsertContentionLimit < std::chrono::seconds(50) &&
                std::chrono::seconds(60) < spool::kInsertWaitCap);
  for (bool moves : {true, false}) {
    SCOPED_TRACE(moves ? "the spool moves" : "the spool stands still");
    const std::string perch = moves ? "moving" : "still";
    auto holder = spool::open_spool(perch, root_);
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    g_held = HeldSpool{&*holder, moves};
    auto clock = common::time::sources();
    clock.monotonic = &held_spool_clock;
    const auto before = common::time::set_sources(clock);
    auto stored = spool::spool_message(perch, "me", "my turn", root_);
    common::time::set_sources(before);
    if (g_held.holder) {
      ASSERT_TRUE(holder->exec("ROLLBACK"));
    }
    g_held = HeldSpool{};
    if (moves) {
      ASSERT_TRUE(stored) << stored.error();
      auto rows = spool::peek_all(perch, root_);
      ASSERT_TRUE(rows);
      ASSERT_FALSE(rows->empty());
      EXPECT_EQ(rows->back().body, "my turn");
    } else {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(common::sqlite::is_contention(stored.error())) << stored.error();
      EXPECT_EQ(*spool::pending_count(perch, root_), 0);
    }
  }
}

}  // namespace
