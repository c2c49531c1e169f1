/*
 * Checks where the kdt home and the projects root resolve from environment variables, which paths
 * the builders return or create beneath that home, and how ids, paths and perch marks are turned
 * into text or refused. The environment and the current directory belong to the whole process, so
 * CleanEnv clears the variables and moves into a temporary directory before each of its tests, and
 * TearDown moves back. Layout tests instead start from a ready temporary home and compare each
 * builder with it. Most checks are tables of rows run in a loop, with SCOPED_TRACE naming the row
 * that failed.
 */
#include "common/time.hpp"
#include "common/yavery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "support/other_user.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace yavery = common::yavery;
using common::utf8::from_path;
using common::utf8::to_path;

// A constant rather than a preprocessor switch, so the branches for both platforms are compiled
// everywhere.
constexpr bool kWindows = fs::path::preferred_separator == '\\';

// `call` stops with a fatal stop whose line starts with `prefix`.
template <class F>
void expect_fatal(F call, std::string_view prefix) {
  // Only FatalStop is caught; any other exception leaves the helper and gtest reports it as a
  // failure of the test. The prefix alone is compared, so the rest of the message may vary.
  try {
    call();
    ADD_FAILURE() << "no fatal stop, expected: " << prefix;
  } catch (const common::FatalStop& stop) {
    EXPECT_TRUE(stop.message().starts_with(prefix)) << stop.message();
  }
}

// Every variable the home and the projects root depend on unset, the current directory a fresh
// temporary one (relative homes land there).
class CleanEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KDT_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME", "CLAUDE_CONFIG_DIR"})
      env_.unset(name);
    // Saved before the move, since TearDown has no other way to learn where the process started.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // gtest runs this before the fixture's members are destroyed, so the process has left the
  // temporary directory by the time dir_ goes. Windows refuses to delete a directory that is some
  // process's current one.
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path tmp() const { return dir_.path(); }
  // The UTF-8 text of a path below the temporary directory, for use as an environment value.
  std::string at(const std::string& rel) const { return from_path(dir_.path() / to_path(rel)); }

  test_support::ScopedEnv env_;

 private:
  test_support::TempDir dir_;
  fs::path old_cwd_;
};

using Home = CleanEnv;

TEST_F(Home, ResolutionOrder) {
  struct Row {
    const char* name;
    // An empty optional leaves the variable unset, while "" sets it to nothing. The two differ: an
    // unset USERPROFILE lets the search go on to XDG_DATA_HOME, an empty one ends it with a
    // relative home.
    std::optional<std::string> kdt, local, profile, xdg, home;  // "@x" is <tmp>/x
    fs::path expected;                                          // relative to <tmp> unless marked
    bool relative = false;
    bool posix_only = false;
  };
  const fs::path kdt = fs::path("kdt");
  const Row rows[] = {
      {"KDT_HOME verbatim, created", "@k/new", "@l", "@u", "@x", "@h", fs::path("k") / "new"},
      {"empty KDT_HOME falls to LOCALAPPDATA", "", "@l", "@u", {}, {}, fs::path("l") / kdt},
      {"LOCALAPPDATA over USERPROFILE", {}, "@l", "@u", "@x", "@h", fs::path("l") / kdt},
      {"empty LOCALAPPDATA falls to USERPROFILE", {}, "", "@u", {}, {}, fs::path("u") / "AppData" / "Local" / kdt},
      {"USERPROFILE over the data dir", {}, {}, "@u", "@x", "@h", fs::path("u") / "AppData" / "Local" / kdt},
      {"empty USERPROFILE gives a relative home", {}, {}, "", "@x", "@h", fs::path("AppData") / "Local" / kdt, true},
      {"relative KDT_HOME stays relative", "rel/home", {}, {}, {}, {}, fs::path("rel") / "home", true},
      {"XDG_DATA_HOME", {}, "", {}, "@x", "@h", fs::path("x") / kdt, false, true},
      {"empty XDG_DATA_HOME falls to HOME", {}, {}, {}, "", "@h", fs::path("h") / ".local" / "share" / kdt, false,
       true},
  };
  // Call it only for a set optional, as it dereferences without a check. "@l" becomes <tmp>/l,
  // while "rel/home" and "" pass through unchanged.
  auto value = [&](const std::optional<std::string>& v) { return v->starts_with("@") ? at(v->substr(1)) : *v; };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.posix_only && kWindows) continue;  // no such fallback on Windows
    test_support::ScopedEnv env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"KDT_HOME", &row.kdt}, {"LOCALAPPDATA", &row.local}, {"USERPROFILE", &row.profile},
        {"XDG_DATA_HOME", &row.xdg}, {"HOME", &row.home}};
    for (const auto& [name, v] : vars) {
      // Each row sets or unsets all five variables, so no value from an earlier row can decide a
      // later one.
      if (*v) env.set(name, value(*v));
      else env.unset(name);
    }
    // A relative home must come back relative, not made absolute against the current directory.
    fs::path expected = row.relative ? row.expected : tmp() / row.expected;
    EXPECT_EQ(yavery::kdt_home(), expected);
    // Joining with tmp() is right for relative rows too, because the fixture made that directory
    // the current one.
    EXPECT_TRUE(fs::is_directory(tmp() / row.expected));
  }
}

