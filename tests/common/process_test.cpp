/*
 * Exercises how a process is placed among its relatives, and how it is told apart from another
 * that later holds the same pid. Some tests feed hand-made tables of pid, parent pid, executable
 * name and argv0 name into the ancestor and tree walks, so that loops, gaps and duplicates can be
 * set up exactly. Others ask the running system, or start a probe program and check start times,
 * record files and trace output against it. A live child changes state in its own time, so those
 * tests wait for it or end it before they judge it.
 */
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/utf8.hpp"
#include "support/recorded_process.hpp"
#include "support/run_yav.hpp"
#include "support/stale_claims.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using common::process::find_host_ancestor;
using platform::process::ProcessEntry;

TEST(ProcessOps, AncestorWalkTable) {
  // Our id is 100 in every table.
  struct Row {
    const char* name;
    std::vector<ProcessEntry> table;
    // Empty means that no host is reported at all, which is a different result from falling back
    // to the direct parent.
    std::optional<std::uint32_t> want;
  };
  std::vector<ProcessEntry> deep = {{100, 1, "me", ""}};
  // Pid i names i + 1 as its parent and 100 names 1, so pid i is exactly the i-th ancestor of 100.
  for (std::uint32_t i = 1; i <= 10; ++i) deep.push_back({i, i + 1, "sh", ""});
  deep.push_back({11, 0, "claude.exe", ""});  // the eleventh ancestor
  std::vector<ProcessEntry> tenth = deep;
  // Index 0 holds pid 100, so index 10 is pid 10. With the name here the walk answers 10; in the
  // unchanged table it gives up before pid 11 and answers 1, the direct parent.
  tenth[10].exe_name = "claude";  // pid 10, the tenth ancestor
  // The nearest ancestor with a matching name wins, and without a match the answer is the direct
  // parent's id, even when that parent has no row. Only a missing row for 100 or a parent id of 0
  // gives no answer. When a pid has two rows the last one counts: in "later self row replaces" the
  // walk goes from 100 to 60, not to 50.
  const Row rows[] = {
      {"claude two levels up", {{100, 50, "yav.exe", ""}, {50, 40, "bash.exe", ""}, {40, 1, "claude.exe", ""}}, 40},
      {"nearer match wins",
       {{100, 50, "yav", ""}, {50, 40, "claude", ""}, {40, 30, "sh", ""}, {30, 1, "claude", ""}},
       50},
      {"case and surrounding text", {{100, 50, "yav", ""}, {50, 40, "sh", ""}, {40, 1, "xClaude-cli.exe", ""}}, 40},
      {"argv0 name matches", {{100, 50, "yav", ""}, {50, 1, "node", "claude"}}, 50},
      {"own name never tested", {{100, 50, "claude", ""}, {50, 0, "init", ""}}, 50},
      {"no match: direct parent", {{100, 50, "yav", ""}, {50, 40, "sh", ""}, {40, 0, "init", ""}}, 50},
      {"eleventh ancestor too far", deep, 1},
      {"tenth ancestor in reach", tenth, 10},
      {"parent missing from table", {{100, 50, "yav", ""}}, 50},
      {"parent id 0", {{100, 0, "yav", ""}}, std::nullopt},
      {"we are missing", {{50, 40, "claude", ""}}, std::nullopt},
      {"empty table", {}, std::nullopt},
      {"loop stops", {{100, 50, "yav", ""}, {50, 60, "sh", ""}, {60, 50, "sh", ""}}, 50},
      {"later row replaces earlier", {{100, 50, "yav", ""}, {50, 1, "sh", ""}, {50, 1, "claude", ""}}, 50},
      {"later self row replaces", {{100, 50, "yav", ""}, {100, 60, "yav", ""}, {60, 1, "claude", ""}}, 60},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_host_ancestor(row.table, 100), row.want);
  }
}

TEST(ProcessOps, AncestorWalkAsksOnlyForTheChain) {
  // A machine with a thousand other processes: the walk reads our chain and nothing else.
  std::vector<ProcessEntry> table = {{100, 50, "yav", ""}, {50, 40, "sh", ""}, {40, 1, "claude", ""}};
  for (std::uint32_t pid = 1000; pid < 2000; ++pid) table.push_back({pid, 1, "other", ""});
  std::vector<std::uint32_t> asked;
  // This overload takes a function instead of a table, so the test can record which pids the walk
  // asks for and in what order.
  auto lookup = [&](std::uint32_t pid) -> std::optional<ProcessEntry> {
    asked.push_back(pid);
    for (const auto& row : table)
      if (row.pid == pid) return row;
    return std::nullopt;
  };
  EXPECT_EQ(find_host_ancestor(lookup, 100), 40u);
  // Our own row is asked for first because it holds the parent id. Pid 1 is not in the list: the
  // match at 40 ends the walk before its parent is looked up.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{100, 50, 40}));
}

