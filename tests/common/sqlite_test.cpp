/*
 * Checks the SQLite wrapper against a real database file: rollback and commit, waiting for a lock,
 * typed column reads and error texts. The fixture opens a database with a one-column table in a
 * temporary directory before each test, and the lock test opens the same path a second time to get
 * a rival connection. A prepared statement is bound and run, then reset before it takes its next
 * value.
 */
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_home.hpp"

namespace {

using common::sqlite::Database;
using common::sqlite::Transaction;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Database::open(tmp_.path() / "t.db");
    ASSERT_TRUE(d) << d.error();
    db_.emplace(std::move(*d));
    // The column has no declared type, so SQLite stores each value with the type it was bound
    // with; the column test relies on that.
    ASSERT_TRUE(db_->exec("CREATE TABLE t (v)"));
  }
  std::int64_t rows() {
    auto st = db_->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st && *st->step());
    return *st->column_int64(0);
  }
  // Declared before db_, so the connection is destroyed before the directory that holds its file.
  test_support::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (1)"));
  }
  // The block ended without a commit, so the destructor must have rolled the insert back.
  EXPECT_EQ(rows(), 0);
  {
    auto tx = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTest, BusyTimeoutWaitsForALockAndGivesUpAfterIt) {
  auto other = Database::open(tmp_.path() / "t.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->set_busy_timeout(5000));
  ASSERT_TRUE(db_->set_busy_timeout(50));
  std::optional<Transaction> held;
  {
    auto tx = Transaction::begin_immediate(*other);
    ASSERT_TRUE(tx);
    // The transaction moves out of the block, so the moved-from tx must not end it when it is
    // destroyed.
    held.emplace(std::move(*tx));
  }
  // Held for good: the short timeout ends in a busy failure rather than a wait without end.
  auto refused = Transaction::begin_immediate(*db_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();

  // Released while the other waits: the waiter gets the lock.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(held->commit());
    held.reset();
  });
  // 5000 ms leaves ample room for the 100 ms the other thread sleeps; the earlier 50 ms would run
  // out first.
  ASSERT_TRUE(db_->set_busy_timeout(5000));
  auto taken = Transaction::begin_immediate(*db_);
  release.join();
  EXPECT_TRUE(taken) << (taken ? "" : taken.error());
}

TEST_F(SqliteTest, ColumnsReadOnlyTheirOwnType) {
  auto ins = db_->prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, std::string_view("")) && ins->run());  // empty text, not NULL
  ASSERT_TRUE(ins->reset() && ins->bind(1, std::int64_t{-7}) && ins->run());
  // The explicit length 3 keeps the NUL byte; a view built from the bare literal would end after
  // "a".
  ASSERT_TRUE(ins->reset() && ins->bind(1, std::string_view("a\0b", 3)) && ins->run());
  auto st = db_->prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_text(0), "");
  EXPECT_FALSE(st->column_int64(0));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), -7);
  EXPECT_FALSE(st->column_text(0));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), std::string("a\0b", 3));
  EXPECT_FALSE(*st->step());
}

TEST_F(SqliteTest, ErrorsCarryTheLibraryMessage) {
  auto bad = db_->prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such column: nope");
  EXPECT_FALSE(Database::open(tmp_.path() / "missing" / "x.db"));
}

}  // namespace
