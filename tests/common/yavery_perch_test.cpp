#include <gtest/gtest.h>

#include <algorithm>

#include "common/process.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "platform/file_lock.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "support/recorded_process.hpp"
#include "support/run_yav.hpp"
#include "support/stale_claims.hpp"
#include "common/yavery.hpp"
#include "support/fake_git.hpp"
#include "support/temp_home.hpp"

namespace {

namespace yv = common::yavery;
using test_support::read_file;
using test_support::write_file;

// A valid record laid out by hand: blanks, line ends and a member the record type does not know.
const std::string kRecord =
    "{\n  \"yav_id\": \"alpha\",\n  \"started\": \"2026-01-01 10:00:00 PST\",\n  \"mode\": \"listen\",\n"
    "  \"pid\": \"BUSY\",\n  \"session_id\": \"s1\",\n  \"state\": \"listener\",\n  \"extra\": {\"keep\": [1, 2]}\n}\n";

class PerchFilesTest : public test_support::TempHomeTest {
 protected:
  // Takes the record as raw text, so broken ones can be stored too. Several tests call it without
  // making the perch directory first, and rely on write_file to create it.
  void put(const std::string& id, const std::string& record) { write_file(yv::info_file(id), record); }
};

TEST(WorkerPerch, OnlyALastDashWWithDigitsAfterSomethingCounts) {
  struct Row {
    const char* id;
    bool worker;
  };
  // The last "-w" decides: in "a-wx-w7" it is followed by digits, in "foo-w1-w" by nothing. Only
  // ASCII digits may follow it up to the end, and something must stand before it, which rules out
  // "-w1".
  const Row rows[] = {
      {"foo-w1", true},     {"bar-w42", true},      {"agent-w0", true}, {"a-wx-w7", true},
      {"my-widget", false}, {"foo-psyche", false},  {"w1", false},      {"-w1", false},
      {"foo-w", false},     {"foo-W1", false},      {"plain", false},   {"foo-w1-w", false},
      {"foo-w1x", false},   {"foo-w\xD9\xA1", false},  // an Arabic-Indic digit is not ASCII
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(yv::is_worker_perch(row.id), row.worker);
  }
}

TEST_F(PerchFilesTest, OnlineAndAliveFollowTheirTable) {
  using common::types::InfoJson;
  using common::types::PidValue;
  const std::uint32_t me = platform::process::current_pid();
  // The largest 32-bit value, used as an id that belongs to no running process.
  const std::uint32_t dead = 4294967295u;
  // No pid means no record file at all. The pid passed to make is only a filler, replaced on the
  // next line, because a row may want a text there instead of a number.
  auto record = [](std::optional<PidValue> pid, std::optional<std::uint32_t> parent) -> std::optional<std::string> {
    if (!pid) return std::nullopt;
    InfoJson info = InfoJson::make("p", "listen", 1, "s", common::types::PerchState::Listener, parent, std::nullopt);
    info.pid = *pid;
    return info.to_json();
  };
  struct Row {
    const char* name;
    bool ready;
    std::optional<std::string> info;
    bool online, alive;
    // The perch's poll lock is held (by this test, as by a running poll).
    bool polled = false;
  };
  // Online asks for more than alive. Without the ready marker both are false. A missing or
  // unreadable record leaves the perch offline but still alive, so doubt counts as alive. A text
  // pid needs no lock, while a living numeric pid counts only with the poll lock held. A living
  // parent keeps the perch alive but does not bring it online.
  const Row rows[] = {
      {"no ready marker", false, record(PidValue::Number(me), std::nullopt), false, false},
      {"no record", true, std::nullopt, false, true},
      {"record not JSON", true, "{not valid json", false, true},
      {"record missing started", true, R"({"yav_id":"p","mode":"m","pid":1,"session_id":"s","state":"listener"})",
       false, true},
      {"text pid", true, record(PidValue::Text("BUSY"), std::nullopt), true, true},
      {"living pid, its poll running", true, record(PidValue::Number(me), std::nullopt), true, true, true},
      {"living pid, no poll running", true, record(PidValue::Number(me), std::nullopt), false, false},
      {"living pid, no poll running, living parent", true, record(PidValue::Number(me), me), false, true},
      {"dead pid, living parent", true, record(PidValue::Number(dead), me), false, true},
      {"dead pid, dead parent", true, record(PidValue::Number(dead), dead), false, false},
      {"dead pid, no parent", true, record(PidValue::Number(dead), std::nullopt), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the marker, record and lock file of the row before, which would otherwise decide this
    // one.
    std::filesystem::remove_all(yv::perch_dir("p"));
    std::filesystem::create_directories(yv::perch_dir("p"));
    if (row.ready) write_file(yv::ready_file("p"), "");
    if (row.info) put("p", *row.info);
    // Lives until the end of the loop body, so the lock is held during both checks and released
    // before the next row removes the directory.
    std::optional<platform::file_lock::Lock> lock;
    if (row.polled) {
      auto held = platform::file_lock::acquire_exclusive(yv::perch_dir("p") / ".poll-lock");
      ASSERT_TRUE(held) << held.error();
      lock.emplace(std::move(*held));
    }
    EXPECT_EQ(yv::is_perch_online("p"), row.online);
    EXPECT_EQ(yv::perch_process_alive("p"), row.alive);
  }
  // A perch without a directory is neither online nor alive, in contrast to a ready one that
  // merely has no record.
  EXPECT_FALSE(yv::is_perch_online("nowhere"));
  EXPECT_FALSE(yv::perch_process_alive("nowhere"));
}

// A record names its listener, or Self's host process, only while the process at that id is the
// one recorded: one that took the id over later leaves the perch offline and its process gone.
TEST_F(PerchFilesTest, APidPassedToANewerProcessKeepsNoPerchAlive) {
  // A real child process, so its id is certain to be in use while the records below claim it.
  test_support::RunningChild later;
  ASSERT_NE(later.pid(), 0u);
  const std::uint32_t dead = 4294967295u;
  for (const auto& c : test_support::recorded_processes()) {
    // Each case is tried in both places a record can name a process. With the child as parent, the
    // record's own pid is the dead one, so that only the parent can keep the perch alive.
    for (const bool as_parent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_parent ? ", as parent_pid" : ", as pid"));
      std::filesystem::remove_all(yv::perch_dir("p"));
      std::filesystem::create_directories(yv::perch_dir("p"));
      write_file(yv::ready_file("p"), "");
      auto info = common::types::InfoJson::make("p", "listen", as_parent ? dead : later.pid(), "s",
                                                common::types::PerchState::Listener, std::nullopt, std::nullopt);
      if (as_parent) {
        info.parent_pid = later.pid();
        info.parent_pid_start = test_support::kept_start(c, later.pid());
      } else {
        // The pid_start member goes beside pid here and parent_pid_start beside parent_pid above;
        // a start set on the wrong side would have no number to belong to.
        info.pid_start = test_support::kept_start(c, later.pid());
      }
      put("p", info.to_json());
      // Has to come after put, because writing the record also renews the file's time.
      ASSERT_TRUE(test_support::date_record(c, yv::info_file("p")));
      if (!as_parent) {
        // A listener's pid names it only while the perch's poll lock is held.
        EXPECT_FALSE(yv::is_perch_online("p")) << "no poll runs";
        EXPECT_FALSE(yv::perch_process_alive("p")) << "no poll runs";
        auto lock = platform::file_lock::acquire_exclusive(yv::perch_dir("p") / ".poll-lock");
        ASSERT_TRUE(lock) << lock.error();
        // With the lock held, only the identity of the process is left to decide, so both answers
        // follow the case.
        EXPECT_EQ(yv::is_perch_online("p"), c.names_it);
        EXPECT_EQ(yv::perch_process_alive("p"), c.names_it);
        // Leaves the loop body early and thereby releases the lock. The check below is for parents
        // only, and it needs no poll lock.
        continue;
      }
      EXPECT_EQ(yv::perch_process_alive("p"), c.names_it);
    }
  }
}