TEST(ProcessOps, OneProcessRowMatchesTheTable) {
  const std::uint32_t self = platform::process::current_pid();
  auto mine = platform::process::entry(self);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->pid, self);
  // A failed snapshot becomes an empty vector, so the comparison with the table is skipped instead
  // of failing the test.
  for (const auto& e : platform::process::snapshot().value_or(std::vector<ProcessEntry>{})) {
    if (e.pid != self) continue;
    EXPECT_EQ(mine->ppid, e.ppid);
    EXPECT_EQ(mine->exe_name, e.exe_name);
  }
  EXPECT_FALSE(platform::process::entry(0).has_value());
}

TEST(ProcessOps, LiveWalkGivesAParent) {
  EXPECT_TRUE(common::process::is_process_alive(platform::process::current_pid()));
  EXPECT_FALSE(common::process::is_process_alive(0));
  // Under wine a program started from Linux has no Windows parent: parent id 0.
  std::uint32_t own_ppid = 0;
  // Stays 0 when our row names parent 0 or when no row for us is found; both lead to the branch
  // that expects no parent.
  for (const auto& e : platform::process::snapshot().value_or(std::vector<ProcessEntry>{}))
    if (e.pid == platform::process::current_pid()) own_ppid = e.ppid;
  auto parent = common::process::get_parent_pid();
  if (own_ppid == 0) {
    EXPECT_FALSE(parent.has_value());
  } else {
    ASSERT_TRUE(parent.has_value());
    EXPECT_NE(*parent, 0u);
  }
}