TEST_F(Home, KdtHomeIsNotAlteredAtAll) {
  env_.set("KDT_HOME", at("h") + "/");
  // Compared as text because path equality goes element by element and would let a doubled
  // separator pass.
  EXPECT_EQ(from_path(yavery::kdt_home()), at("h") + "/");
}

TEST_F(Home, PlatformDefaultCreatesNothing) {
  env_.set("LOCALAPPDATA", at("l"));
  EXPECT_EQ(yavery::platform_default(), tmp() / "l" / "kdt");
  // Looks at the parent "l", not just "l/kdt", so that a partly created path is caught too.
  EXPECT_FALSE(fs::exists(tmp() / "l"));
}

// USERPROFILE stays unset here; set but empty, it would give a relative home instead of a stop.
// The message names the Windows variables on every platform.
TEST_F(Home, NothingUsableIsAFatalStop) {
  env_.set("KDT_HOME", "");
  env_.set("LOCALAPPDATA", "");
  env_.set("XDG_DATA_HOME", "");
  env_.set("HOME", "");
  expect_fatal([&] { (void)yavery::kdt_home(); }, "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

// A plain file stands where a parent directory is needed, so creation must fail. The wording
// differs between a home named by KDT_HOME and a default one.
TEST_F(Home, UncreatableHomeIsAFatalStop) {
  test_support::write_file(tmp() / "file", "x");
  env_.set("KDT_HOME", at("file/home"));
  expect_fatal([&] { (void)yavery::kdt_home(); }, "Failed to create KDT_HOME directory: ");
  // KDT_HOME wins over LOCALAPPDATA, so it has to go before the default home can be reached.
  env_.unset("KDT_HOME");
  env_.set("LOCALAPPDATA", at("file"));
  expect_fatal([&] { (void)yavery::kdt_home(); }, "Failed to create kdt home directory: ");
}

TEST_F(Home, CreatedPrivateOnPosix) {
  if (kWindows) GTEST_SKIP() << "Windows keeps the home private through LOCALAPPDATA's ACL, not mode bits";
  env_.set("XDG_DATA_HOME", at("data/share"));
  fs::path yav = yavery::yavery_dir();
  EXPECT_EQ(yav, tmp() / "data" / "share" / "kdt" / "yavery");
  // None of these existed before the call, so the parents made on the way must be as private as
  // the last directory.
  for (const fs::path& p : {tmp() / "data", tmp() / "data" / "share", yav.parent_path(), yav}) {
    SCOPED_TRACE(from_path(p));
    auto perms = fs::status(p).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(perms & fs::perms::owner_all, fs::perms::owner_all);
  }
}

class Layout : public test_support::TempHomeTest {};

TEST_F(Layout, DirectoryBuildersCreateTheirDirectories) {
  struct Row {
    const char* name;
    // A plain function pointer, so each builder listed must take no arguments.
    fs::path (*build)();
    fs::path below;
  };
  const Row rows[] = {
      {"yavery", yavery::yavery_dir, "yavery"},
      {"psyche", yavery::psyche_dir, fs::path("psyches") / "tracked"},
      {"status", yavery::status_dir, "status"},
      {"pulse", yavery::pulse_dir, "pulses"},
      {"bin", yavery::bin_dir, "bin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path p = row.build();
    EXPECT_EQ(p, home() / row.below);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(row.build(), p);  // again: an existing directory is fine
  }
}

TEST_F(Layout, FileBuildersCreateOnlyTheirDirectories) {
  fs::path epoch = yavery::last_commune_epoch_path("a1");
  EXPECT_EQ(epoch.filename(), ".last-commune-epoch");
  EXPECT_EQ(epoch.parent_path().filename(), "a1");
  EXPECT_EQ(epoch.parent_path().parent_path(), yavery::yavery_dir());
  // Asking for the path must not make the perch directory; write_last_commune_epoch relies on its
  // absence to do nothing.
  EXPECT_FALSE(fs::exists(epoch.parent_path()));
  EXPECT_EQ(yavery::info_file("a1"), home() / "yavery" / "a1" / "info.json");
  EXPECT_EQ(yavery::ready_file("a1"), home() / "yavery" / "a1" / "ready");
  EXPECT_EQ(yavery::echo_input_path(1713600000), yavery::psyche_dir() / "echo-input-1713600000.jsonl");
  // The first dash belongs to the name and the second is the minus sign of -5.
  EXPECT_EQ(yavery::echo_input_path(-5).filename(), "echo-input--5.jsonl");
  EXPECT_EQ(yavery::last_seen_version_path(), home() / "last-seen-version.json");
  EXPECT_FALSE(fs::exists(yavery::last_seen_version_path()));
}

TEST_F(Layout, PlainFileWhereADirectoryBelongs) {
  // It passes the existence test; the later file operation fails there.
  test_support::write_file(home() / "status", "x");
  EXPECT_EQ(yavery::status_dir(), home() / "status");
  EXPECT_TRUE(fs::is_regular_file(home() / "status"));
  // A file in the way of a missing directory below it cannot be passed.
  test_support::write_file(home() / "psyches", "x");
  // "psyches" is a file and "psyches/tracked" does not exist, so the builder has to create
  // something below a file and stops.
  expect_fatal([&] { (void)yavery::psyche_dir(); }, "Failed to create psyche directory: ");
}

// The answer is the same on every platform: backslashes and drive names are refused on POSIX too,
// where they would be legal file names. "..." passes because only "." and ".." have a special
// meaning.
TEST(PathComponent, OnlyOnePlainComponentPasses) {
  struct Row {
    const char* name;
    // A std::string, not a C string, so that the last row can carry a NUL; its explicit length of
    // 3 keeps the "b" after it.
    std::string id;
    bool ok;
  };
  const Row rows[] = {
      {"plain", "alpha-1", true},
      {"dotted", "a.b", true},
      {"three dots", "...", true},
      {"empty", "", false},
      {"dot", ".", false},
      {"dot dot", "..", false},
      {"slash", "a/b", false},
      {"backslash", "a\\b", false},
      {"drive", "C:", false},
      {"traversal", "../x", false},
      {"nul", std::string("a\0b", 3), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(yavery::is_path_component(row.id), row.ok);
  }
}

// The check sits in the path builders themselves, so a caller gets a stop rather than a path
// outside the perch's own directory.
TEST_F(Layout, PerchPathOfAnUnsafeIdIsAFatalStop) {
  expect_fatal([&] { (void)yavery::perch_dir(".."); }, "invalid perch id");
  expect_fatal([&] { (void)yavery::info_file("a/b"); }, "invalid perch id");
  expect_fatal([&] { (void)yavery::ready_file(""); }, "invalid perch id");
}

TEST_F(Layout, LastCommuneEpochIsBareDecimal) {
  yavery::write_last_commune_epoch("a1", 1713600000);  // no perch directory: nothing, no error
  EXPECT_FALSE(fs::exists(home() / "yavery" / "a1"));
  fs::create_directories(yavery::perch_dir("a1"));
  yavery::write_last_commune_epoch("a1", 1713600000);
  EXPECT_EQ(test_support::read_file(yavery::last_commune_epoch_path("a1")), "1713600000");
  // Shorter than the value before it, so the old text must be replaced whole. Writing over its
  // start would leave "-423600000".
  yavery::write_last_commune_epoch("a1", -42);
  EXPECT_EQ(test_support::read_file(yavery::last_commune_epoch_path("a1")), "-42");
  yavery::record_commune_now("a1");
  auto now = std::stoll(*test_support::read_file(yavery::last_commune_epoch_path("a1")));
  // Allows five seconds between the write and this reading of the clock.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(common::time::now_secs()), 5.0);
}

TEST(Clock, SessionIdIsNanosDashPid) {
  std::string id = yavery::generate_session_id();
  std::string tail = "-" + std::to_string(platform::process::current_pid());
  ASSERT_TRUE(id.ends_with(tail)) << id;
  std::string nanos = id.substr(0, id.size() - tail.size());
  // Nanoseconds since 1970 have had 19 digits since 2001. An assertion, so that the conversion
  // below is not reached with an empty string.
  ASSERT_GE(nanos.size(), 19u);
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos);
  // Dividing by 1000000000 drops the fraction: 1713600000123456789 gives 1713600000. Only a lower
  // bound is needed, as the id was made before the clock is read here.
  EXPECT_GE(static_cast<std::int64_t>(std::stoull(nanos) / 1000000000ull), common::time::now_secs() - 5);
}

TEST(ForwardSlash, CanonicalText) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"/home/user/.claude/notes.md", "/home/user/.claude/notes.md"},
      {"C:\\Users\\user\\.claude\\notes.md", "C:/Users/user/.claude/notes.md"},
      {"\\\\?\\C:\\Users\\user\\.claude\\a-commune.md", "C:/Users/user/.claude/a-commune.md"},
      {"\\\\server\\share\\x", "//server/share/x"},
      {"\\\\?\\UNC\\server\\share\\x", "//server/share/x"},
      {"\\\\?\\\\\\?\\x", "//?/x"},  // the prefix goes once
      {"caf\xC3\xA9\\x", "caf\xC3\xA9/x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(yavery::to_forward_slash(to_path(row.in)), row.out);
  }
}

// Dashes are counted per code point, not per byte: the two bytes of an accented e give one. Runs
// are not merged, so "C:\" becomes "C--", and different paths can share a name, as "_" and "\"
// both turn into a dash.
TEST(ProjectName, EachCodePointOtherThanLetterDigitDashIsOneDash) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"C:\\Users\\user\\Documents\\projects\\my_repo_name", "C--Users-user-Documents-projects-my-repo-name"},
      {"C:\\Users\\user\\.claude\\tools\\psyches\\tracked", "C--Users-user--claude-tools-psyches-tracked"},
      {"/home/u/My Repo--x", "-home-u-My-Repo--x"},
      {"/p/caf\xC3\xA9", "-p-caf-"},
      {"/p/\xE2\x80\x94\xF0\x9F\x98\x80!", "-p----"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(yavery::encode_project_path(to_path(row.in)), row.out);
  }
}