// A record written again that goes on naming a pid kept without its start (a session patch, a
// history entry) keeps the time that pid was written at: the rewrite vouches for no process that
// took the id since. A pid kept with its start needs no such time.
TEST_F(PerchFilesTest, ARecordWrittenAgainVouchesForNoNewerHolderOfItsBarePid) {
  test_support::RunningChild later;
  ASSERT_NE(later.pid(), 0u);
  const std::uint32_t dead = 4294967295u;
  for (const bool as_parent : {false, true}) {
    for (const bool patch : {true, false}) {
      SCOPED_TRACE(std::string(patch ? "session patch" : "history entry") + (as_parent ? ", parent_pid" : ", pid"));
      std::filesystem::remove_all(yv::perch_dir("p"));
      std::filesystem::create_directories(yv::perch_dir("p"));
      auto info = common::types::InfoJson::make("p", "listen", as_parent ? dead : later.pid(), "s",
                                                common::types::PerchState::Listener, std::nullopt, std::nullopt);
      if (as_parent) info.parent_pid = later.pid();
      put("p", info.to_json());
      // Dates the record an hour back, before the child started, so its bare pid must belong to
      // some earlier process.
      std::filesystem::last_write_time(yv::info_file("p"),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
      // Makes sure of the starting point: were the child already named by the record, the check
      // after the rewrite would say nothing about the rewrite.
      ASSERT_FALSE(common::process::named_by_record(later.pid(), yv::info_file("p")));
      if (patch) common::session_perch::patch_session_id("p", "s2");
      else yv::append_project_history("p", {"harbour"});
      auto written = common::types::read_info_file(yv::info_file("p"));
      ASSERT_TRUE(written);
      // Proves that the record really was rewritten. Otherwise its old file time would be
      // untouched and the next check would pass for the wrong reason.
      ASSERT_TRUE(patch ? written->session_id == "s2" : written->project_history == std::vector<std::string>{"harbour"});
      EXPECT_FALSE(common::process::named_by_record(later.pid(), yv::info_file("p"))) << "the rewrite vouched for it";
    }
  }
  // Kept with its start, the pid is told by that start: the record is dated as written.
  auto info = common::types::InfoJson::make("p", "listen", later.pid(), "s", common::types::PerchState::Listener,
                                            std::nullopt, std::nullopt);
  // A kept start ties the pid to one process, so the file's time no longer matters for it and may
  // move forward.
  info.pid_start = platform::process::start_stamp(later.pid());
  put("p", info.to_json());
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(yv::info_file("p"), old);
  common::session_perch::patch_session_id("p", "s3");
  // The half hour lies between the old time, an hour ago, and the present, so a renewed time
  // passes clearly and a restored one fails, with no need for an exact match.
  EXPECT_GT(std::filesystem::last_write_time(yv::info_file("p")), old + std::chrono::minutes(30));
}

TEST_F(PerchFilesTest, EnumerationListsOnlyDirectoriesWithReadableRecords) {
  put("alpha", kRecord);
  put("beta", kRecord);  // the directory name counts, not the record's yav_id
  // Names that are no agent id are no perch, whatever they hold.
  put("dot.name", kRecord);
  put("has space", kRecord);
  // One longer than 64 characters, and refused for its length alone, since the letter itself is
  // allowed.
  put(std::string(65, 'a'), kRecord);
  put("broken", "{not valid json");
  std::filesystem::create_directories(yv::perch_dir("empty"));
  // A plain file beside the perch directories must not be taken for one.
  write_file(yv::yavery_dir() / ".registry", "not a perch");
  auto perches = common::types::enumerate_perches();
  std::vector<std::string> ids;
  for (const auto& [id, info] : perches) {
    ids.push_back(id);
    EXPECT_EQ(info.yav_id, "alpha");
  }
  // Directory order is not fixed, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PerchFilesTest, AppendingNothingNewNeverRewritesTheRecord) {
  put("alpha", kRecord);
  yv::append_project_history("alpha", {});
  // The hand-made record has blanks and line ends that a rewrite would remove, so equal bytes show
  // that the file was not written again.
  EXPECT_EQ(read_file(yv::info_file("alpha")), kRecord);

  // The first real addition rewrites the record as compact JSON. The unknown member "extra"
  // survives, because the append works on the JSON itself and not through InfoJson, which would
  // drop it.
  yv::append_project_history("alpha", {"foo"});
  auto once = read_file(yv::info_file("alpha"));
  ASSERT_TRUE(once.has_value());
  // Compact, every member in its place, the new member last.
  EXPECT_EQ(*once,
            R"({"yav_id":"alpha","started":"2026-01-01 10:00:00 PST","mode":"listen","pid":"BUSY",)"
            R"("session_id":"s1","state":"listener","extra":{"keep":[1,2]},"project_history":["foo"]})");
  yv::append_project_history("alpha", {"foo", "foo"});
  EXPECT_EQ(read_file(yv::info_file("alpha")), once);
}

TEST_F(PerchFilesTest, AppendingAddsNewNamesOnceInOrder) {
  put("alpha", kRecord);
  yv::append_project_history("alpha", {"foo", "bar"});
  // "bar" is already recorded and "baz" is given twice, so the call adds one name, and the order
  // of first appearance is kept.
  yv::append_project_history("alpha", {"bar", "baz", "baz"});
  auto info = common::types::read_info("alpha");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->project_history, (std::vector<std::string>{"foo", "bar", "baz"}));
}

