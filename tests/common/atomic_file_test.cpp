#include "common/atomic_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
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
  EXPECT_EQ(test_support::read_file(cursor), std::string("a\r\nb\n\0c", 7));
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "target" / "inside");
  auto result = common::atomic_file::write(dir.path() / "target", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_FALSE(common::atomic_file::write(dir.path() / "missing" / "f", "x").has_value());
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "state.json";
  const std::string a(64 * 1024, 'a'), b(48 * 1024, 'b');
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 50; ++i) (void)common::atomic_file::write(target, content);
  };
  std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
  t1.join();
  t2.join();
  auto final_content = test_support::read_file(target);
  ASSERT_TRUE(final_content.has_value());
  EXPECT_TRUE(*final_content == a || *final_content == b) << "mixed content of " << final_content->size() << " bytes";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

}  // namespace
