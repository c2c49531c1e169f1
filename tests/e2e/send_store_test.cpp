// send as its users meet it when the spool is contended or cannot be written: every message is
// stored, or its send ends 1 with one line.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/background_yav.hpp"

namespace e2e {
namespace {

class SendStoreTest : public PerchHomeTest {
 protected:
  test_support::YavRun how(const fs::path& home_dir, std::string input) {
    test_support::YavRun run;
    run.home = home_dir;
    run.cwd = home();
    run.stdin_text = std::move(input);
    return run;
  }
};

// Sends read the registry from processes of their own while this one changes it all the time,
// each change emptying its log into the table: no change fails for the readers, and every send
// stores its message once.
TEST_F(SendStoreTest, SendsReadingTheRegistryWhileItChangesFailNoChangeAndStoreEachMessage) {
  add_perch("bob", false);
  const int kSenders = test_support::windows_binaries() ? 20 : 60;
  std::atomic<bool> done{false};
  std::atomic<int> changes{0}, failed{0};
  std::thread writer([&] {
    while (!done.load()) {
      auto r = common::registry::register_agent("carol", fmt::format("127.0.0.1:{}", 1 + changes % 1000), yavery());
      if (!r) ADD_FAILURE() << r.error(), ++failed;
      ++changes;
    }
  });
  std::vector<std::unique_ptr<test_support::BackgroundYav>> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.push_back(std::make_unique<test_support::BackgroundYav>(std::vector<std::string>{"send", "bob", "alice"},
                                                                    how(home(), fmt::format("m{}", i))));
  for (auto& s : senders) {
    auto r = s->finish();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  done = true;
  writer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(changes.load(), 0);
  auto rows = common::spool::peek_all("bob", yavery());
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, int> stored;
  for (const auto& row : *rows) ++stored[row.body];
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [body, n] : stored) EXPECT_EQ(n, 1) << body;
}

TEST_F(SendStoreTest, ManySimultaneousSendsToAnOfflinePerchAreEachStoredOrReported) {
  add_perch("bob", false);
  // Wine starts each process slowly and cannot start 300 at once: two waves of 50 there contend
  // for the spool just as well, in a time a loaded machine meets.
  const bool wine = test_support::windows_binaries();
  const int kSenders = wine ? 100 : 300;
  const int wave = wine ? 50 : kSenders;
  std::vector<std::unique_ptr<test_support::BackgroundYav>> senders;
  std::map<std::string, int> status;
  for (int i = 0; i < kSenders; ++i) {
    if (i % wave == 0) {
      for (int j = i; j < std::min(i + wave, kSenders); ++j)
        senders.push_back(std::make_unique<test_support::BackgroundYav>(std::vector<std::string>{"send", "bob", "alice"},
                                                                        how(home(), fmt::format("m{}", j))));
    }
    auto r = senders[i]->finish();
    status[fmt::format("m{}", i)] = r.status;
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  auto rows = common::spool::peek_all("bob", yavery());
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, int> stored;
  for (const auto& row : *rows) ++stored[row.body];
  for (const auto& [body, code] : status) {
    SCOPED_TRACE(body);
    // A success is a stored message, exactly once; a missing message was reported.
    EXPECT_EQ(stored[body], code == 0 ? 1 : 0);
  }
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kSenders));
}

// A small file system of its own, mounted for one test; needs root and a working mount.
class TinyFileSystem {
 public:
  explicit TinyFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    const std::string cmd = fmt::format("mount -t tmpfs -o size=256k tmpfs '{}' 2>/dev/null", common::utf8::from_path(at));
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~TinyFileSystem() {
    if (mounted_) (void)std::system(fmt::format("umount -l '{}' 2>/dev/null", common::utf8::from_path(at_)).c_str());
  }
  bool mounted() const { return mounted_; }
  bool remount_read_only() {
    return std::system(fmt::format("mount -o remount,ro '{}' 2>/dev/null", common::utf8::from_path(at_)).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(SendStoreTest, AFullDiskOrAReadOnlyHomeEndsTheSendWithOneLine) {
  if (test_support::windows_binaries()) GTEST_SKIP() << "needs a Linux tmpfs mount";
  for (const char* kind : {"full", "read-only"}) {
    SCOPED_TRACE(kind);
    const fs::path tiny = home() / fmt::format("tiny-{}", kind == std::string("full") ? 1 : 2);
    TinyFileSystem mount(tiny);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    auto first = test_support::run_yav({"send", "bob", "alice"}, how(tiny, "before"));
    ASSERT_EQ(first.status, 0) << first.err;
    if (kind == std::string("full")) {
      // Fill every block that is left.
      std::ofstream filler(tiny / "filler", std::ios::binary);
      std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    } else {
      ASSERT_TRUE(mount.remount_read_only());
    }
    std::string big(64 * 1024, 'y');
    auto r = test_support::run_yav({"send", "bob", "alice"}, how(tiny, big));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("error: could not spool the message for 'bob': ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace e2e