TEST_F(PerchFilesTest, AnExistingHistoryKeepsItsPlaceAndItsOddElements) {
  put("alpha", R"({"project_history":["a",7,null],"yav_id":"x"})");
  // The text "7" is not the number 7 already in the list, so it is added, while "a" is found and
  // skipped. The record lacks most required members, yet the append still works: it needs a JSON
  // object, not a complete record.
  yv::append_project_history("alpha", {"7", "a", "b"});
  EXPECT_EQ(read_file(yv::info_file("alpha")), R"({"project_history":["a",7,null,"7","b"],"yav_id":"x"})");

  // A member that is not an array is replaced by a fresh list.
  put("beta", R"({"project_history":"oops","n":1})");
  yv::append_project_history("beta", {"b"});
  EXPECT_EQ(read_file(yv::info_file("beta")), R"({"project_history":["b"],"n":1})");
}

TEST_F(PerchFilesTest, AppendingLeavesUnusableFilesAlone) {
  struct Row {
    const char* name;
    std::optional<std::string> contents;
  };
  // An array is valid JSON but has no members to add to, so it is left alone like the unparsable
  // contents.
  const Row rows[] = {
      {"missing", std::nullopt},
      {"not JSON", "{not valid json"},
      {"an array", "[1,2]"},
      {"not UTF-8", "{\"a\":\"\xFF\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(yv::perch_dir("alpha"));
    std::filesystem::create_directories(yv::perch_dir("alpha"));
    if (row.contents) put("alpha", *row.contents);
    yv::append_project_history("alpha", {"foo"});
    // Both sides are optional: for the missing row this says that the append did not create a
    // record.
    EXPECT_EQ(read_file(yv::info_file("alpha")), row.contents);
    // Counts the directory's entries: none for the missing row, one otherwise, so no temporary
    // file was left either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(yv::perch_dir("alpha")), {}),
              row.contents ? 1 : 0);
  }
}

