#include "common/registry_snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry.hpp"
#include "common/sqlite.hpp"
#include "platform/process.hpp"
#include "support/other_user.hpp"
#include "support/temp_home.hpp"

namespace {

namespace registry = common::registry;
namespace fs = std::filesystem;

class RegistrySnapshotTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return tmp_.path(); }
  fs::path snapshot() const { return dir() / ".registry-snapshot"; }
  std::optional<std::string> address(std::string_view id) {
    auto looked = registry::lookup_for_send(id, dir());
    EXPECT_TRUE(looked.read);
    return looked.found ? looked.found->address : std::nullopt;
  }
  // The snapshot's first two lines (its mark and the registry files' stamp), then `rows`.
  std::string current_head() const {
    std::ifstream in(snapshot());
    std::string mark, stamp;
    std::getline(in, mark);
    std::getline(in, stamp);
    return mark + "\n" + stamp + "\n";
  }
  test_support::TempDir tmp_;
};

// Each change through the registry is seen by the next send's look, first from the registry and
// then from the snapshot it leaves, however soon after the one before it comes.
TEST_F(RegistrySnapshotTest, EveryChangeIsSeenByTheNextLook) {
  const auto me = platform::process::current_pid();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> alice, bob;
  } steps[] = {
      {"nothing registered", [] {}, std::nullopt, std::nullopt},
      {"alice registers", [&] { ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1001", dir())); },
       "127.0.0.1:1001", std::nullopt},
      {"alice again, elsewhere", [&] { ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1002", dir())); },
       "127.0.0.1:1002", std::nullopt},
      {"bob registers", [&] { ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:2001", dir())); },
       "127.0.0.1:1002", "127.0.0.1:2001"},
      {"another process's alice is not removed",
       [&] { ASSERT_TRUE(registry::unregister_agent_if_pid("alice", me + 1, dir())); }, "127.0.0.1:1002",
       "127.0.0.1:2001"},
      {"alice is removed", [&] { ASSERT_TRUE(registry::unregister_agent_if_pid("alice", me, dir())); }, std::nullopt,
       "127.0.0.1:2001"},
      {"bob is removed", [&] { ASSERT_TRUE(registry::unregister_agent("bob", dir())); }, std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (int look = 0; look < 2; ++look) {
      EXPECT_EQ(address("alice"), step.alice);
      EXPECT_EQ(address("bob"), step.bob);
      EXPECT_TRUE(fs::exists(snapshot()));
    }
  }
  auto looked = registry::lookup_for_send("bob", dir());
  EXPECT_FALSE(looked.found);
  ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:2002", dir()));
  looked = registry::lookup_for_send("bob", dir());
  ASSERT_TRUE(looked.found);
  EXPECT_EQ(looked.found->pid, me);
}

// A change made past this program's writers (another tool on the file) moves no mark, but it
// changes the registry's files, and that is enough.
TEST_F(RegistrySnapshotTest, AChangeMadeWithAnotherToolIsSeen) {
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1001", dir()));
  EXPECT_EQ(address("alice"), "127.0.0.1:1001");
  {
    auto db = common::sqlite::Database::open(dir() / ".registry");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE agents SET address = '127.0.0.1:1009' WHERE id = 'alice'"));
  }
  EXPECT_EQ(address("alice"), "127.0.0.1:1009");
}

// A snapshot names where messages go: only the user's own plain file, under the current mark and
// stamp, is believed. The last row, the same forged text as the user's own current file, shows that
// the text itself would be read.
TEST_F(RegistrySnapshotTest, OnlyTheUsersOwnCurrentSnapshotIsBelieved) {
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1001", dir()));
  EXPECT_EQ(address("alice"), "127.0.0.1:1001");
  const std::string head = current_head();
  const std::string forged = "alice\t127.0.0.1:666\t1\n";
  auto plant = [&](const std::string& text) {
    fs::remove(snapshot());
    test_support::write_file(snapshot(), text);
  };
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> plant;  // a reason to skip, or nullopt
    std::string expected;
  } rows[] = {
      {"another mark",
       [&] {
         plant("someone-else\n" + head.substr(head.find('\n') + 1) + forged);
         return std::nullopt;
       },
       "127.0.0.1:1001"},
      {"another stamp", [&] { plant(head.substr(0, head.find('\n') + 1) + "0:0 - \n" + forged); return std::nullopt; },
       "127.0.0.1:1001"},
      {"a link to the forged text",
       [&]() -> std::optional<std::string> {
         fs::remove(snapshot());
         test_support::write_file(dir() / "elsewhere", head + forged);
         std::error_code ec;
         fs::create_symlink(dir() / "elsewhere", snapshot(), ec);
         if (ec) return "no symbolic links here: " + ec.message();
         return std::nullopt;
       },
       "127.0.0.1:1001"},
      {"another user's file",
       [&] {
         plant(head + forged);
         return test_support::give_to_other_user(snapshot());
       },
       "127.0.0.1:1001"},
      {"the user's own current file", [&] { plant(head + forged); return std::optional<std::string>(); },
       "127.0.0.1:666"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (auto skip = row.plant()) {
      std::cout << "skipped: " << row.name << ": " << *skip << "\n";
      continue;
    }
    EXPECT_EQ(address("alice"), row.expected);
  }
}

// A value that cannot stand in a line of the snapshot leaves no snapshot: every look reads the
// registry, and finds the row as it is.
TEST_F(RegistrySnapshotTest, ValuesThatDoNotFitALineAreReadFromTheRegistry) {
  {
    auto db = registry::open_registry(dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO agents VALUES ('alice', '127.0.0.1:1' || char(10) || 'x', 42, 's')"));
  }
  for (int look = 0; look < 2; ++look) EXPECT_EQ(address("alice"), "127.0.0.1:1\nx");
  EXPECT_FALSE(fs::exists(snapshot()));
}

// Looks run while the rows change: a look that starts after a change is complete never finds what
// came before it.
TEST_F(RegistrySnapshotTest, ALookNeverFindsWhatAFinishedChangeReplaced) {
  constexpr int kChanges = 150;
  std::atomic<int> done{-1};
  std::atomic<bool> stale{false};
  std::thread writer([&] {
    for (int i = 0; i < kChanges; ++i) {
      // A reader's connection open in this process at that moment can fail a write: try again.
      while (!registry::register_agent("alice", "127.0.0.1:" + std::to_string(10000 + i), dir()))
        std::this_thread::yield();
      done = i;
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (done < kChanges - 1) {
        const int before = done;
        auto looked = registry::lookup_for_send("alice", dir());
        if (before < 0) continue;
        if (!looked.found || !looked.found->address ||
            std::stoi(looked.found->address->substr(looked.found->address->find(':') + 1)) < 10000 + before)
          stale = true;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(stale);
  EXPECT_EQ(address("alice"), "127.0.0.1:" + std::to_string(10000 + kChanges - 1));
}

// Every writer of the registry moves its mark: a change that leaves the files' sizes as they were,
// with every time set back afterwards (a restore, `touch -d`), is seen by the next look all the
// same.
TEST_F(RegistrySnapshotTest, EveryWriterMovesTheMarkTheSnapshotIsFiledUnder) {
  const auto me = platform::process::current_pid();
  auto sizes = [&] {
    std::vector<std::uintmax_t> out;
    for (const char* name : {".registry", ".registry-wal"}) {
      std::error_code ec;
      out.push_back(fs::file_size(dir() / name, ec));
      if (ec) out.back() = 0;
    }
    return out;
  };
  ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1001", dir()));
  ASSERT_TRUE(registry::register_agent("bob", "127.0.0.1:2001", dir()));
  if (!test_support::set_times_back(dir())) GTEST_SKIP() << "times cannot be set back here (wine)";
  EXPECT_EQ(address("alice"), "127.0.0.1:1001");
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> alice;
  } steps[] = {
      {"registered again, an address of the same length",
       [&] { ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1002", dir())); }, "127.0.0.1:1002"},
      {"removed by its own process", [&] { ASSERT_TRUE(registry::unregister_agent_if_pid("alice", me, dir())); },
       std::nullopt},
      {"registered once more", [&] { ASSERT_TRUE(registry::register_agent("alice", "127.0.0.1:1003", dir())); },
       "127.0.0.1:1003"},
      {"removed", [&] { ASSERT_TRUE(registry::unregister_agent("alice", dir())); }, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto before = sizes();
    step.change();
    ASSERT_TRUE(test_support::set_times_back(dir()));
    ASSERT_EQ(sizes(), before) << "the files' stamp alone would tell this change";
    EXPECT_EQ(address("alice"), step.alice);
    EXPECT_EQ(address("bob"), "127.0.0.1:2001");
  }
}

}  // namespace
