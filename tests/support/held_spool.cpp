#include "support/held_spool.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace test_support {

HeldSpool::HeldSpool(const std::filesystem::path& spool_db, Kind kind) {
  auto db = common::sqlite::Database::open(spool_db);
  if (!db) {
    ADD_FAILURE() << "open " << common::utf8::from_path(spool_db) << ": " << db.error();
    return;
  }
  // A writer at work right now (a poll's checkpoint) is waited for, not taken for a failure.
  (void)db->set_busy_timeout(common::sqlite::kBusyTimeoutMs);
  auto taken = kind == Kind::WriteTransaction
                   ? db->exec("BEGIN IMMEDIATE")
                   : db->exec("PRAGMA locking_mode=EXCLUSIVE; SELECT COUNT(*) FROM sqlite_master");
  if (!taken) {
    ADD_FAILURE() << "lock " << common::utf8::from_path(spool_db) << ": " << taken.error();
    return;
  }
  db_.emplace(std::move(*db));
}

}  // namespace test_support