TEST_F(PerchFilesTest, HistoryQueries) {
  // The list ends in a number on purpose: the query for "3" below must not match it, since only
  // texts count as names.
  put("alpha", R"({"project_history":["repo_a","repo_b",3]})");
  // Here the history is a text and not a list, so even an equal name is no match.
  put("flat", R"({"project_history":"repo_a"})");
  EXPECT_TRUE(yv::perch_has_repo_history("alpha", "repo_b"));
  EXPECT_FALSE(yv::perch_has_repo_history("alpha", "Repo_b"));
  EXPECT_FALSE(yv::perch_has_repo_history("alpha", "3"));
  EXPECT_FALSE(yv::perch_has_repo_history("flat", "repo_a"));
  EXPECT_FALSE(yv::perch_has_repo_history("nobody", "repo_a"));
  EXPECT_TRUE(yv::perch_has_any_repo_history("alpha", {"miss", "repo_b"}));
  EXPECT_FALSE(yv::perch_has_any_repo_history("alpha", {"miss", "also_miss"}));
  // An empty list of names matches nothing, even for a perch that has a history.
  EXPECT_FALSE(yv::perch_has_any_repo_history("alpha", {}));
}

TEST(RemoteBasename, TakesTheLastPathPieceWithoutGit) {
  struct Row {
    const char* url;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {"git@github.com:org/repo.git", "repo"},
      {"https://github.com/org/repo", "repo"},
      {"https://github.com/org/repo.git", "repo"},
      {"git@host:repo.git", "repo"},
      {"https://host/org/repo.git.git", "repo.git"},
      {"repo", "repo"},
      {"C:\\src\\repo.git", "\\src\\repo"},  // backslashes are no separators
      {"https://host/org/", std::nullopt},
      {"https://host/.git", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(yv::parse_remote_basename(row.url), row.name);
  }
}

TEST(GitRoot, FindsTheNearestDirectoryHoldingDotGit) {
  test_support::TempDir tmp;
  auto outer = tmp.path() / "outer";
  auto inner = outer / "sub" / "inner";
  std::filesystem::create_directories(inner / "deep" / "er");
  // The search climbs past the temporary directory, so this expects that no directory above it
  // holds a .git either.
  EXPECT_EQ(yv::git_root_basename(inner / "deep"), std::nullopt);
  std::filesystem::create_directories(outer / ".git");
  EXPECT_EQ(yv::git_root_basename(inner / "deep" / "er"), "outer");
  // A work tree of its own marks itself with a .git file.
  write_file(inner / ".git", "gitdir: elsewhere\n");
  // The nearest mark wins: inner now hides the .git directory of outer, and a plain file counts as
  // much as a directory.
  EXPECT_EQ(yv::git_root_basename(inner / "deep" / "er"), "inner");
  EXPECT_EQ(yv::git_root_basename(inner), "inner");
}

// Runs the test body in `dir` and goes back afterwards.
class InDirectory {
 public:
  // The old directory is saved before the change. The current directory belongs to the whole
  // process, so the destructor has to restore it. Declare the guard after the temporary directory
  // it enters: it is then destroyed first, and the process has left the directory before that one
  // goes.
  explicit InDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(RepoNames, OutsideAWorkTreeTheDirectoryNameAlone) {
  test_support::TempDir tmp;
  auto dir = tmp.path() / "derive_test_dir";
  std::filesystem::create_directories(dir);
  InDirectory in(dir);
  EXPECT_EQ(yv::derive_current_repo_names(), (std::vector<std::string>{"derive_test_dir"}));
}

TEST(RepoNames, InsideAWorkTreeTheRootThenADifferentRemote) {
  test_support::TempDir tmp;
  auto tree = tmp.path() / "tree";
  std::filesystem::create_directories(tree / ".git");
  std::filesystem::create_directories(tree / "src" / "deep");
  auto bin = tmp.path() / "bin";
  test_support::install_fake_git(bin);  // answers "fake-git"
  test_support::ScopedGitTimeLimit limit;
  test_support::ScopedEnv env;
  // These variables could steer the fake git from outside; with them unset it gives its default
  // answer, which the checks below expect.
  env.unset("YAV_FAKE_GIT_OUTPUT");
  env.unset("YAV_FAKE_GIT_EXIT");
  env.unset("YAV_FAKE_GIT_SLEEP_MS");
  // Starts two levels below the root, so the name "tree" can only come from climbing up to the
  // directory with .git.
  InDirectory in(tree / "src" / "deep");

  // Replaces PATH entirely, so that a git installed on the machine cannot answer instead.
  env.set("PATH", common::utf8::from_path(bin));
  EXPECT_EQ(yv::git_remote_basename(tree), "fake-git");
  // The root's name comes first and the remote's is added after it, as "fake-git" differs from
  // "tree".
  EXPECT_EQ(yv::derive_current_repo_names(), (std::vector<std::string>{"tree", "fake-git"}));

  // Without git the root's name is all there is.
  env.set("PATH", common::utf8::from_path(tmp.path() / "nothing-here"));
  EXPECT_EQ(yv::git_remote_basename(tree), std::nullopt);
  EXPECT_EQ(yv::derive_current_repo_names(), (std::vector<std::string>{"tree"}));
}

}  // namespace
