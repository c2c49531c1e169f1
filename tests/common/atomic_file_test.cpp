/*
 * Checks that an atomic write shows readers of a file either its old or its new content whole, and
 * leaves no temporary file beside it. Each test works in its own temporary directory and lists
 * that directory after writing, so a stray file shows up as an extra name. The cases go from a
 * plain replacement through a rename that must fail and two competing threads to a directory
 * already full of leftovers.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using common::utf8::from_path;

// Lists a directory's entry names.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(from_path(e.path().filename()));
  return out;
}

TEST(AtomicWrite, ReplacesAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  fs::path cursor = dir.path() / "cursor";
  ASSERT_TRUE(common::atomic_file::write(cursor, "123").has_value());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cursor"});
  ASSERT_TRUE(common::atomic_file::write(cursor, "456").has_value());
  EXPECT_EQ(test_support::read_file(cursor), "456");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cursor"});
  // Bytes go through unchanged: no line-end translation.
  ASSERT_TRUE(common::atomic_file::write(cursor, std::string("a\r\nb\n\0c", 7)).has_value());
  // The length 7 is given because the text holds a NUL: built from the bare literal, the string
  // would end after "a\r\nb\n" and the last two bytes would go untested.
  EXPECT_EQ(test_support::read_file(cursor), std::string("a\r\nb\n\0c", 7));
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  test_support::TempDir dir;
  // A directory that is not empty cannot be replaced by renaming a file over it, so the write gets
  // as far as the rename and fails there.
  fs::create_directories(dir.path() / "target" / "inside");
  auto result = common::atomic_file::write(dir.path() / "target", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  // Here the parent directory does not exist, so there is no place even for the temporary file.
  EXPECT_FALSE(common::atomic_file::write(dir.path() / "missing" / "f", "x").has_value());
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "state.json";
  // The lengths differ on purpose. If 49152 bytes of 'b' were written in place over 65536 bytes of
  // 'a', a tail of 16384 'a' would remain, and the result would equal neither string.
  const std::string a(64 * 1024, 'a'), b(48 * 1024, 'b');
  std::atomic<int> failed{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 50; ++i) {
      auto written = common::atomic_file::write(target, content);
      if (!written) {
        ++failed;
        ADD_FAILURE() << written.error();
      }
    }
  };
  std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(failed.load(), 0);
  auto final_content = test_support::read_file(target);
  ASSERT_TRUE(final_content.has_value());
  EXPECT_TRUE(*final_content == a || *final_content == b) << "mixed content of " << final_content->size() << " bytes";
  // After 100 writes by two threads only the target may be left, so neither writer may strand its
  // temporary file when the other one wins.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// A writer killed between writing its temporary file and the rename leaves that file behind,
// under any name a writer of this process could choose (process ids are reused): later writes
// still replace the target.
TEST(AtomicWrite, LeftoverTemporaryFilesOfACrashedWriterBlockNoLaterWrite) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "state.json";
  const std::string pid = std::to_string(platform::process::current_pid());
  std::vector<std::string> leftovers{"state.json.tmp"};
  // Takes the names ending in ".0" to ".1999" with this process's own id, so a writer that counts
  // up from a low number meets its own names already in use.
  for (int i = 0; i < 2000; ++i) leftovers.push_back("state.json.tmp." + pid + "." + std::to_string(i));
  for (const auto& name : leftovers) test_support::write_file(dir.path() / name, "half");
  // The first write creates the target and the second replaces it; both have to get past the
  // leftovers.
  for (const char* content : {"first", "second"}) {
    SCOPED_TRACE(content);
    auto written = common::atomic_file::write(target, content);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test_support::read_file(target), content);
  }
  // The 2001 leftovers stay where they are and the target is the one new entry, 2002 in all: a
  // write neither adds a temporary file nor clears away old ones.
  EXPECT_EQ(names_in(dir.path()).size(), leftovers.size() + 1);
}

}  // namespace
