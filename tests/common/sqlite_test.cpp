#include "common/sqlite.hpp"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(db_->exec("CREATE TABLE t (v)"));
  }
  std::int64_t rows() {
    auto st = db_->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st && *st->step());
    return *st->column_int64(0);
  }
  test_support::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(rows(), 0);
  {
    auto tx = Transaction::begin_immediate(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(rows(), 1);
}

TEST_F(SqliteTest, ColumnsReadOnlyTheirOwnType) {
  auto ins = db_->prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, std::string_view("")) && ins->run());  // empty text, not NULL
  ASSERT_TRUE(ins->reset() && ins->bind(1, std::int64_t{-7}) && ins->run());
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
