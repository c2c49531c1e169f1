/*
 * Checks the file helpers against real temporary directories: creating, renaming without
 * replacing, birth times, marker files, and reading and appending with refusals. Many helpers
 * return an error code that is true on failure, so EXPECT_FALSE on such a call means it worked.
 * The race tests run several threads on one file and then count what is left in the directory.
 * Cases that a system cannot set up, such as links, FIFOs or another owner, are skipped with a
 * reason or left out.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <optional>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/os_probe.hpp"
#include "support/other_user.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

TEST(CreateNewFile, OnlyTheFirstCallerCreatesTheFile) {
  test_support::TempDir dir;
  auto first = platform::fs::create_new_file(dir.path() / "marker");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The result has three cases: true for the caller that made the file, false for one that found
  // it there, and an error when it could not be made.
  EXPECT_TRUE(*first);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "marker"));
  EXPECT_EQ(platform::fs::create_new_file(dir.path() / "marker"), false);
  // A missing directory is a failure, not "someone else created it".
  EXPECT_FALSE(platform::fs::create_new_file(dir.path() / "missing" / "marker").has_value());
}

// What is there, with links followed and as the entry itself: they differ on a link to nothing.
TEST(Present, ALinkToNothingIsAnEntryButNothingThere) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "file", "");
  EXPECT_TRUE(platform::fs::present(dir.path() / "file"));
  EXPECT_TRUE(platform::fs::entry_present(dir.path() / "file"));
  EXPECT_TRUE(platform::fs::present(dir.path()));
  EXPECT_FALSE(platform::fs::present(dir.path() / "missing"));
  EXPECT_FALSE(platform::fs::entry_present(dir.path() / "missing"));
  EXPECT_FALSE(platform::fs::present(dir.path() / "file" / "below"));  // a failure to look
  std::error_code ec;
  // Creating a link can fail for lack of rights, so the checks that need none come first and run
  // in any case.
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_FALSE(platform::fs::present(dir.path() / "dangling"));
  EXPECT_TRUE(platform::fs::entry_present(dir.path() / "dangling"));
}

TEST(RenameNoReplace, NeverReplacesAnExistingTarget) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "from", "new");
  test_support::write_file(dir.path() / "to", "old");
  // True means an error came back, so the rename was refused. Both files must then be as they
  // were.
  EXPECT_TRUE(platform::fs::rename_no_replace(dir.path() / "from", dir.path() / "to"));
  EXPECT_EQ(test_support::read_file(dir.path() / "from"), "new");
  EXPECT_EQ(test_support::read_file(dir.path() / "to"), "old");
  // A missing source is an error too, and must not leave an empty target behind.
  EXPECT_TRUE(platform::fs::rename_no_replace(dir.path() / "missing", dir.path() / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// Callers racing to rename one file under names of their own: exactly one wins, and no second
// name for the file is left behind.
TEST(RenameNoReplace, OfRacingCallersExactlyOneTakesTheFile) {
  constexpr int kRounds = 200;
  constexpr int kCallers = 4;
  test_support::TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto from = dir.path() / "drop";
    test_support::write_file(from, "round " + std::to_string(round));
    // A starting gate: each thread counts itself in and spins until all four have arrived. Without
    // it the first caller could be done before the last thread exists, and there would be no race.
    std::atomic<int> ready{0};
    std::atomic<int> won{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        // Each caller has a target name of its own, so no call fails because its target exists.
        // Only the loss of the source can turn a caller away.
        if (!platform::fs::rename_no_replace(from, dir.path() / ("claim-" + std::to_string(c)))) won.fetch_add(1);
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(won.load(), 1);
    std::vector<std::string> left;
    // The whole directory is listed, not just the winner's name, so a source still in place or a
    // second name for the same file shows up as an extra entry.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(entry.path().filename().string());
      EXPECT_EQ(test_support::read_file(entry.path()), "round " + std::to_string(round));
    }
    // Must stop the test when it fails, since left[0] is read next.
    ASSERT_EQ(left.size(), 1u) << "the file under one name only";
    EXPECT_TRUE(left[0].starts_with("claim-")) << left[0];
    // The next round counts entries again and reuses the claim names, so it has to start with an
    // empty directory.
    std::filesystem::remove(dir.path() / left[0]);
  }
}

TEST(BirthTime, OutlivesALaterModificationAndIsAbsentForAMissingFile) {
  test_support::TempDir dir;
  auto file = dir.path() / ".more-done";
  test_support::write_file(file, "");
  // A minute of slack, since file times can be coarser than the system clock or slightly apart
  // from it.
  auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  // Moving the modification time far back must not move the birth time with it.
  auto two_hours_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(file, two_hours_ago);

  EXPECT_FALSE(platform::fs::birth_time(dir.path() / "missing").has_value());
  auto born = platform::fs::birth_time(file);
  ASSERT_TRUE(born.has_value());
  // File times count on a clock of their own, so the value is converted before it can be compared
  // with the birth time.
  auto mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(two_hours_ago));
  // A real birth time is about now, two hours away from the time set above. If the two agree
  // within a second, the modification time was given instead and there is nothing to check.
  if (std::chrono::abs(*born - mtime) < std::chrono::seconds(1))
    GTEST_SKIP() << "this file system keeps no birth time; the modification time stands in";
  EXPECT_GT(*born, before);
  EXPECT_LT(*born, std::chrono::system_clock::now() + std::chrono::minutes(1));
}

// Claimers race for one file while it is written again as soon as it is gone: each version is
// taken by exactly one claimer, and none is removed unclaimed.
TEST(RenameNoReplace, RacingClaimersTakeEachVersionOnce) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path drop = dir.path() / "drop";
  constexpr int kVersions = 300;
  std::atomic<bool> writing{true};
  // Publishes one version at a time. It waits until the drop is gone, because the plain rename
  // below may replace an existing file and would then destroy a version nobody had claimed.
  std::thread writer([&] {
    for (int i = 0; i < kVersions; ++i) {
      while (fs::exists(drop)) std::this_thread::yield();
      // Written under another name and moved into place, so a claimer cannot take a file that is
      // only half written.
      test_support::write_file(dir.path() / "tmp", std::to_string(i));
      fs::rename(dir.path() / "tmp", drop);
    }
    // Set only after the last version is in place. A claimer that reads false here therefore still
    // sees that version in its second check and does not leave too early.
    writing = false;
  });
  // Shared by the claimers and raised on each attempt, failed ones too. Targets therefore never
  // collide, and the numbers in the claimed names have gaps.
  std::atomic<int> next{0};
  std::vector<std::thread> claimers;
  for (int t = 0; t < 3; ++t)
    claimers.emplace_back([&] {
      while (writing || fs::exists(drop))
        (void)platform::fs::rename_no_replace(drop, dir.path() / ("claimed-" + std::to_string(next++)));
    });
  // The writer can finish only while claimers keep emptying the drop, so they must still be
  // running during this join.
  writer.join();
  for (auto& c : claimers) c.join();
  // A multiset keeps duplicates: a version taken twice counts as 2 instead of melting into one
  // entry. A file that cannot be read is entered as "?" and matches no version.
  std::multiset<std::string> taken;
  fs::path one_claimed;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("claimed-")) {
      taken.insert(test_support::read_file(entry.path()).value_or("?"));
      one_claimed = entry.path();
    }
  // The total and the single counts work together: 300 files with each number from 0 to 299 found
  // once leave no room for a stray entry.
  ASSERT_EQ(taken.size(), static_cast<size_t>(kVersions));
  for (int i = 0; i < kVersions; ++i) EXPECT_EQ(taken.count(std::to_string(i)), 1u) << i;
  // An existing target is never replaced.
  test_support::write_file(drop, "new");
  EXPECT_TRUE(platform::fs::rename_no_replace(drop, one_claimed));
  EXPECT_EQ(test_support::read_file(drop), "new");
}

// A link planted at a marker's or a temporary file's name must never redirect the write.
TEST(LinkSafeWrites, APlantedLinkIsNeverFollowed) {
  test_support::TempDir dir;
  const auto target = dir.path() / "precious";
  test_support::write_file(target, "keep me");
  std::error_code ec;
  std::filesystem::create_symlink(target, dir.path() / "marker", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_symlink(target, dir.path() / "new.tmp", ec);
  ASSERT_FALSE(ec);

  // The link itself gives way to an empty regular file, and the call succeeds. The size of 0 also
  // tells the marker apart from the target, which holds 7 bytes.
  EXPECT_FALSE(platform::fs::touch_marker(dir.path() / "marker"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "marker"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "marker"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "marker"), 0u);

  // Here the taken name is an error, whatever kind of entry holds it, so nothing is written.
  EXPECT_TRUE(platform::fs::write_new_file(dir.path() / "new.tmp", "attacker wants this", false));
  // Read once after both calls, so it covers the marker as well as the new file.
  EXPECT_EQ(test_support::read_file(target), "keep me");
}

TEST(LinkSafeWrites, MarkersAreCreatedOrEmptiedAndNewFilesWrittenWhole) {
  test_support::TempDir dir;
  // Three cases of touching a marker: a missing one is created, one with content is emptied, and a
  // missing parent directory is an error and is not created.
  EXPECT_FALSE(platform::fs::touch_marker(dir.path() / "m"));
  test_support::write_file(dir.path() / "m", "stale");
  EXPECT_FALSE(platform::fs::touch_marker(dir.path() / "m"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "m"), 0u);
  EXPECT_TRUE(platform::fs::touch_marker(dir.path() / "missing" / "m"));

  EXPECT_FALSE(platform::fs::write_new_file(dir.path() / "n", "whole", true));
  EXPECT_EQ(test_support::read_file(dir.path() / "n"), "whole");
  // An existing name is never overwritten.
  EXPECT_TRUE(platform::fs::write_new_file(dir.path() / "n", "again", true));
  EXPECT_EQ(test_support::read_file(dir.path() / "n"), "whole");
}

// A directory of versions holding 1.2.3/yav, and every way another user could have put their
// program there: each is refused, naming the entry, and nothing of it is read.
TEST(PrivateFile, TakenOnlyWhenTheUserAloneControlsEveryEntryDownToIt) {
  namespace fs = std::filesystem;
  using Skip = std::optional<std::string>;
  struct Row {
    const char* name;
    // Gets the directory of versions in its good state and spoils one thing in it. An empty result
    // means the row can be checked.
    std::function<Skip(const fs::path& base)> make;  // a reason when this system cannot make it
    // Only the end is compared, because the error begins with the path of a temporary directory
    // that differs from run to run.
    std::string refused;                             // the end of the error; empty: taken
  };
  auto link = [](const fs::path& target, const fs::path& at, bool dir) -> Skip {
    std::error_code ec;
    // The good entry already has this name, and a link cannot be created over an existing one.
    fs::remove_all(at);
    // Windows has separate kinds of link for files and directories, so the caller says which one
    // it needs.
    dir ? fs::create_directory_symlink(target, at, ec) : fs::create_symlink(target, at, ec);
    if (ec) return "no symbolic links here: " + ec.message();
    return std::nullopt;
  };
  auto others_write = [](const fs::path& at) -> Skip {
    if (test_support::windows_binaries()) return "no write bit for others on Windows";
    fs::permissions(at, fs::perms::others_write, fs::perm_options::add);
    return std::nullopt;
  };
  // The table expects the same words, "writable by others", for this bit: the group counts as
  // others.
  auto group_write = [](const fs::path& at) -> Skip {
    if (test_support::windows_binaries()) return "no write bit for the group on Windows";
    fs::permissions(at, fs::perms::group_write, fs::perm_options::add);
    return std::nullopt;
  };
  // Has the same layout as the good directory, with a real file at the end. A link into it would
  // lead to a readable program, so the link itself must be the reason for the refusal.
  test_support::TempDir outside;
  test_support::write_file(outside.path() / "1.2.3" / "yav", "someone else's program");
  const Row rows[] = {
      {"the user's own", [](const fs::path&) -> Skip { return std::nullopt; }, ""},
      {"the file a link", [&](const fs::path& b) { return link(outside.path() / "1.2.3" / "yav", b / "1.2.3" / "yav", false); },
       "1.2.3/yav: a link"},
      {"the version directory a link", [&](const fs::path& b) { return link(outside.path() / "1.2.3", b / "1.2.3", true); },
       "1.2.3: a link"},
      {"the file writable by others", [&](const fs::path& b) { return others_write(b / "1.2.3" / "yav"); },
       "1.2.3/yav: writable by others"},
      {"the version directory writable by the group", [&](const fs::path& b) { return group_write(b / "1.2.3"); },
       "1.2.3: writable by others"},
      {"the directory of versions writable by others", [&](const fs::path& b) { return others_write(b); },
       "kdt: writable by others"},
      {"the file another user's", [](const fs::path& b) { return test_support::give_to_other_user(b / "1.2.3" / "yav"); },
       "1.2.3/yav: owned by another user"},
      {"the version directory another user's",
       [](const fs::path& b) { return test_support::give_to_other_user(b / "1.2.3"); }, "1.2.3: owned by another user"},
      {"a directory in the file's place",
       [](const fs::path& b) -> Skip {
         fs::remove(b / "1.2.3" / "yav");
         fs::create_directory(b / "1.2.3" / "yav");
         return std::nullopt;
       },
       "1.2.3/yav: not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path base = dir.path() / "kdt";
    test_support::write_file(base / "1.2.3" / "yav", "the user's program");
    // Sets the exact mode instead of adding to it. A loose umask could otherwise leave the file
    // writable by the group, and the good row would be refused. The same mode is compared after
    // the read.
    fs::permissions(base / "1.2.3" / "yav", fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
    // The reason is printed and the loop goes on, so one case that cannot be made here does not
    // hide the rows after it.
    if (auto skip = row.make(base)) {
      std::cout << "skipped: " << row.name << ": " << *skip << "\n";
      continue;
    }
    // The same file is asked for twice, first only checked and then read. With false no bytes come
    // back, and the limit of 0 does not refuse the 18 bytes in the file.
    auto checked = platform::fs::open_private_file(base, fs::path("1.2.3") / "yav", false, 0);
    auto read = platform::fs::open_private_file(base, fs::path("1.2.3") / "yav", true, 1024);
    if (row.refused.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(checked->bytes, "");
      EXPECT_EQ(read->bytes, "the user's program");
      if (!test_support::windows_binaries()) {
        EXPECT_EQ(read->mode, fs::perms::owner_all | fs::perms::group_read);
      }
      // The content is 18 bytes long, so a limit of 4 must give an error and not the first 4
      // bytes.
      auto small = platform::fs::open_private_file(base, fs::path("1.2.3") / "yav", true, 4);
      ASSERT_FALSE(small);
      EXPECT_TRUE(small.error().ends_with("yav: larger than the limit")) << small.error();
    } else {
      ASSERT_FALSE(checked);
      ASSERT_FALSE(read);
      std::string error = read.error();
      // The expected texts use forward slashes, while paths on Windows are printed with
      // backslashes.
      for (char& c : error)
        if (c == '\\') c = '/';
      EXPECT_TRUE(error.ends_with(row.refused)) << error;
      // Checking and reading must refuse for the same reason, so a caller that only checks learns
      // what a read would have said.
      EXPECT_EQ(checked.error(), read.error());
    }
  }
  EXPECT_FALSE(platform::fs::open_private_file(outside.path(), fs::path("..") / "x", false, 0));
}

TEST(ReadFile, AnotherUsersFileIsRefusedAsOpened) {
  using platform::fs::Refusal;
  // The limit of 4 is exactly the length of "text", so the file passes both the limit and the
  // owner check until its owner changes.
  const platform::fs::ReadOptions own{.max_bytes = 4, .links = platform::fs::Links::refuse, .owner = platform::fs::Owner::user};
  test_support::TempDir dir;
  const auto file = dir.path() / "drop.md";
  test_support::write_file(file, "text");
  // check_file returns the refusal, and an empty error code means the file would be taken.
  EXPECT_FALSE(platform::fs::check_file(file, own));
  EXPECT_EQ(platform::fs::read_file(file, own).value_or("?"), "text");
  EXPECT_EQ(platform::fs::check_file(file, {.max_bytes = 3, .owner = platform::fs::Owner::user}), Refusal::too_large);
  // The checks above need a file that still belongs to the user, and they run even where the owner
  // cannot be changed.
  if (auto skip = test_support::give_to_other_user(file)) GTEST_SKIP() << *skip;
  EXPECT_EQ(platform::fs::check_file(file, own), Refusal::other_owner);
  auto read = platform::fs::read_file(file, own);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), Refusal::other_owner);
  EXPECT_EQ(platform::fs::read_file(file).value_or("?"), "text");  // anyone's, unless asked
}

// What the reader refuses it refuses at once: a FIFO nobody writes, or a device without end, would
// otherwise hold the caller for ever.
TEST(ReadFile, TakesOnlyRegularFilesUpToTheLimit) {
  namespace fs = std::filesystem;
  using platform::fs::Links;
  using platform::fs::Refusal;
  test_support::TempDir dir;
  // Twelve bytes long, so the rows below show that the limit is inclusive: 12 takes the file and
  // 11 refuses it.
  test_support::write_file(dir.path() / "file", "twelve bytes");
  std::error_code ec;
  fs::create_symlink(dir.path() / "file", dir.path() / "link", ec);
  // Recorded instead of skipping the whole test: only the rows that need a link or a FIFO depend
  // on these flags.
  const bool links = !ec;
  const bool fifo = test_support::make_fifo(dir.path() / "fifo");
  struct Row {
    const char* name;
    bool possible;
    fs::path path;
    platform::fs::ReadOptions options;
    std::optional<std::string> content;  // nullopt: refused with `why`
    // Left empty where the system's own error is expected, as for a directory or a missing file.
    // Any failure then passes.
    std::error_code why;
  };
  const Row rows[] = {
      {"a file at the limit", true, dir.path() / "file", {.max_bytes = 12}, "twelve bytes", {}},
      {"a file over the limit", true, dir.path() / "file", {.max_bytes = 11}, std::nullopt, Refusal::too_large},
      {"a link, followed", links, dir.path() / "link", {}, "twelve bytes", {}},
      {"a link, refused", links, dir.path() / "link", {.links = Links::refuse}, std::nullopt, Refusal::link},
      {"a FIFO nobody writes", fifo, dir.path() / "fifo", {}, std::nullopt, Refusal::not_regular_file},
      {"a device without end", fs::exists("/dev/zero"), "/dev/zero", {}, std::nullopt, Refusal::not_regular_file},
      {"a directory", true, dir.path(), {}, std::nullopt, {}},
      {"a missing file", true, dir.path() / "missing", {}, std::nullopt, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.possible) continue;
    auto got = platform::fs::read_file(row.path, row.options);
    if (row.content) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *row.content);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (row.why) { EXPECT_EQ(got.error(), row.why) << got.error().message(); }
  }
  EXPECT_EQ(platform::fs::make_error_code(Refusal::not_regular_file).message(), "not a regular file");
}

// Read in growing pieces from the size the file was stated at: every length comes back whole, and
// so does a file of the kernel's, which states no size.
TEST(ReadFile, ReadsFilesOfEveryLengthWhole) {
  test_support::TempDir dir;
  // Zero is the empty file, for which the loop below adds nothing. The largest lengths are
  // 1,048,579 and 3,145,728 bytes.
  for (std::size_t length : {0u, 1u, 255u, 256u, 257u, 70'000u, (1u << 20) + 3u, 3u << 20}) {
    SCOPED_TRACE(length);
    std::string content;
    // The alphabet repeats every 26 bytes, so a lost or doubled piece of, say, 256 bytes shifts
    // the letters after it by 22 and the comparison fails.
    for (std::size_t i = 0; content.size() < length; ++i) content += static_cast<char>('a' + i % 26);
    test_support::write_file(dir.path() / "file", content);
    auto got = platform::fs::read_file(dir.path() / "file");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
  }
  if (std::filesystem::exists("/proc/self/status")) {
    auto status = platform::fs::read_file("/proc/self/status");
    ASSERT_TRUE(status.has_value()) << status.error().message();
    // The newline in front keeps the search from matching the end of "PPid:" or "TracerPid:", and
    // shows that the text was read beyond its first line.
    EXPECT_NE(status->find("\nPid:"), std::string::npos);
  }
}

// The environment file is appended to only where it is a plain file: never through a link, never
// into a FIFO (which would wait for a reader) or a device.
TEST(AppendFile, WritesOnlyIntoAPlainFileAndStartsOnANewLine) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const auto file = dir.path() / "env";
  // With true, a newline is put in first only where the file does not end with one. The first call
  // creates the file, "b" follows "a\n" directly, and "c\n" gets a newline before it because the
  // file then ends in "b".
  EXPECT_FALSE(platform::fs::append_file(file, "a\n", true));
  EXPECT_FALSE(platform::fs::append_file(file, "b", true));
  EXPECT_FALSE(platform::fs::append_file(file, "c\n", true));
  EXPECT_FALSE(platform::fs::append_file(file, "d", false));
  EXPECT_EQ(test_support::read_file(file), "a\nb\nc\nd");

  std::error_code ec;
  fs::create_symlink(file, dir.path() / "link", ec);
  if (!ec) {
    EXPECT_EQ(platform::fs::append_file(dir.path() / "link", "planted\n", true), platform::fs::Refusal::link);
    // The refusal alone is not enough: the file behind the link must not have grown.
    EXPECT_EQ(test_support::read_file(file), "a\nb\nc\nd");
  }
  if (test_support::make_fifo(dir.path() / "fifo")) {
    EXPECT_EQ(platform::fs::append_file(dir.path() / "fifo", "x\n", true), platform::fs::Refusal::not_regular_file);
  }
  if (fs::exists("/dev/zero")) {
    EXPECT_EQ(platform::fs::append_file("/dev/zero", "x\n", true), platform::fs::Refusal::not_regular_file);
  }
}

}  // namespace

