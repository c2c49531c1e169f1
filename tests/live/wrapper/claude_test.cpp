/*
 * Drives the wrapper's Claude sessions against a fake claude program that plays scripted replies
 * and records how it was called. A test scripts the replies, builds a WrapperState, runs one of
 * the session functions, and then compares the recorded arguments, environment and stdin with the
 * state and the log left behind. The state carries the session uuid, generation and program name
 * from one call to the next, so the order of calls within a test matters. Marker parsing and uuid
 * creation need no process and are tested directly.
 */
#include "common/time.hpp"
#include "live/wrapper/claude.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/id_validate.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::claude::Marker;
using live::wrapper::state::WrapperState;
using test_support::FakeCall;
using test_support::FakeReply;

constexpr char kUuid[] = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";

// A block counts when an opening tag finds the closing tag of its own type. An opening without one
// is passed over and the search goes on behind it, so the unclosed REPLY row still yields the
// NOTIFY that follows. Inside a block other tags are plain text. Blank lines at the edges go, but
// blanks on a line with text stay, which is why " heads up " keeps both of its spaces.
TEST(ParseMarkers, TakesClosedBlocksInOrder) {
  struct Row {
    const char* name;
    std::string answer;
    std::vector<Marker> want;
  };
  const std::vector<Row> rows = {
      {"none", "just thinking aloud", {}},
      {"one reply, blank lines trimmed", "ok\n[REPLY]\n\nhello alice\n  indented\n\n[/REPLY]\n", {{"REPLY", "hello alice\n  indented"}}},
      {"inline keeps its blanks", "[NOTIFY] heads up [/NOTIFY]", {{"NOTIFY", " heads up "}}},
      {"several in order", "[NOTIFY]a[/NOTIFY] text [REPLY]b[/REPLY][NOTIFY]c[/NOTIFY]",
       {{"NOTIFY", "a"}, {"REPLY", "b"}, {"NOTIFY", "c"}}},
      {"unclosed opening is no marker", "[REPLY] never closed [NOTIFY]n[/NOTIFY]", {{"NOTIFY", "n"}}},
      {"closing of the other type does not close", "[REPLY]x[/NOTIFY]", {}},
      {"inner text kept exactly", "[REPLY]\r\na [NOTIFY] b\r\n[/REPLY]", {{"REPLY", "a [NOTIFY] b"}}},
      {"empty block", "[NOTIFY]\n\n[/NOTIFY]", {{"NOTIFY", ""}}},
      {"lower case is prose", "[reply]x[/reply]", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(live::wrapper::claude::parse_markers(row.answer), row.want);
  }
}

TEST(NewSessionUuid, HasTheHostShapeAndDiffers) {
  const std::string a = live::wrapper::claude::new_session_uuid(), b = live::wrapper::claude::new_session_uuid();
  EXPECT_TRUE(common::id_validate::is_claude_uuid_shape(a)) << a;
  // Index 14 is the first character of the third group (8 digits, a hyphen, 4 digits, a hyphen),
  // where a UUID holds its version; 4 is the random kind.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

// Gives each test a temporary home and a fake claude with an environment polluted on purpose, so
// that the checks in expect_headless_json have something to find if the wrapper passes it on.
class SessionTest : public test_support::TempHomeTest {
 protected:
  // The override replaces the base version, so it has to call it explicitly.
  void SetUp() override {
    TempHomeTest::SetUp();
    fake_.activate(env_);
    // What the wrapper inherits from Self's shell and must not pass on.
    env_.set("YAV_SESSION_ID", "self-session");
    env_.set("YAV_UNDER_WRAPPER", "1");
    env_.set("YAV_ECHO_COMMUNE", "1");
    // Cleared so that a value from the shell running the tests cannot influence the wrapper.
    env_.unset("KDT_WRAPPER_HANDOFF");
  }
  WrapperState state() { return WrapperState::create("t", 1200, 1, "t-psyche-1-09-30"); }
  // A log that was not written reads as empty text, which lets the tests search it without a null
  // check.
  std::string log_text() const { return test_support::read_file(home() / "logs" / "psyche-wrapper-t.log").value_or(""); }
  // Holds for a priming run and a resumed run alike: non-interactive, JSON output, no inherited
  // session variables, and the working directory of the test process.
  static void expect_headless_json(const FakeCall& call) {
    EXPECT_EQ(call.program, "claude");
    EXPECT_TRUE(call.has("-p"));
    EXPECT_EQ(call.after("--output-format"), "json");
    // Searching for the word inside every argument catches the permission-skipping flags of the
    // host in whatever spelling.
    for (const auto& arg : call.argv) EXPECT_EQ(arg.find("dangerously"), std::string::npos) << arg;
    for (const char* name : {"YAV_SESSION_ID", "YAV_UNDER_WRAPPER", "YAV_ECHO_COMMUNE"})
      EXPECT_EQ(call.env.at(name), std::nullopt) << name;
    // Marked as no user's session, so its hooks ask nobody anything.
    EXPECT_EQ(call.env.at("YAV_SKIP_RESUME"), "1");
    // Both sides are resolved first, because a directory reached through a symbolic link would
    // differ as text.
    EXPECT_EQ(fs::canonical(call.cwd), fs::canonical(fs::current_path()));
  }
  // Its list of calls grows over the whole test, so a later run is found by index or with back().
  test_support::FakeClaude fake_;
};

// The three scripted replies are used up in order by a priming, a resume and a second priming.
TEST_F(SessionTest, InitPrimesAFreshSessionAndLaterRunsResumeIt) {
  // Saved before the priming because its text is expected in the first prompt.
  ASSERT_TRUE(live::context::context_save_result("t", "Remember: the build uses ninja."));
  fake_.script({FakeReply::answer("primed"), FakeReply::answer("[REPLY]\nhi alice\n[/REPLY]"),
                FakeReply::answer("primed again")});
  auto s = state();
  live::wrapper::claude::init_session(s);

  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  expect_headless_json(calls[0]);
  EXPECT_TRUE(common::id_validate::is_claude_uuid_shape(s.session_uuid)) << s.session_uuid;
  // The wrapper chooses the uuid and hands it to the host, so the id in the state and the one on
  // the command line must agree; later runs pass the same id to --resume.
  EXPECT_EQ(calls[0].after("--session-id"), s.session_uuid);
  EXPECT_FALSE(calls[0].has("--resume"));
  EXPECT_EQ(calls[0].after("--allowedTools"), live::wrapper::claude::allowed_tools(s.exe));
  EXPECT_TRUE(calls[0].stdin_text.starts_with(live::wrapper::claude::psyche_instructions()));
  EXPECT_NE(calls[0].stdin_text.find("SELF_ID: t\n"), std::string::npos);
  EXPECT_NE(calls[0].stdin_text.find("Remember: the build uses ninja."), std::string::npos);
  // The first priming takes the generation the state was created with, so 1 stays 1 and the given
  // name with 09-30 is kept. The next fresh session is the one that counts up to 2.
  EXPECT_EQ(s.gen, 1u);
  auto status = live::context::read_psyche_status("t");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 1u);
  EXPECT_EQ(status->session_name, "t-psyche-1-09-30");
  EXPECT_FALSE(status->last_started.empty());

  // An hour ahead, so the pulse is still to come when the passive context is composed, however
  // slow the run.
  const std::int64_t soon = common::time::now_secs() + 3600;
  test_support::write_file(home() / "pulses" / "t.json",
                           "[{\"epoch\":" + std::to_string(soon) + ",\"message\":\"standup\"}]");
  const std::string message = "<EVENT type=\"msg\" from=\"alice\">secret body</EVENT>";
  auto [answer, exit_code] = live::wrapper::claude::resume_session_with_exit(s, message);
  EXPECT_EQ(answer, "[REPLY]\nhi alice\n[/REPLY]");
  EXPECT_EQ(exit_code, 0);
  calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  expect_headless_json(calls[1]);
  EXPECT_EQ(calls[1].after("--resume"), s.session_uuid);
  EXPECT_FALSE(calls[1].has("--session-id"));
  // The context is composed again here, after the run, so this holds only while the resume itself
  // changes nothing that the context reports.
  EXPECT_EQ(calls[1].stdin_text, message + s.compose_passive_context());
  EXPECT_NE(calls[1].stdin_text.find("standup"), std::string::npos);

  // A later fresh session is a new generation with a name to match.
  const std::string first = s.session_uuid;
  live::wrapper::claude::init_session(s);
  EXPECT_NE(s.session_uuid, first);
  EXPECT_EQ(s.gen, 2u);
  // Just the prefix is compared, since the rest of the new name depends on the clock.
  EXPECT_TRUE(s.session_name.starts_with("t-psyche-2-")) << s.session_name;
  EXPECT_EQ(live::context::read_psyche_status("t")->generation, 2u);
  EXPECT_EQ(log_text().find("secret body"), std::string::npos) << "the log holds no message body";
}

// A priming has to succeed before its uuid replaces the old one. Until then the uuid and
// generation stay as they were and no status is written, so the wrapper can go on resuming the
// session it had.
TEST_F(SessionTest, FailedPrimingKeepsTheSessionItHad) {
  fake_.script({FakeReply::failure(1, "no model"), FakeReply::answer("")});
  auto s = state();
  s.session_uuid = kUuid;
  live::wrapper::claude::init_session(s);
  EXPECT_EQ(s.session_uuid, kUuid);
  EXPECT_EQ(s.gen, 1u);
  EXPECT_FALSE(live::context::read_psyche_status("t"));

  // A priming answered for another session does not count either.
  FakeReply other = FakeReply::answer("ok");
  // Well formed but not the id that was asked for, so the reply is turned down for belonging
  // elsewhere and not for its shape.
  other.session_id = "11111111-2222-4333-8444-555555555555";
  // With an empty list, the second argument is the reply to any run.
  fake_.script({}, other);
  live::wrapper::claude::init_session(s);
  EXPECT_EQ(s.session_uuid, kUuid);
}

// Answer and exit code are reported separately: a run may exit with 0 and still give no answer,
// and the log tells the reasons apart. In the first row the 18 characters are 8 for the opening
// tag, 1 for the body and 9 for the closing tag.
TEST_F(SessionTest, RunsWithoutAnAnswer) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::optional<std::string> answer;
    int exit_code;
    std::string logged;
  };
  // The host can report a failure inside its JSON while the process exits with 0, so the exit code
  // alone does not decide.
  FakeReply error_result = FakeReply::answer("API Error: overloaded");
  error_result.is_error = true;
  FakeReply foreign = FakeReply::answer("[REPLY]x[/REPLY]");
  foreign.session_id = "11111111-2222-4333-8444-555555555555";
  const std::vector<Row> rows = {
      {"with markers", FakeReply::answer("[NOTIFY]n[/NOTIFY]"), "[NOTIFY]n[/NOTIFY]", 0, "[PSYCHE] answer 18 chars"},
      {"empty result", FakeReply::answer(""), std::nullopt, 0, "[PSYCHE] empty answer"},
      {"no output", FakeReply::raw(""), std::nullopt, 0, "[PSYCHE] no JSON result (0 bytes of output)"},
      {"error status", FakeReply::failure(3, "boom"), std::nullopt, 3, "exited code=3 (stderr 4 bytes)"},
      {"host error", error_result, std::nullopt, 0, "[PSYCHE] host reported an error"},
      {"another session", foreign, std::nullopt, 0, "instead of " + std::string(kUuid)},
      {"hang ended by the time limit", FakeReply::hang(), std::nullopt, -1, "ended by the time limit"},
      {"an answer over the output limit", FakeReply::answer(std::string(100000, 'x')), std::nullopt, 0,
       "[PSYCHE] claude printed more than 4096 bytes; the run counts as failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.script({}, row.reply);
    auto s = state();
    s.session_uuid = kUuid;
    // Only the hung run meets its limit; the others get one far above a loaded machine's time.
    const bool hangs = row.exit_code == -1;
    s.host_run_limit = hangs ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(120000);
    // Far below the 100000 characters of the last row and far above what the other rows print.
    s.host_output_limit = 4096;
    auto [answer, exit_code] = live::wrapper::claude::resume_session_with_exit(s, "PULSE_TRIGGER (x)");
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(exit_code, row.exit_code);
    EXPECT_NE(log_text().find(row.logged), std::string::npos) << log_text();
  }
}

