// _echo-commune as the wrapper starts it: the built binary, a fake agent host on PATH, Self's
// transcript where the host keeps it, and the briefs read back from the perches' spools.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/fake_claude.hpp"

namespace e2e {
namespace {

// Serves as the session id in the perch's record, as the transcript's file name and as the
// command's argument, so it must keep the form of a session id.
const std::string kUuid = "0a1b2c3d-0000-4000-8000-00000000abcd";

// Sets up a live agent "alpha" with a project directory, a host configuration directory and a
// scripted host. Tests write the transcript, run the command through echo(), then read the host's
// calls, the spools and the excerpt files.
class EchoCommuneRunTest : public PerchHomeTest {
 protected:
  void SetUp() override {
    PerchHomeTest::SetUp();
    // The project path recorded here, the working directory in echo() and the path encoded in
    // transcript() are one directory; keep the three in step.
    InfoJson info = InfoJson::make("alpha", "live", 0, kUuid, PerchState::Live, std::nullopt,
                                   common::utf8::from_path(project_.path()));
    test_support::write_file(perch("alpha") / "info.json", info.to_json());
    test_support::write_file(perch("alpha") / "ready", "");
  }

  // Uses the program's own path encoding, so these tests check that the transcript is found, not
  // how the directory name is formed.
  fs::path transcript() const {
    return config_.path() / "projects" / common::yavery::encode_project_path(project_.path()) / (kUuid + ".jsonl");
  }
  void append_transcript(const std::string& lines) {
    // Rewrites the whole file with the new lines at its end; a missing file counts as empty, so
    // the first call creates it. Each line must bring its own newline.
    test_support::write_file(transcript(), test_support::read_file(transcript()).value_or("") + lines);
  }

  test_support::YavResult echo(const std::vector<std::string>& args) {
    test_support::YavRun how;
    how.home = home();
    how.cwd = project_.path();
    how.path_prepend = {fake_.bin_dir()};
    how.env = fake_.env();
    // Added after the fake's environment is assigned, since that assignment replaces the whole
    // list.
    how.env.emplace_back("CLAUDE_CONFIG_DIR", common::utf8::from_path(config_.path()));
    // A decoy: the first test checks that this variable does not reach the model's process.
    how.env.emplace_back("YAV_SESSION_ID", "a-session-the-child-must-not-see");
    return test_support::run_yav(args, how);
  }

  // Reading leaves the rows in place, so counts add up over the runs of a test. A read error gives
  // an empty list.
  std::vector<std::string> spooled(const std::string& id) {
    std::vector<std::string> bodies;
    if (auto rows = common::spool::peek_all(id, yavery()))
      for (const auto& r : *rows) bodies.push_back(r.body);
    return bodies;
  }

  // The excerpt files the runs left in the psyche directory.
  std::vector<fs::path> excerpts() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code form, a directory that does not exist gives an empty result instead of
    // an exception. The order of the files is unspecified.
    for (fs::directory_iterator it(home() / "psyches" / "tracked", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("echo-input-")) found.push_back(it->path());
    return found;
  }

