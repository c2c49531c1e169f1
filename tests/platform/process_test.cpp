/*
 * Checks starting, feeding, watching and ending processes with a real child, the probe program,
 * whose first argument tells it what to do. run_captured starts a child and waits for it, while
 * start_captured returns a handle on which the test calls wait or terminate itself. Children that
 * only sleep are given far longer than a test should take, so an end that comes early must come
 * from the call being checked. Expected texts and codes differ on Windows where the system does.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "common/utf8.hpp"
#include "support/os_probe.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = platform::process;
using test_support::sibling_executable;
using test_support::TempDir;
using test_support::windows_binaries;

fs::path probe() { return sibling_executable("child_probe"); }

pp::Captured run_probe(const std::vector<std::string>& args, const pp::RunOptions& options = {}) {
  auto r = pp::run_captured(probe(), args, options);
  // Reports a failed start and goes on with an empty result, so the calling test fails in its own
  // checks too. The error is read only on failure, when there is one.
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(pp::Captured{});
}

TEST(Process, LivenessAndTerminationGuards) {
  EXPECT_TRUE(pp::is_alive(pp::current_pid()));
  struct Row {
    const char* name;
    std::uint32_t pid;
  };
  // On POSIX systems kill gives 0 and negative ids a meaning beyond one process. 4294967295 turns
  // into -1 as a signed 32-bit number, which addresses every process the caller may signal, so
  // these must be turned away before any call.
  const Row never[] = {
      {"zero", 0},
      {"above INT32_MAX", static_cast<std::uint32_t>(INT32_MAX) + 1},
      {"all bits", 4294967295u},
  };
  for (const auto& row : never) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(pp::is_alive(row.pid));
    EXPECT_FALSE(pp::terminate(row.pid));
  }
  EXPECT_FALSE(pp::terminate(1));
  EXPECT_FALSE(pp::terminate(pp::current_pid()));
  // The start time is the right one, so the refusal comes from the id being our own.
  EXPECT_FALSE(pp::terminate_if_began(pp::current_pid(), *pp::start_time(pp::current_pid())));
}

// An id that a new process took over is not ended for the one that began earlier.
TEST(Process, TerminateIfBeganEndsOnlyTheProcessThatBeganThen) {
  auto child = pp::start_captured(probe(), {"sleep", "600000"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::uint32_t pid = child->pid();
  const auto began = pp::start_time(pid);
  ASSERT_TRUE(began);
  // Five seconds before the real start stands for an older process that once had this id.
  EXPECT_FALSE(pp::terminate_if_began(pid, *began - std::chrono::seconds(5)));
  EXPECT_TRUE(pp::is_alive(pid)) << "ended for a process that began earlier";
  EXPECT_TRUE(pp::terminate_if_began(pid, *began));
  EXPECT_TRUE(test_support::eventually([&] { return !pp::is_alive(pid); }));
  (void)child->wait();
  EXPECT_FALSE(pp::terminate_if_began(pid, *began)) << "nothing runs under that id and start";
}

TEST(Process, EndedChildIsNotAlive) {
  // Ended while we still hold it (Windows keeps an ended process while any handle holds it).
  auto child = pp::start_captured(probe(), {"sleep", "30000"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const std::uint32_t pid = child->pid();
  EXPECT_TRUE(pp::is_alive(pid));
  ASSERT_TRUE(pp::terminate(pid));
  // Checked before wait collects the child: on POSIX an ended child keeps its id until then, and
  // must still count as not alive.
  EXPECT_TRUE(test_support::eventually([&] { return !pp::is_alive(pid); }))
      << "an ended child still held counts as running";
  (void)child->wait();
  EXPECT_FALSE(pp::is_alive(pid));
}

TEST(Process, LargeOutputOnBothStreams) {
  // Far more than a pipe holds, on both streams. A parent that read one stream to its end before
  // the other could leave the child stuck on a full pipe.
  auto r = run_probe({"out", "2000000"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 2000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
  // Each stream carries one letter only, so any byte that went to the wrong side is found.
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(Process, ExitCodes) {
  for (int code : {0, 1, 3, 42}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run_probe({"exit", std::to_string(code)}).exit_code, code);
  }
  // Windows reports 259 as the exit code of a process that is still running, so a child that
  // really ends with 259 is expected as -1.
  if (windows_binaries()) {
    EXPECT_EQ(run_probe({"exit", "259"}).exit_code, -1) << "still-active code";
  }
}

TEST(Process, MissingExecutableIsAStartFailure) {
  TempDir tmp;
  // A full path and a bare name, which can be looked up along different ways, must fail with the
  // same text.
  for (const fs::path& p : {tmp.path() / "no-such-program", fs::path("yav-no-such-program-xyz")}) {
    SCOPED_TRACE(p.string());
    auto r = pp::run_captured(p, {});
    ASSERT_FALSE(r.has_value());
    if (windows_binaries())
      EXPECT_EQ(r.error(), "CreateProcessW failed (error 2)");
    else
      EXPECT_EQ(r.error(), "No such file or directory");
  }
}

TEST(Process, EnvironmentOverridesAndReplacement) {
  pp::RunOptions on_top;
  on_top.env = {{"YAV_PROBE_VAR", "hello there"}};
  EXPECT_EQ(run_probe({"env", "YAV_PROBE_VAR"}, on_top).out, "hello there");
  EXPECT_NE(run_probe({"env", "PATH"}, on_top).out, "<unset>") << "the rest is inherited";

  pp::RunOptions replaced = on_top;
  replaced.replace_env = true;
  EXPECT_EQ(run_probe({"env", "YAV_PROBE_VAR"}, replaced).out, "hello there");
  EXPECT_EQ(run_probe({"env", "PATH"}, replaced).out, "<unset>");

  pp::RunOptions changed;
  changed.env = {{"PATH", "/x"}};
  EXPECT_EQ(run_probe({"env", "PATH"}, changed).out, "/x") << "an override replaces, not duplicates";
}

TEST(Process, RemovedVariablesDoNotReachTheChild) {
  test_support::ScopedEnv env;
  // Set in our own environment first, because a child can only lose what it would have inherited.
  env.set("YAV_PROBE_GONE", "from us");
  env.set("YAV_PROBE_KEPT", "kept");
  pp::RunOptions removed;
  removed.env_remove = {"YAV_PROBE_GONE"};
  EXPECT_EQ(run_probe({"env", "YAV_PROBE_GONE"}, removed).out, "<unset>");
  EXPECT_EQ(run_probe({"env", "YAV_PROBE_KEPT"}, removed).out, "kept");
  EXPECT_EQ(run_probe({"env", "YAV_PROBE_GONE"}).out, "from us") << "only when asked";
}

TEST(Process, TimeLimitEndsAnOverstayingChild) {
  pp::RunOptions bounded;
  bounded.time_limit = std::chrono::milliseconds(200);
  pp::Captured slow = run_probe({"sleep", "30000"}, bounded);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.out, "") << "ended before it woke";

  bounded.time_limit = std::chrono::milliseconds(60000);
  pp::Captured quick = run_probe({"exit", "0"}, bounded);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 0);
}

// The probe starts a process of its own that keeps the pipes open, prints its id and ends. A wait
// for the pipes to close would last as long as that second process does.
TEST(Process, AChildsEndEndsTheWaitWhileAGrandchildHoldsItsPipes) {
  pp::Captured r = run_probe({"holder"});
  ASSERT_EQ(r.out.rfind("held ", 0), 0u) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0);
  // The output is "held " and then the id, so the number starts at position 5.
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(r.out.substr(5)));
  EXPECT_TRUE(pp::is_alive(grandchild)) << "the pipes were still held when the wait ended";
  // Nobody else waits for this process, so the test ends it.
  pp::terminate(grandchild);
}

TEST(Process, StandardInputAndWorkingDirectory) {
  EXPECT_EQ(run_probe({"stdin"}).out, "") << "null device: end of input at once";
  pp::RunOptions fed;
  // 300,003 bytes do not fit into a pipe at once under the usual sizes, so the feeding has to go
  // on while the child reads. The "end" shows that the tail arrived.
  fed.stdin_text = std::string(300000, 'x') + "end";
  EXPECT_EQ(run_probe({"stdin"}, fed).out, *fed.stdin_text);

  TempDir tmp;
  pp::RunOptions there;
  there.cwd = tmp.path();
  auto r = run_probe({"cwd"}, there);
  // Compares the directories and not their spelling, since a temporary path can lead through a
  // link.
  EXPECT_TRUE(fs::equivalent(common::utf8::to_path(r.out), tmp.path())) << r.out;
}

TEST(Process, ArgumentsArriveUnchanged) {
  // Windows passes one command line that the child splits again, so spaces, quotes, an empty
  // argument and backslashes before a quote each need quoting. The first entry picks the probe's
  // task and is not echoed.
  const std::vector<std::string> args = {"args",         "two words", "quote\"inside", "trailing\\",
                                         "back\\\\\"q",  "",          "caf\xC3\xA9",   "a\\b c\\"};
  auto r = run_probe(args);
  std::string want;
  for (std::size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(r.out, want);
}

TEST(Process, NothingLeaksIntoAChild) {
  TempDir tmp;
  fs::path marker = tmp.path() / "leak-marker.txt";
  test_support::write_file(marker, "x");
  std::uint64_t h = test_support::open_inheritable(marker);
  ASSERT_NE(h, 0u);
  // Proves that the check recognizes the open file in this process. Otherwise "closed" from the
  // child could mean only that the check does not work.
  ASSERT_TRUE(test_support::handle_names_file(h, "leak-marker.txt"));
  EXPECT_EQ(run_probe({"handle", std::to_string(h), "leak-marker.txt"}).out, "closed");
  test_support::close_inheritable(h);
}

TEST(Process, TerminateEndsARunningChildOnce) {
  // Ten minutes: only the terminate ends it within the test's limit.
  auto child = pp::start_captured(probe(), {"sleep", "600000"});
  ASSERT_TRUE(child.has_value()) << child.error();
  std::thread killer([&] {
    // Lets the main thread get into wait first, so that terminate is called from another thread
    // while the wait is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    child->terminate();
  });
  auto r = child->wait();
  killer.join();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  child->terminate();  // reaped: nothing left to signal
}

TEST(Process, DetachedChildOutlivesItsParentWithNullStreams) {
  TempDir tmp;
  fs::path report = tmp.path() / "late.txt";
  auto parent = run_probe({"detach", common::utf8::from_path(report)});
  ASSERT_EQ(parent.exit_code, 0) << parent.err;
  // The parent's captured run ended while the child slept: the child holds none of its pipes.
  EXPECT_FALSE(fs::exists(report));
  std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(parent.out));
  EXPECT_NE(pid, 0u);
  // The child writes its report in more than one step: wait for the whole of it.
  const std::string want = "stdin=empty stdout=ok";
  // The result is not used: if the time runs out, the comparison below fails and shows what the
  // file held.
  test_support::eventually([&] { return test_support::read_file(report).value_or("") == want; });
  EXPECT_EQ(test_support::read_file(report).value_or("missing"), want);
}

TEST(Process, SnapshotHoldsUs) {
  auto table = pp::snapshot();
  ASSERT_TRUE(table.has_value());
  bool found = false;
  for (const auto& e : *table) {
    if (e.pid != pp::current_pid()) continue;
    found = true;
    // Searched for within the name, since on Windows it also has an ending.
    EXPECT_NE(e.exe_name.find("platform_test"), std::string::npos) << e.exe_name;
  }
  EXPECT_TRUE(found);
}

TEST(Process, SnapshotWhileProcessesComeAndGo) {
  // Processes ending between listing and reading their entries must drop out, not throw.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) (void)pp::run_captured(probe(), {"exit", "0"});
  });
  // Under wine each snapshot is slow, so many processes come and go during each of fewer.
  const int snapshots = windows_binaries() ? 50 : 500;
  for (int i = 0; i < snapshots; ++i) EXPECT_TRUE(pp::snapshot().has_value());
  // Must come before the join, because the churn thread stops only when it sees the flag.
  done = true;
  churn.join();
}

TEST(Process, PathLookupSkipsRelativeAndCurrentDirectory) {
  TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  std::string name = "yav-probe-tool";
  std::string file = windows_binaries() ? name + ".exe" : name;
  // One copy goes into bin and one into what becomes the current directory, so each relative entry
  // below would find a program if it were followed.
  fs::copy_file(probe(), bin / file);
  fs::copy_file(probe(), tmp.path() / file);
  const char sep = windows_binaries() ? ';' : ':';
  test_support::ScopedEnv env;
  fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  // Four entries: ".", an empty one, "bin" and another empty one. On POSIX systems an empty entry
  // means the current directory.
  env.set("PATH", std::string(".") + sep + sep + "bin" + sep);
  EXPECT_FALSE(pp::find_executable(name).has_value()) << "only relative entries and the current directory hold it";
  // The "." still comes first and must be passed over in favour of the absolute entry after it.
  env.set("PATH", std::string(".") + sep + common::utf8::from_path(bin));
  auto found = pp::find_executable(name);
  // Restored before the assertion, which may leave the test at once and would let later tests run
  // in a directory that is gone.
  fs::current_path(old_cwd);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(fs::equivalent(*found, bin / file));
}

}  // namespace
