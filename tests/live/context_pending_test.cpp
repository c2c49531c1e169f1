/*
 * Checks how drop files waiting in a project's .claude are folded into the stored context and into
 * the outgoing payload, and when they must stay where they are. A successful fold appends the same
 * dated section to both places and removes the drop. A refused one returns false, leaves payload
 * and drop as they were and, in the cases that capture it, explains itself on stderr. While a fold
 * is at work the drop is held under a claim name in the same directory, so later tests cover
 * claims left by a crash and two folds racing a writer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "live/context.hpp"
#include "yav/poll_support.hpp"
#include "platform/process.hpp"
#include "support/stale_claims.hpp"
#include "support/os_probe.hpp"
#include "support/other_user.hpp"
#include "support/temp_home.hpp"
#include "support/zone.hpp"


namespace {

namespace fs = std::filesystem;
using live::context::append_pending_sections;

// The two times lie half a year apart, so a zone with summer time has a different offset at each.
constexpr std::int64_t kWinter = 1768507200;  // 2026-01-15T20:00:00Z
constexpr std::int64_t kSummer = 1784145600;  // 2026-07-15T20:00:00Z

// The file clock's epoch is up to the library, so the Unix time is converted through from_sys
// rather than used as a raw count.
void set_mtime(const fs::path& p, std::int64_t epoch) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{epoch}}));
}

// A home without git (nothing to commit here) and a project whose .claude holds the drops.
class PendingTest : public test_support::TempHomeTest {
 protected:
  // The base set-up must come first, because the paths below are built on home(). PATH then names
  // a directory that exists but is empty, so a lookup of git finds nothing.
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(home() / "empty-bin");
    env_.set("PATH", common::utf8::from_path(home() / "empty-bin"));
    fs::create_directories(claude());
  }
  fs::path project() const { return project_.path(); }
  fs::path claude() const { return project() / ".claude"; }
  fs::path drop(const std::string& kind) const { return claude() / ("alpha-" + kind + ".md"); }
  fs::path context() const { return home() / "psyches" / "tracked" / "alpha.md"; }
  // The section heading takes its time from the drop's modification time. Fixing that time makes
  // the expected text known in advance.
  void write_drop(const std::string& kind, const std::string& text) {
    test_support::write_file(drop(kind), text);
    set_mtime(drop(kind), kWinter);
  }
  // The heading line of a drop written at kWinter, in the zone in force now.
  static std::string heading(const std::string& title) {
    return "## " + title + " (written " + common::time::format_rfc3339_local(platform::clock::to_local(kWinter)) +
           ")\n";
  }

  test_support::TempDir project_;
};

TEST_F(PendingTest, FoldsEachKindIntoContextAndPayload) {
  struct Row {
    const char* name;
    // An unset commune or signoff means no such drop is written, while an empty string writes an
    // empty one. An unset context_before means that no context file exists yet.
    std::optional<std::string> commune, signoff, context_before;
    std::string out_before, out_after, context_after;
  };
  const std::string C = heading("Pending Commune"), S = heading("Pending Signoff");
  // A section is a line feed, the heading and the text, with a line feed added if the text lacks
  // one. A payload without a final line feed gets one first: "x" with drops "c" and "s" becomes
  // "x\n", then "\n" + C + "c\n", then "\n" + S + "s\n". Line feeds already at the payload's end
  // are not merged, so two of them are followed by a third.
  const Row rows[] = {
      {"commune without final line feed", "hello world", {}, {}, "", "\n" + C + "hello world\n", "\n" + C + "hello world\n"},
      {"commune with its line feed", "hello world\n", {}, {}, "", "\n" + C + "hello world\n", "\n" + C + "hello world\n"},
      {"signoff only", {}, "signoff only\n", {}, "", "\n" + S + "signoff only\n", "\n" + S + "signoff only\n"},
      {"both, commune first", "c", "s", {}, "x", "x\n\n" + C + "c\n\n" + S + "s\n", "\n" + C + "c\n\n" + S + "s\n"},
      {"after an existing context", "c\n", {}, "# baseline\nprior state\n", "",
       "\n" + C + "c\n", "# baseline\nprior state\n\n" + C + "c\n"},
      {"after two line feeds of payload", "c\n", {}, {}, "<memformat>\nbody\n</memformat>\n\n",
       "<memformat>\nbody\n</memformat>\n\n\n" + C + "c\n", "\n" + C + "c\n"},
      {"empty drop", "", {}, {}, "a\n", "a\n\n" + C + "\n", "\n" + C + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fold appends to the stored context, so the sections of the row before would otherwise
    // show up in this one.
    fs::remove(context());
    if (row.context_before) test_support::write_file(context(), *row.context_before);
    if (row.commune) write_drop("commune", *row.commune);
    if (row.signoff) write_drop("signoff", *row.signoff);
    std::string out = row.out_before;
    EXPECT_TRUE(append_pending_sections(out, project(), "alpha"));
    EXPECT_EQ(out, row.out_after);
    EXPECT_EQ(test_support::read_file(context()), row.context_after);
    EXPECT_FALSE(fs::exists(drop("commune")));
    EXPECT_FALSE(fs::exists(drop("signoff")));
    // Claims lie beside the drops, so an empty directory shows that neither form is left.
    EXPECT_TRUE(fs::is_empty(claude())) << "no claim left behind";
  }
}

TEST_F(PendingTest, NothingPendingChangesNothing) {
  std::string out = "payload";
  EXPECT_FALSE(append_pending_sections(out, project(), "alpha"));
  EXPECT_EQ(out, "payload");
  EXPECT_FALSE(fs::exists(context()));

  write_drop("commune", "bad \xff bytes");
  EXPECT_FALSE(append_pending_sections(out, project(), "alpha"));
  EXPECT_EQ(test_support::read_file(drop("commune")), "bad \xff bytes") << "not UTF-8: left in place";
  EXPECT_FALSE(fs::exists(context()));
}

TEST_F(PendingTest, UnwritableContextKeepsTheDrop) {
  // A directory at the context's path makes the write fail. With an entry inside, it cannot be
  // removed as an empty directory either.
  fs::create_directories(context() / "inside");
  write_drop("commune", "keep me");
  std::string out = "payload\n";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(out, project(), "alpha"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "payload\n");
  // The text must be back under the drop's own name, where the next call looks for it.
  EXPECT_EQ(test_support::read_file(drop("commune")), "keep me");
  // Captured, not a terminal: the words without colour.
  std::string prefix = "\xE2\x9A\xA0 psyche-download: failed to append pending commune for alpha to " +
                       common::utf8::from_path(context()) + ": ";
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_TRUE(err.ends_with(" (drop file retained for retry)\n")) << err;
  // The system's reason stands in the middle of the warning, and the whole must still be one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(PendingTest, UnsafeDropsAreLeftUntouchedWithOneWarning) {
  struct Row {
    const char* name;
    std::function<bool()> make;  // false: this system cannot make it
  };
  // Declared before the rows because their lambdas refer to it, and it must last until the final
  // check below.
  test_support::TempDir outside;
  test_support::write_file(outside.path() / "secret.txt", "outside the project");
  const Row rows[] = {
      {"2 MiB file", [&] { test_support::write_file(drop("commune"), std::string(2 * 1024 * 1024, 'x')); return true; }},
      {"link to a file outside the project",
       [&] {
         std::error_code ec;
         fs::create_symlink(outside.path() / "secret.txt", drop("commune"), ec);
         return !ec;
       }},
      {"FIFO", [&] { return test_support::make_fifo(drop("commune")); }},
  };
  std::string unmade;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // For a link this removes the link itself and not the file it points to.
    fs::remove(drop("commune"));
    if (!row.make()) {
      unmade += unmade.empty() ? row.name : std::string(", ") + row.name;
      continue;
    }
    // symlink_status does not follow links. With plain status the link row would report the
    // regular file behind it, and a link replaced by a copy would go unnoticed.
    auto before = fs::symlink_status(drop("commune")).type();
    // The poll announces only what the fold takes: nothing here.
    EXPECT_TRUE(yav::poll_support::scan_drop_files(project(), "alpha").empty());
    std::string out;
    testing::internal::CaptureStderr();
    // A plain blocking open of a FIFO that has no writer waits for one, so a fold that did this
    // would hang here instead of returning false.
    EXPECT_FALSE(append_pending_sections(out, project(), "alpha"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(fs::symlink_status(drop("commune")).type(), before) << "still there, as it was";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("left drop file"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(context()));
  }
  // The outside file must survive both the fold and the removal of the link between rows.
  EXPECT_EQ(test_support::read_file(outside.path() / "secret.txt"), "outside the project");
  // The rows that ran have been checked; the rest is reported, not passed.
  if (!unmade.empty()) GTEST_SKIP() << "this system cannot make: " << unmade;
}

// In a .claude another user can write, their drops are neither announced nor folded in, and stay.
TEST_F(PendingTest, AnotherUsersDropsAreNeitherAnnouncedNorTaken) {
  write_drop("commune", "their commune");
  write_drop("signoff", "their signoff");
  // Opens the directory to other users, the setting in which a drop of theirs could appear there.
  fs::permissions(claude(), fs::perms::others_all, fs::perm_options::add);
  // The owner is changed after the text is written. Giving a file away normally needs special
  // rights, so the test is skipped where that fails.
  for (const char* kind : {"commune", "signoff"})
    if (auto why = test_support::give_to_other_user(drop(kind))) GTEST_SKIP() << *why;
  EXPECT_TRUE(yav::poll_support::scan_drop_files(project(), "alpha").empty());
  std::string out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(append_pending_sections(out, project(), "alpha"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // One warning for each drop: refusing the commune does not end the run before the signoff is
  // looked at.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("alpha-commune.md alone: owned by another user"), std::string::npos) << err;
  EXPECT_NE(err.find("alpha-signoff.md alone: owned by another user"), std::string::npos) << err;
  EXPECT_EQ(test_support::read_file(drop("commune")), "their commune");
  EXPECT_EQ(test_support::read_file(drop("signoff")), "their signoff");
  EXPECT_FALSE(fs::exists(context()));
}

TEST_F(PendingTest, DropsInALinkedClaudeDirectoryAreNotTaken) {
  test_support::TempDir elsewhere;
  test_support::write_file(elsewhere.path() / "alpha-commune.md", "not ours");
  // The link needs this name free. A plain remove is enough because SetUp left the directory
  // empty.
  fs::remove(claude());
  std::error_code ec;
  fs::create_directory_symlink(elsewhere.path(), claude(), ec);
  if (ec) GTEST_SKIP() << "directory links cannot be made here: " << ec.message();
  std::string out;
  testing::internal::CaptureStderr();
  // The drop itself is an ordinary file and only its parent is a link, so looking at the last part
  // of the path alone would let it through.
  EXPECT_FALSE(append_pending_sections(out, project(), "alpha"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("left drop file"), std::string::npos);
  EXPECT_EQ(test_support::read_file(elsewhere.path() / "alpha-commune.md"), "not ours");
}

TEST_F(PendingTest, StaleClaimOfADeadConsumerIsTakenUpAgain) {
  const std::string own_pid = std::to_string(platform::process::current_pid());
  // Two name forms are covered: process id and counter, and process id, a hexadecimal part and
  // counter.
  const std::string claims[] = {
      "alpha-commune.md.claim-4000000000-0",  // its pid names no process
      "alpha-commune.md.claim-4000000000-00000000deadbeef-3",
      "alpha-commune.md.claim-" + own_pid + "-0",  // made by an earlier process that had our pid
  };
  for (const auto& claim : claims) {
    SCOPED_TRACE(claim);
    test_support::write_file(claude() / claim, "left by a crash\n");
    std::string out;
    // No drop exists under the plain name here, so the claim file alone must be enough to produce
    // a section.
    EXPECT_TRUE(append_pending_sections(out, project(), "alpha"));
    EXPECT_NE(out.find("\nleft by a crash\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(claude()));
  }
}

// A claim names its maker by id and start: once the id names a newer process, the claim is left
// by a dead consumer. An older version's claim keeps no start, and its running maker holds it.
TEST_F(PendingTest, AClaimHoldsOnlyWhileItsMakerRunsWithTheStartItNames) {
  // The child gives a process id that is surely in use and is not this process's own.
  test_support::RunningChild maker;
  ASSERT_NE(maker.pid(), 0u);
  const auto start = platform::process::start_stamp(maker.pid());
  ASSERT_TRUE(start);
  const std::string pid = std::to_string(maker.pid());
  struct Row {
    std::string claim;
    bool taken_up;
  };
  // If the child began at stamp 500, a claim with s500 is still held, while s499 names an earlier
  // process with the same id and is taken up. The third name has no start to compare, so the
  // running id alone keeps it held.
  const Row rows[] = {
      {"alpha-commune.md.claim-" + pid + "-s" + std::to_string(*start) + "-00000000deadbeef-0", false},
      {"alpha-commune.md.claim-" + pid + "-s" + std::to_string(*start - 1) + "-00000000deadbeef-0", true},
      {"alpha-commune.md.claim-" + pid + "-00000000deadbeef-0", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.claim);
    // A held claim stays in place, so the directory is made anew to keep it out of the next row.
    fs::remove_all(claude());
    fs::create_directories(claude());
    test_support::write_file(claude() / row.claim, "left by a crash\n");
    std::string out;
    EXPECT_EQ(append_pending_sections(out, project(), "alpha"), row.taken_up);
    EXPECT_EQ(out.find("\nleft by a crash\n") != std::string::npos, row.taken_up) << out;
    EXPECT_EQ(fs::exists(claude() / row.claim), !row.taken_up);
  }
}

TEST_F(PendingTest, HeadingCarriesTheOffsetInForceWhenWrittenLocalZone) {
  // The zone must be in force before the first fold, since the heading is written in local time.
  if (auto why = test_support::switch_to_los_angeles(env_)) GTEST_SKIP() << *why;
  struct Row {
    std::int64_t epoch;
    const char* heading;
  };
  // Both drops are dated 20:00 UTC. Eight hours less gives 12:00 in January and seven hours less
  // gives 13:00 in July, so the offset has to follow the file's date and not the day the test
  // runs.
  const Row rows[] = {{kWinter, "## Pending Commune (written 2026-01-15T12:00:00-08:00)\n"},
                      {kSummer, "## Pending Commune (written 2026-07-15T13:00:00-07:00)\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.heading);
    test_support::write_file(drop("commune"), "t");
    set_mtime(drop("commune"), row.epoch);
    std::string out;
    ASSERT_TRUE(append_pending_sections(out, project(), "alpha"));
    EXPECT_EQ(out, std::string("\n") + row.heading + "t\n");
  }
}

// Self rewrites its drop as soon as the last one is taken, while two downloads fold at once:
// every drop must end up in the context exactly once.
TEST_F(PendingTest, ConcurrentFoldsAndRewritesTakeEveryDropExactlyOnce) {
  constexpr int kDrops = 40;
  std::atomic<bool> writing{true};
  // The writer waits until its last drop is gone, so no drop overwrites one that has not been
  // taken.
  std::thread writer([&] {
    for (int i = 0; i < kDrops; ++i) {
      while (fs::exists(drop("commune"))) std::this_thread::yield();
      // Written under another name and then renamed within the same directory, so a folder sees a
      // drop either whole or not at all.
      fs::path tmp = claude() / "writer.tmp";
      test_support::write_file(tmp, "drop-" + std::to_string(i) + "\n");
      fs::rename(tmp, drop("commune"));
    }
    // Cleared only after the last rename. A folder that reads false then finds the last drop still
    // there or already taken, and cannot leave before it appears.
    writing = false;
  });
  // Each folder appends to its own string, so the strings need no lock. The vector has its full
  // size before the threads start, which keeps their references valid.
  std::vector<std::string> outs(2);
  std::vector<std::thread> folders;
  for (auto& out : outs)
    folders.emplace_back([&] {
      while (writing || fs::exists(drop("commune"))) append_pending_sections(out, project(), "alpha");
    });
  // The writer can finish only while the folders are taking drops, so they must be running before
  // this join. Once all the threads are joined, their strings can be read without a race.
  writer.join();
  for (auto& f : folders) f.join();
  std::string stored = test_support::read_file(context()).value_or("");
  std::string shown = outs[0] + outs[1];
  for (int i = 0; i < kDrops; ++i) {
    // The line feeds on both sides keep drop-1 from matching inside drop-10.
    std::string needle = "\ndrop-" + std::to_string(i) + "\n";
    auto count = [&](const std::string& hay) {
      int n = 0;
      for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
      return n;
    };
    // A count of 0 means a drop was lost, and 2 means that both folders took it.
    EXPECT_EQ(count(stored), 1) << needle;
    // Either folder may have taken a given drop, so the two payloads are counted together.
    EXPECT_EQ(count(shown), 1) << needle;
  }
}

}  // namespace