  test_support::FakeClaude fake_;
  test_support::TempDir project_, config_;
};

// The transcript lines cover content as a plain string and as a list of blocks. Of the first four,
// only this one and kDone carry conversation text; the two tool lines between them must not reach
// the excerpt.
const std::string kPlan =
    "{\"type\":\"user\",\"timestamp\":\"2026-03-01T10:00:00Z\",\"message\":{\"content\":\"plan the thing\"}}\n";
const std::string kToolUse =
    "{\"type\":\"assistant\",\"timestamp\":\"2026-03-01T10:00:05Z\",\"message\":{\"content\":[{\"type\":\"tool_use\"}]}}\n";
const std::string kToolResult =
    "{\"type\":\"user\",\"timestamp\":\"2026-03-01T10:00:06Z\",\"message\":{\"content\":[{\"type\":\"tool_result\"}]}}\n";
const std::string kDone =
    "{\"type\":\"assistant\",\"timestamp\":\"2026-03-01T10:00:09Z\",\"message\":{\"content\":[{\"type\":\"text\","
    "\"text\":\"done\"}]}}\n";
const std::string kLater =
    "{\"type\":\"user\",\"timestamp\":\"2026-03-01T11:00:00Z\",\"message\":{\"content\":\"and then?\"}}\n";

TEST_F(EchoCommuneRunTest, BriefReachesPsycheAndSelfAndTheCursorMovesOnlyAfterDelivery) {
  append_transcript(kPlan + kToolUse + kToolResult + kDone);
  // Replies are used up one per model call. The run that finds nothing new calls no model, so the
  // failure goes to the third run and the last answer to the fourth.
  fake_.script({test_support::FakeReply::answer("Here:\n[COMMUNE]\nAlpha planned the thing.\n[/COMMUNE]\n"),
                test_support::FakeReply::failure(1, "model unavailable"),
                test_support::FakeReply::answer("[COMMUNE]Alpha asked what next.[/COMMUNE]")});

  auto r = echo({"_echo-commune", "--forward-to-self", kUuid, "alpha", "alpha-psyche"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = fake_.calls();
  // Guards the index below.
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_TRUE(fs::equivalent(call.cwd, home() / "psyches" / "tracked")) << call.cwd;
  EXPECT_EQ(call.env.at("YAV_ECHO_COMMUNE"), "1");
  EXPECT_EQ(call.env.at("YAV_SKIP_RESUME"), "1");
  // The entry must exist with no value: at() throws for a missing key, and nullopt stands for a
  // variable that was not set.
  EXPECT_EQ(call.env.at("YAV_SESSION_ID"), std::nullopt);
  EXPECT_TRUE(call.has("--no-session-persistence"));
  EXPECT_EQ(call.after("--model"), "haiku");
  // The child reads an excerpt of the conversation alone, named in its prompt.
  auto files = excerpts();
  ASSERT_EQ(files.size(), 1u);
  // Four lines went in and the first and last come out, byte for byte.
  EXPECT_EQ(test_support::read_file(files[0]), kPlan + kDone);
  EXPECT_NE(call.stdin_text.find(common::utf8::from_path(files[0])), std::string::npos);

  auto psyche = spooled("alpha-psyche");
  ASSERT_EQ(psyche.size(), 1u);
  // Start and end are checked apart because the timestamp between them varies. The "Here:" before
  // the [COMMUNE] tag must be gone from the body.
  EXPECT_TRUE(psyche[0].starts_with("<EVENT type=\"echo_commune\" from=\"alpha-psyche\" timestamp=\"")) << psyche[0];
  EXPECT_TRUE(psyche[0].ends_with(" note=\"Echo commune brief \xE2\x80\x94 auto-fired\">Alpha planned the thing.</EVENT>"))
      << psyche[0];
  // With --forward-to-self, Self gets the identical event, timestamp included.
  EXPECT_EQ(spooled("alpha"), psyche);

  // Nothing new since: no model run at all.
  r = echo({"_echo-commune", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Still one call: the first run moved the cursor past everything in the transcript.
  EXPECT_EQ(fake_.calls().size(), 1u);

  // A failed model run delivers nothing and keeps the new stretch for the next run.
  append_transcript(kLater);
  r = echo({"_echo-commune", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 1);
  // The line the wrapper's log quotes names the host's own reason.
  EXPECT_NE(r.err.find("[echo-commune] error: model run exit=1: model unavailable\n"), std::string::npos) << r.err;
  EXPECT_EQ(spooled("alpha-psyche").size(), 1u);
  // The count stays at one, so the failed run left no excerpt behind.
  EXPECT_EQ(excerpts().size(), 1u);
  r = echo({"_echo-commune", "--force", kUuid, "alpha", "alpha-psyche"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One call from the first run, one from the failed run and this one.
  ASSERT_EQ(fake_.calls().size(), 3u);
  psyche = spooled("alpha-psyche");
  ASSERT_EQ(psyche.size(), 2u);
  EXPECT_TRUE(psyche[1].ends_with(">Alpha asked what next.</EVENT>")) << psyche[1];
  EXPECT_EQ(spooled("alpha").size(), 1u);  // not forwarded this time
  bool later_excerpt = false;
  // Searches all excerpts because their order is not known. Equality with kLater alone shows that
  // the stretch survived the failure and that the lines already delivered are not repeated.
  for (const auto& f : excerpts()) later_excerpt |= test_support::read_file(f) == kLater;
  EXPECT_TRUE(later_excerpt);
}

TEST_F(EchoCommuneRunTest, BadArgumentsAreRefusedBeforeAnythingRuns) {
  // With a transcript present, a refusal cannot be mistaken for the missing transcript case, which
  // ends with 0.
  append_transcript(kPlan);
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  // Each row breaks one rule: the form of the session id, the form of the Self id, and the pairing
  // of Self with its own Psyche.
  const std::vector<Row> rows = {
      {"not a session id", {"_echo-commune", "../../x", "alpha", "alpha-psyche"}},
      {"invalid Self id", {"_echo-commune", kUuid, "al/pha", "al/pha-psyche"}},
      {"another agent's Psyche", {"_echo-commune", kUuid, "alpha", "beta-psyche"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = echo(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: _echo-commune: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(spooled("alpha-psyche").empty());
  // The refused target must not have received anything either.
  EXPECT_TRUE(spooled("beta-psyche").empty());
}

// The perch is ready but no transcript was written, so a session without one yet ends quietly with
// 0, with no model call and no excerpt.
TEST_F(EchoCommuneRunTest, MissingTranscriptIsNoFailureAndRunsNothing) {
  auto r = echo({"_echo-commune", kUuid, "alpha", "alpha-psyche"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(excerpts().empty());
}

}  // namespace
}  // namespace e2e
