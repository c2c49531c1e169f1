/*
 * Checks the exclusive file lock: a second holder blocks until the first lock object is destroyed,
 * moving a lock carries the ownership along, and a path that cannot be opened gives an error.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/temp_home.hpp"

namespace {

using platform::file_lock::acquire_exclusive;

TEST(FileLock, SecondHolderWaitsUntilTheFirstReleases) {
  test_support::TempDir dir;
  auto path = dir.path() / "x.lock";
  auto first = acquire_exclusive(path);
  ASSERT_TRUE(first) << first.error();

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto second = acquire_exclusive(path);
    ASSERT_TRUE(second) << second.error();
    acquired = true;
  });
  // Gives the waiter time to reach the lock. The block after the check moves the lock into a
  // local, whose end releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired) << "two holders at once";
  { auto released = std::move(*first); }
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file stays";
}

TEST(FileLock, MovedLockReleasesOnce) {
  test_support::TempDir dir;
  auto path = dir.path() / "y.lock";
  {
    auto a = acquire_exclusive(path);
    ASSERT_TRUE(a);
    auto b = std::move(*a);
    auto c = acquire_exclusive(dir.path() / "other.lock");
    ASSERT_TRUE(c);
    *c = std::move(b);  // releases "other.lock", now holds "y.lock"
    auto other = acquire_exclusive(dir.path() / "other.lock");
    EXPECT_TRUE(other);
  }
  // Taking the lock waits while it is held, so a lock left over from the block above would hang
  // here.
  auto again = acquire_exclusive(path);
  EXPECT_TRUE(again);
}

TEST(FileLock, MissingDirectoryIsAnError) {
  test_support::TempDir dir;
  auto lock = acquire_exclusive(dir.path() / "no-such-dir" / "z.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().empty());
}

}  // namespace