// Tier 1 resumes with claude, tier 2 resumes with ccs where that program exists, and tier 3 primes
// a fresh session and returns no answer. A ccs that answered stays the program in use; if it fails
// as well, the state goes back to claude before the fresh session.
TEST_F(SessionTest, RecoveryTiers) {
  const FakeReply fail = FakeReply::failure(1, "");
  struct Row {
    const char* name;
    bool ccs;
    std::vector<FakeReply> replies;
    bool answered;
    std::vector<std::string> programs;  // in call order
    std::string cli_after;
    bool fresh_session;
  };
  const std::vector<Row> rows = {
      {"tier 1 answers", false, {FakeReply::answer("[NOTIFY]n[/NOTIFY]")}, true, {"claude"}, "claude", false},
      {"tier 2 answers with ccs", true, {fail, FakeReply::answer("ok")}, true, {"claude", "ccs"}, "ccs", false},
      {"no ccs: a fresh session", false, {fail, FakeReply::answer("primed")}, false, {"claude", "claude"}, "claude", true},
      {"ccs fails too: a fresh session with claude", true, {fail, fail, FakeReply::answer("primed")}, false,
       {"claude", "ccs", "claude"}, "claude", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fake and environment per row start with no recorded calls and keep the ccs of one row from
    // being found in the next.
    test_support::FakeClaude fake;
    if (row.ccs) fake.add("ccs");
    test_support::ScopedEnv env;
    fake.activate(env);
    // Any run beyond the scripted ones fails with 9, and the count of calls below exposes it.
    fake.script(row.replies, FakeReply::failure(9, ""));
    auto s = state();
    s.session_uuid = kUuid;
    auto answer = live::wrapper::claude::handle_pulse_trigger_recovery(s, "PULSE_TRIGGER (x)");
    EXPECT_EQ(answer.has_value(), row.answered);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), row.programs.size());
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].program, row.programs[i]) << i;
    EXPECT_EQ(s.cli_binary, row.cli_after);
    EXPECT_EQ(s.session_uuid != kUuid, row.fresh_session);
    if (row.fresh_session) { EXPECT_EQ(calls.back().after("--session-id"), s.session_uuid); }
  }
  const std::string log = log_text();
  for (const char* line : {"[RECOVERY] tier 1", "[RECOVERY] tier 2", "[RECOVERY] tier 3"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The return value tells the loop to end, and it is true for a failed run too. The exit codes in
// the loop follow the order of the script; they only label the trace.
TEST_F(SessionTest, FinalSessionEndsTheLoopEvenWhenItFails) {
  fake_.script({FakeReply::answer("saved"), FakeReply::failure(4, "")});
  const std::string envelope = "<EVENT type=\"init_signoff\" timestamp=\"x\">FINAL COMMUNE: done</EVENT>";
  for (int exit_code : {0, 4}) {
    SCOPED_TRACE(exit_code);
    auto s = state();
    s.session_uuid = kUuid;
    EXPECT_TRUE(live::wrapper::claude::final_session(s, envelope));
    auto call = fake_.calls().back();
    EXPECT_EQ(call.after("--resume"), kUuid);
    // The envelope goes in alone, without the passive context that a normal resume appends.
    EXPECT_EQ(call.stdin_text, envelope);
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("[PSYCHE] final session failed exit=4"), std::string::npos) << log;
  EXPECT_EQ(log.find("final session failed exit=0"), std::string::npos) << log;
  EXPECT_NE(log.find("] wrapper exiting\n"), std::string::npos) << log;
}

}  // namespace