TEST(ProcessOps, RecordReaders) {
  test_support::TempDir tmp;
  struct Row {
    const char* name;
    // A missing file and an unreadable one are separate rows, although both readers answer them
    // alike.
    std::optional<std::string> info;  // nullopt: no info.json
    std::optional<std::uint32_t> pid, parent;
  };
  // The two readers fail separately on a bad pid but together on a bad record. The text "BUSY"
  // empties only the pid and leaves parent 7 readable, while a record lacking "started" yields
  // neither number, though both stand in it.
  const Row rows[] = {
      {"numbers",
       R"({"yav_id":"a","started":"s","mode":"m","pid":42,"session_id":"x","state":"listener","parent_pid":7})", 42,
       7},
      {"busy pid keeps parent",
       R"({"yav_id":"a","started":"s","mode":"m","pid":"BUSY","session_id":"x","state":"listener","parent_pid":7})",
       std::nullopt, 7},
      {"no parent_pid", R"({"yav_id":"a","started":"s","mode":"m","pid":42,"session_id":"x","state":"listener"})", 42,
       std::nullopt},
      {"lacks started", R"({"yav_id":"a","mode":"m","pid":42,"session_id":"x","state":"listener","parent_pid":7})",
       std::nullopt, std::nullopt},
      {"not json", "{", std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row keeps an earlier info.json from being found by the "no file"
    // row.
    auto dir = tmp.path() / ("perch" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    if (row.info) test_support::write_file(dir / "info.json", *row.info);
    EXPECT_EQ(common::process::get_pid_from_info(dir), row.pid);
    EXPECT_EQ(common::process::get_parent_pid_from_info(dir), row.parent);
  }
}

TEST(ProcessOps, ProcessTreeTable) {
  struct Row {
    const char* name;
    std::vector<ProcessEntry> table;
    std::vector<std::uint32_t> want;
  };
  // The order is level by level: 20 and 21, the children of 10, come before the grandchild 30,
  // although the row of 30 stands ahead of that of 21. The root is listed first even without a
  // row, and a pid already taken is not taken again, which is what ends the loops.
  const Row rows[] = {
      {"children and grandchildren, parents first",
       {{10, 1, "yav", ""}, {20, 10, "claude", ""}, {30, 20, "node", ""}, {21, 10, "yav", ""}, {99, 1, "sh", ""}},
       {10, 20, 21, 30}},
      {"root missing from the table still comes first", {{20, 10, "x", ""}}, {10, 20}},
      {"a loop is taken once", {{10, 30, "a", ""}, {20, 10, "b", ""}, {30, 20, "c", ""}}, {10, 20, 30}},
      {"a row naming itself as parent", {{10, 10, "a", ""}}, {10}},
      {"no children", {{10, 1, "a", ""}, {11, 1, "b", ""}}, {10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(common::process::process_tree(row.table, 10), row.want);
  }
  // A parent id taken over by a younger process: that row is no child of it.
  const std::vector<ProcessEntry> reused = {{10, 1, "yav", ""}, {20, 10, "yav", ""}, {30, 20, "x", ""}};
  // The filter gets the parent and the child. Refusing 20 also drops 30, which can be reached only
  // through 20.
  EXPECT_EQ(common::process::process_tree(reused, 10, [](std::uint32_t, std::uint32_t child) { return child != 20; }),
            std::vector<std::uint32_t>{10});
}

// Wine's services name the gone process that started them as parent, and a process of ours may
// hold that id later; an ended parent's children are still found by the root's start.
TEST(ProcessOps, DescendantsAreToldApartByWhenTheyBegan) {
  using std::chrono::system_clock;
  const auto at = [](int s) { return system_clock::time_point(std::chrono::seconds(s)); };
  // Seconds at which each pid began. 56 and 72 are left out on purpose, so that start_of has no
  // answer for them.
  const std::map<std::uint32_t, int> began = {{40, 100}, {48, 50}, {52, 101}, {60, 103}, {64, 10}, {68, 104}};
  auto start_of = [&](std::uint32_t pid) -> std::optional<system_clock::time_point> {
    auto it = began.find(pid);
    if (it == began.end()) return std::nullopt;
    return at(it->second);
  };
  // 40 is the root; 56 has ended (no start) but its child 60 began after the root; 72 cannot be read.
  const std::vector<ProcessEntry> table = {{40, 1, "yav", ""},         {48, 40, "services.exe", ""},
                                           {52, 40, "claude", ""},     {56, 40, "", ""},
                                           {60, 56, "node", ""},       {64, 56, "winedevice.exe", ""},
                                           {68, 60, "node", ""},       {72, 52, "x", ""}};
  // From 40, the walk refuses 48 (began at 50, before the root's 100) and 56 (no start), and
  // accepts 52 (101). Below 52 it refuses 72, which has no start. 60, 64 and 68 hang below 56, so
  // they are not reached.
  EXPECT_EQ(common::process::process_tree(table, 40, common::process::descendant_rule(40, start_of)),
            (std::vector<std::uint32_t>{40, 52}));
  // 56 ended, so the rule cannot walk through it from the table; asked directly it judges 60 and
  // 64 by the root's start.
  auto rule = common::process::descendant_rule(40, start_of);
  // A parent without a start is replaced by the root in the comparison: 60 began at 103, after
  // 100, and is accepted, while 64 began at 10 and is not. When the parent's start is known it is
  // used itself, as with 68 (104) against 60 (103). A child without a start is refused.
  EXPECT_TRUE(rule(56, 60));
  EXPECT_FALSE(rule(56, 64));
  EXPECT_FALSE(rule(40, 48));
  EXPECT_TRUE(rule(60, 68));
  EXPECT_FALSE(rule(52, 72));
}

TEST(ProcessOps, TerminateProcessTreeEndsTheChildrenToo) {
  test_support::TempDir tmp;
  const auto report = tmp.path() / "child.pid";
  auto root = platform::process::spawn_detached(test_support::sibling_executable("child_probe"),
                                                {"tree", common::utf8::from_path(report)});
  ASSERT_TRUE(root) << root.error();
  // The probe reports its own child's pid through this file, so the file's appearance shows that
  // the second process has been started.
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(report); }));
  const auto child = static_cast<std::uint32_t>(std::stoul(test_support::read_file(report).value_or("0")));
  ASSERT_TRUE(platform::process::is_alive(child));
  test_support::ScopedEnv env;
  // Has to be set before the call below, since the trace lines are what the test reads from
  // stderr.
  env.set("KDT_TRACE", "1");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(common::process::terminate_process_tree(*root, "test"));
  // Each end is traced with the pid it is aimed at and who asks, the child's before the root's.
  const std::string trace = testing::internal::GetCapturedStderr();
  const std::string asker = " from pid " + std::to_string(platform::process::current_pid()) + ": test, tree of " +
                            std::to_string(*root) + "\n";
  // The searched text stops at "(began " because the start time that follows differs from run to
  // run.
  const auto child_line = trace.find("[process] ending pid " + std::to_string(child) + " (began ");
  const auto root_line = trace.find("[process] ending pid " + std::to_string(*root) + " (began ");
  EXPECT_NE(child_line, std::string::npos) << trace;
  EXPECT_NE(root_line, std::string::npos) << trace;
  EXPECT_LT(child_line, root_line) << trace;
  // Searching from the root's line onward keeps the child's line, which comes earlier, from
  // satisfying this check.
  EXPECT_NE(trace.find(asker, root_line), std::string::npos) << trace;
  // Polls because a process may still be seen alive for a moment after it was told to end.
  auto gone = [](std::uint32_t pid) {
    return test_support::eventually([&] { return !platform::process::is_alive(pid); });
  };
  EXPECT_TRUE(gone(*root));
  EXPECT_TRUE(gone(child));
  // The caller's own pid is refused as a root; otherwise this call would end the test run itself.
  EXPECT_FALSE(common::process::terminate_process_tree(platform::process::current_pid(), "test"));
}

// A pid is only written once its process runs: a process younger than the record that names its
// id took that id over, and is not the recorded one (on Windows ids come back at once).
TEST(ProcessOps, ARecordNamesOnlyAProcessNotYoungerThanItself) {
  test_support::TempDir tmp;
  const auto record = tmp.path() / "info.json";
  test_support::write_file(record, "{}");
  // Ages the record by an hour, so that the child started next is surely younger than it.
  std::filesystem::last_write_time(record, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto child = platform::process::start_captured(test_support::sibling_executable("child_probe"), {"sleep", "600000"});
  ASSERT_TRUE(child) << child.error();
  const std::uint32_t pid = child->pid();
  auto began = platform::process::start_time(pid);
  ASSERT_TRUE(began);
  EXPECT_GE(*began, *platform::process::start_time(platform::process::current_pid()));
  EXPECT_FALSE(common::process::named_by_record(pid, record)) << "the record is an hour older than the process";
  // The rule is tried here with real start times: we are both root and parent, and the child began
  // no earlier than we did.
  EXPECT_TRUE(common::process::descendant_rule(platform::process::current_pid(), platform::process::start_time)(
      platform::process::current_pid(), pid));

  // The text names pid 1, not the child, and the check still passes: the file's time decides here,
  // not its content.
  test_support::write_file(record, "{\"pid\":1}");  // written again, now that it runs
  EXPECT_TRUE(common::process::named_by_record(pid, record));
  // On POSIX systems an ended child keeps its pid until it is waited for, so the wait has to come
  // before the checks that it is gone.
  child->terminate();
  (void)child->wait();
  EXPECT_FALSE(common::process::named_by_record(pid, record)) << "an ended process is named by nothing";
  EXPECT_FALSE(platform::process::start_time(pid));
}

}  // namespace

namespace {

// The one test of a recorded process, over every way a record can name a running one.
TEST(ProcessOps, ARecordNamesItsProcessByItsStartOrElseByItsTime) {
  test_support::RunningChild child;
  ASSERT_NE(child.pid(), 0u);
  test_support::TempDir tmp;
  const auto record = tmp.path() / "record";
  for (const auto& c : test_support::recorded_processes()) {
    SCOPED_TRACE(c.name);
    test_support::write_file(record, std::to_string(child.pid()));
    // Must follow write_file, because writing would renew the file's time and undo the date this
    // case sets.
    ASSERT_TRUE(test_support::date_record(c, record));
    const auto start = test_support::kept_start(c, child.pid());
    EXPECT_EQ(common::process::named_by_record(child.pid(), record, start), c.names_it);
    // runs_as has no record to fall back on, so it can be asked only when the case kept a start.
    // It must then agree with named_by_record.
    if (start) {
      EXPECT_EQ(common::process::runs_as(child.pid(), *start), c.names_it);
    }
  }
  // Read while the child still runs, because the checks after its end need a stamp that can no
  // longer be obtained by then.
  const auto own = platform::process::start_stamp(child.pid());
  ASSERT_TRUE(own);
  EXPECT_EQ(platform::process::start_stamp(child.pid()), own) << "read again, the same start";
  child.end();
  EXPECT_FALSE(platform::process::start_stamp(child.pid()));
  EXPECT_FALSE(common::process::runs_as(child.pid(), *own)) << "an ended process is nobody";
  EXPECT_FALSE(common::process::named_by_record(child.pid(), record, own));
}

}  // namespace
