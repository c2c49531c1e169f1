// cleanup-session over a home of perches: who is cleaned, how, and what is printed.
#include "e2e/perch_fixture.hpp"

namespace e2e {
namespace {

using test_support::write_file;

std::string cleaned_line(const std::string& id) {
  return status_line("\xe2\x9c\x96", "CLEANED:" + id + " (session cleanup)");
}

class CleanupSessionTest : public PerchHomeTest {
 protected:
  // A perch of `session` in `state`, ready, with a message marker and an inbox message.
  void add_session_perch(const std::string& id, const std::string& session, PerchState state,
                         PidValue pid = PidValue::Text("BUSY")) {
    add_perch(id, true, pid, state, session);
    write_file(perch(id) / ".has-messages", "");
    write_file(perch(id) / "inbox" / "a.msg", "x");
  }

  test_support::YavResult cleanup(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "cleanup-session");
    return yav(args);
  }
};

TEST_F(CleanupSessionTest, RolesDecideBetweenRemovalSoftStopAndNothing) {
  add_session_perch("lis", "sess-A", PerchState::Listener);
  add_session_perch("wrk-w1", "sess-A", PerchState::Working);
  add_session_perch("psy", "sess-A", PerchState::Psyche);
  add_session_perch("other", "sess-B", PerchState::Listener);
  // Names the session but does not read as a record (unknown state word).
  write_file(perch("junk") / "info.json", R"({"yav_id":"junk","session_id":"sess-A","state":"bogus"})");
  write_file(perch("junk") / "ready", "");
  // A plain file and a directory without a record are skipped.
  write_file(yavery() / "stray.txt", R"("session_id":"sess-A")");
  fs::create_directories(perch("empty"));
  write_file(yavery() / ".session-cache", "cache");

  auto r = cleanup({"sess-A"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  EXPECT_FALSE(fs::exists(perch("lis") / "ready"));
  EXPECT_FALSE(fs::exists(perch("lis") / ".has-messages"));
  EXPECT_FALSE(fs::exists(perch("lis") / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::exists(perch("lis") / "info.json"));
  EXPECT_TRUE(fs::is_directory(perch("lis") / "inbox"));
  EXPECT_FALSE(fs::exists(perch("wrk-w1")));
  EXPECT_FALSE(fs::exists(perch("junk")));
  EXPECT_TRUE(fs::exists(perch("psy") / "ready"));
  EXPECT_TRUE(fs::exists(perch("psy") / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::exists(perch("other") / "ready"));
  EXPECT_TRUE(fs::exists(perch("empty")));
  EXPECT_TRUE(fs::exists(yavery() / "stray.txt"));
  EXPECT_FALSE(fs::exists(yavery() / ".session-cache"));

  // One line per cleaned perch, in listing order; none for the Psyche or other sessions.
  for (const char* id : {"lis", "wrk-w1", "junk"}) EXPECT_NE(r.err.find(cleaned_line(id)), std::string::npos) << id;
  EXPECT_EQ(r.err.size(), cleaned_line("lis").size() + cleaned_line("wrk-w1").size() + cleaned_line("junk").size());
}

TEST_F(CleanupSessionTest, SessionIdComesFromTheEnvironmentOrIsFresh) {
  add_session_perch("empty-sess", "", PerchState::Listener);
  add_session_perch("named", "sess-E", PerchState::Listener);
  // Pretty-printed records are not matched: the test is on the compact text.
  write_file(perch("spaced") / "info.json",
             R"({"yav_id": "spaced", "started": "2026-01-01 00:00:00 PST", "mode": "listen", "pid": "BUSY",)"
             R"( "session_id": "sess-E", "state": "listener"})");
  write_file(perch("spaced") / "ready", "");

  {
    test_support::ScopedEnv env;
    env.unset("YAV_SESSION_ID");
    write_file(yavery() / ".session-cache", "cache");
    auto r = cleanup();
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(yavery() / ".session-cache"));
    EXPECT_TRUE(fs::exists(perch("empty-sess") / "ready"));
  }
  {
    test_support::ScopedEnv env;
    env.set("YAV_SESSION_ID", "sess-E");
    EXPECT_EQ(cleanup().err, cleaned_line("named"));
    EXPECT_TRUE(fs::exists(perch("spaced") / "ready"));
  }
  {
    test_support::ScopedEnv env;
    env.set("YAV_SESSION_ID", "");
    EXPECT_EQ(cleanup().err, cleaned_line("empty-sess"));
  }
}

TEST_F(CleanupSessionTest, SoftStopKeepsInboxFilesWithoutTheExactExtension) {
  add_session_perch("lis", "s", PerchState::Listener);
  for (const char* name : {"b.MSG", "a.txt", ".msg"}) write_file(perch("lis") / "inbox" / name, "x");
  fs::create_directories(perch("lis") / "inbox" / "dir.msg");
  write_file(perch("lis") / "poison", "");
  write_file(perch("lis") / ".idle-ready", "");
  write_file(perch("lis") / "notes", "keep");
  cleanup({"s"});
  EXPECT_FALSE(fs::exists(perch("lis") / "inbox" / "a.msg"));
  EXPECT_FALSE(fs::exists(perch("lis") / "poison"));
  EXPECT_FALSE(fs::exists(perch("lis") / ".idle-ready"));
  for (const char* name : {"b.MSG", "a.txt", ".msg", "dir.msg"})
    EXPECT_TRUE(fs::exists(perch("lis") / "inbox" / name)) << name;
  EXPECT_TRUE(fs::exists(perch("lis") / "notes"));
}

TEST_F(CleanupSessionTest, EndsOnlyLivingProcessesOfThisProgram) {
  // Both sleep a minute; one carries our executable's name, the other (a reused pid) does not.
  auto ours = sleeper("yav");
  auto foreign = sleeper("stranger");
  add_session_perch("mine", "s", PerchState::Listener, PidValue::Number(ours));
  add_session_perch("reused", "s", PerchState::Working, PidValue::Number(foreign));
  add_session_perch("gone", "s", PerchState::Listener, PidValue::Number(kDeadPid));
  auto lock = hold_poll_lock("mine");

  auto r = cleanup({"s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ended_within(ours, std::chrono::seconds(120)));
  EXPECT_TRUE(platform::process::is_alive(foreign));
  // The perches are cleaned all the same.
  EXPECT_FALSE(fs::exists(perch("mine") / "ready"));
  EXPECT_FALSE(fs::exists(perch("reused")));
  EXPECT_FALSE(fs::exists(perch("gone") / "ready"));
}

// A home that cannot be made is a fatal stop: one line, and a hook still ends with 0.
TEST_F(CleanupSessionTest, AnUncreatableHomeIsOneLineAndAHookStillSucceeds) {
  write_file(home() / "file", "x");
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  for (const Row& row : {Row{{"cleanup-session", "s"}, 0}, Row{{"list"}, 1}}) {
    SCOPED_TRACE(row.args[0]);
    test_support::YavRun how;
    how.home = home() / "file" / "x";
    how.cwd = home();
    auto r = test_support::run_yav(row.args, how);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Failed to create KDT_HOME directory: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace e2e