using ProjectsRoot = CleanEnv;

TEST_F(ProjectsRoot, ConfigDirElseUserProfile) {
  env_.set("CLAUDE_CONFIG_DIR", "/tmp/cfg");
  EXPECT_EQ(yavery::claude_projects_root(), to_path("/tmp/cfg") / "projects");
  // An empty CLAUDE_CONFIG_DIR counts as unset, and USERPROFILE then wins over HOME, which is set
  // as well to show it.
  env_.set("CLAUDE_CONFIG_DIR", "");
  env_.set("USERPROFILE", "C:\\fake-home");
  env_.set("HOME", at("h"));
  EXPECT_EQ(yavery::claude_projects_root(), to_path("C:\\fake-home") / ".claude" / "projects");
  env_.unset("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(yavery::claude_projects_root(), to_path("C:\\fake-home") / ".claude" / "projects");
  EXPECT_FALSE(fs::exists(to_path("C:\\fake-home")));
  env_.set("USERPROFILE", "");
  // An empty USERPROFILE is taken as it is and gives an empty path, although HOME still has a
  // value.
  EXPECT_EQ(yavery::home_dir(), fs::path());
}

TEST_F(ProjectsRoot, HomeFallbackOnlyWhereThereIsNoUserProfile) {
  env_.set("HOME", at("h"));
  if (kWindows) {
    expect_fatal([&] { (void)yavery::claude_projects_root(); }, "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
  } else {
    EXPECT_EQ(yavery::claude_projects_root(), tmp() / "h" / ".claude" / "projects");
  }
  // An empty HOME is no home either, so here both platforms end in the same stop.
  env_.set("HOME", "");
  expect_fatal([&] { (void)yavery::claude_projects_root(); }, "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

// Two writers moving the mark at once: every token is new, and the mark ends on the last token
// of one of them, so it differs from every token a reader could have read before either's last
// move. A mark that cannot be written is removed, never left as it was.
TEST(PerchMark, ConcurrentMovesLeaveAFreshTokenAndAFailedMoveRemovesTheMark) {
  test_support::TempDir dir;
  auto first = yavery::move_perch_mark(dir.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(yavery::read_perch_mark(dir.path()), first);
  std::vector<std::string> a, b;
  // Each thread fills its own vector, so the mark is all they share. A failed move adds nothing
  // and shows up later as a count below 200.
  auto mover = [&](std::vector<std::string>* tokens) {
    for (int i = 0; i < 200; ++i)
      if (auto token = yavery::move_perch_mark(dir.path())) tokens->push_back(*token);
  };
  std::thread t1(mover, &a), t2(mover, &b);
  // Both threads must be done before their vectors are read.
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 200u);
  ASSERT_EQ(b.size(), 200u);
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  all.insert(*first);
  // The set drops duplicates, so 200 + 200 + 1 entries remain only if no token was handed out
  // twice.
  EXPECT_EQ(all.size(), 401u);
  auto last = yavery::read_perch_mark(dir.path());
  ASSERT_TRUE(last);
  // Which thread moved last depends on scheduling, so either one's final token is right.
  EXPECT_TRUE(*last == a.back() || *last == b.back()) << *last;

  // A mark that cannot be replaced (an empty directory stands at its name) is removed.
  fs::remove(yavery::perch_mark_path(dir.path()));
  fs::create_directory(yavery::perch_mark_path(dir.path()));
  EXPECT_EQ(yavery::move_perch_mark(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(yavery::perch_mark_path(dir.path())));
  EXPECT_EQ(yavery::read_perch_mark(dir.path()), std::nullopt);
}

// A mark vouches that nothing changed since its token was read: only the user's own plain file is
// believed, for the perch mark as for the registry's, which share the one reader.
TEST(PerchMark, OnlyTheUsersOwnPlainFileIsReadAsTheMark) {
  test_support::TempDir dir;
  const fs::path mark = yavery::perch_mark_path(dir.path());
  // The same text serves the refused link, the refused foreign file and the accepted file, so a
  // refusal comes from the kind or owner of the file and not from its content.
  const std::string token = "1-2-3-00000000000000aa";
  struct Row {
    const char* name;
    std::function<std::optional<std::string>()> plant;  // a reason to skip, or nullopt
    std::optional<std::string> read;
  } rows[] = {
      {"a link to a token",
       [&]() -> std::optional<std::string> {
         // The target is the user's own file with a good token, which leaves the link itself as
         // the reason to refuse.
         test_support::write_file(dir.path() / "elsewhere", token);
         std::error_code ec;
         fs::create_symlink(dir.path() / "elsewhere", mark, ec);
         if (ec) return "no symbolic links here: " + ec.message();
         return std::nullopt;
       },
       std::nullopt},
      {"another user's file",
       [&] {
         test_support::write_file(mark, token);
         return test_support::give_to_other_user(mark);
       },
       std::nullopt},
      {"an empty file", [&] { test_support::write_file(mark, ""); return std::optional<std::string>(); }, std::nullopt},
      {"the user's own file", [&] { test_support::write_file(mark, token); return std::optional<std::string>(); },
       token},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Removes a link rather than its target. With the error code, a mark that is not there, as
    // before the first row, does not throw.
    fs::remove(mark, ec);
    // Leaves out just this row where the system cannot set it up; the others still run.
    if (auto skip = row.plant()) {
      std::cout << "skipped: " << row.name << ": " << *skip << "\n";
      continue;
    }
    EXPECT_EQ(yavery::read_perch_mark(dir.path()), row.read);
    // The same file reached by its own path rather than through its directory must give the same
    // answer.
    EXPECT_EQ(yavery::read_mark(mark), row.read);
  }
}

}  // namespace
