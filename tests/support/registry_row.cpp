/*
 * Writes one agent row into the registry by SQL, each step a fatal assertion: the first failure
 * leaves this function at once, while the calling test goes on unless it checks for it.
 */
#include "support/registry_row.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "common/registry.hpp"
#include "common/yavery.hpp"

namespace test_support {

void register_as(const std::string& id, const std::string& address, std::int64_t pid) {
  auto db = common::registry::open_registry(common::yavery::yavery_dir());
  ASSERT_TRUE(db.has_value());
  auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind(1, std::string_view(id)));
  ASSERT_TRUE(stmt->bind(2, std::string_view(address)));
  ASSERT_TRUE(stmt->bind(3, pid));
  // A fixed text, so the row does not depend on the clock.
  ASSERT_TRUE(stmt->bind(4, std::string_view("2026-01-01 00:00:00 PST")));
  ASSERT_TRUE(stmt->run());
}

}  // namespace test_support
