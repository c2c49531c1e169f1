#pragma once
// A lock on a spool held by a connection of this process until released, as another process's
// connection would hold it: a write transaction, or a connection in exclusive locking mode that
// has read the file (it then keeps every other connection out, readers too).
#include <filesystem>
#include <optional>

#include "common/sqlite.hpp"

namespace test_support {

class HeldSpool {
 public:
  enum class Kind { WriteTransaction, ExclusiveReader };
  // Takes the lock on `spool_db` at once; a failure is added to the running test.
  HeldSpool(const std::filesystem::path& spool_db, Kind kind);
  bool held() const { return db_.has_value(); }
  // Closes the connection, which rolls back what it began.
  void release() { db_.reset(); }

 private:
  std::optional<common::sqlite::Database> db_;
};

}  // namespace test_support
