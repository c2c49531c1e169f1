/*
 * Covers signing an agent off, from the init_signoff envelope text and the has-psyche words to
 * signoff_result working on perches on disk. signoff_result spools the envelope to a ready psyche
 * perch and then records an epoch in the cursor file; with or without that message it removes
 * Self's ready marker. A final commune is also kept in a drop file under the project. The fixture
 * supplies both a home and a current directory because the perches live under one and the drop
 * file under the other.
 */
#include "live/signoff.hpp"

#include <gtest/gtest.h>

#include "common/spool.hpp"
#include "live/lifecycle_fixture.hpp"
#include "live/start.hpp"
#include "platform/process.hpp"
#include "support/run_yav.hpp"
#include "yav/poll_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::types::PidValue;
using live::signoff::compose_init_signoff_payload;
using live::signoff::signoff_result;
using test_support::read_file;

TEST(SignoffEnvelope, ExactText) {
  // The three optional fields are branch, head_sha and head_subject; when absent, their attributes
  // are left out of the envelope and not written empty.
  const common::git::Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const common::git::Stamp full{"m", "p", "main", "abc1234", "hello"};
  const char* ts = "2026-05-13T22:00:00-07:00";
  struct Case {
    const char* name;
    common::git::Stamp stamp;
    std::optional<std::string> final_commune;
    const char* envelope;
  };
  // An absent final commune and an empty one differ: nullopt omits the section, while "" keeps its
  // heading with nothing after it.
  const Case cases[] = {
      {"no final commune", plain, std::nullopt,
       R"(<EVENT type="init_signoff" timestamp="2026-05-13T22:00:00-07:00" machine="m" project="p">Signoff initiated by Self</EVENT>)"},
      {"final commune", plain, "shutting down for the night",
       R"(<EVENT type="init_signoff" timestamp="2026-05-13T22:00:00-07:00" machine="m" project="p">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>shutting down for the night</EVENT>)"},
      {"carried verbatim but for its line breaks", plain, "a<b&\nc",
       "<EVENT type=\"init_signoff\" timestamp=\"2026-05-13T22:00:00-07:00\" machine=\"m\" project=\"p\">Signoff "
       "initiated by Self<br><br>FINAL COMMUNE:<br>a<b&<br>c</EVENT>"},
      {"empty final commune keeps its section", plain, "",
       R"(<EVENT type="init_signoff" timestamp="2026-05-13T22:00:00-07:00" machine="m" project="p">Signoff initiated by Self<br><br>FINAL COMMUNE:<br></EVENT>)"},
      {"full stamp", full, std::nullopt,
       R"(<EVENT type="init_signoff" timestamp="2026-05-13T22:00:00-07:00" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">Signoff initiated by Self</EVENT>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_init_signoff_payload(ts, c.stamp, c.final_commune), c.envelope);
  }
}

// A final commune with line breaks still reaches the wrapper as an init_signoff: the poll passes
// on only one-line envelopes as they are.
TEST(SignoffEnvelope, LineBreaksOfTheFinalCommuneKeepItOneTypedLine) {
  const common::git::Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // "\r\n" has to become one <br>. Replacing each character separately would give two and break
  // the expected ending.
  for (const char* text : {"one\ntwo", "one\r\ntwo", "one\rtwo"}) {
    // PrintToString escapes the line breaks, so the three inputs can be told apart in a failure
    // message.
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string envelope = compose_init_signoff_payload("t", plain, std::string(text));
    EXPECT_TRUE(envelope.ends_with(">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>one<br>two</EVENT>")) << envelope;
    EXPECT_EQ(yav::poll_support::emit_event_line(envelope), envelope);
  }
}

TEST(SignoffHasPsyche, Words) {
  struct Case {
    std::optional<std::string> text;
    std::optional<bool> flag;
  };
  // Absent text means true, but an empty or unknown word gives nullopt, so a caller can tell a bad
  // value from a missing one. Case is ignored, as "YES" and "No" show.
  const Case cases[] = {{std::nullopt, true}, {"true", true}, {"YES", true}, {"1", true},   {"on", true},
                        {"false", false},     {"No", false},  {"0", false}, {"off", false}, {"maybe", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(live::signoff::parse_has_psyche(c.text), c.flag);
  }
}

class SignoffTest : public live_test::ProjectHomeTest {
 protected:
  // A spool that cannot be read comes back as an empty list, the same as one with no messages.
  std::vector<common::spool::SpooledMessage> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, home() / "yavery");
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
  fs::path cursor() const { return perch("scout") / ".last-commune-epoch"; }
  // Lies in the project directory, not under the home, so clearing the perches does not remove it.
  fs::path drop() const { return project() / ".claude" / "scout-signoff.md"; }
  // Records the test's own pid as Self's process. signoff_result must not stop that process, or
  // the test run would end with it.
  void add_self() { add_perch("scout", true, PidValue::Number(platform::process::current_pid()), common::types::PerchState::Live); }
};

TEST_F(SignoffTest, ReadyPsycheGetsTheEnvelopeAndSelfIsSoftStopped) {
  add_self();
  // The ready marker on this perch is what allows the envelope to be sent.
  add_perch("scout-psyche", true, PidValue::Text("BUSY"), common::types::PerchState::Psyche);
  auto outcome = signoff_result("scout", true, std::string("last words"));
  EXPECT_TRUE(outcome.signed_off);
  EXPECT_TRUE(outcome.sent);
  auto rows = spooled("scout-psyche");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
  EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << rows[0].body;
  EXPECT_TRUE(rows[0].body.ends_with("FINAL COMMUNE:<br>last words</EVENT>")) << rows[0].body;
  // A missing cursor file is read as "0", so it fails the comparison instead of dereferencing an
  // empty optional.
  EXPECT_GT(std::stoll(read_file(cursor()).value_or("0")), 0);
  // Our own pid in Self's record: we are still here, and the perch is down but keeps its record.
  EXPECT_FALSE(fs::exists(perch("scout") / "ready"));
  EXPECT_TRUE(fs::exists(perch("scout") / "info.json"));
  // No wrapper runs: the final commune is kept for the next download as well.
  EXPECT_EQ(read_file(drop()), "last words");
}

TEST_F(SignoffTest, NothingIsSentWithoutTheReadyMarkerOrAPsyche) {
  struct Case {
    const char* name;
    bool has_psyche;
    bool psyche_ready;
  };
  // Each row lacks just one condition: the first has the flag but no ready marker, the second a
  // ready perch but no flag. Sending needs both.
  const Case cases[] = {{"psyche record without ready", true, false}, {"no psyche", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same home, so the perches, markers and spool of the earlier row are
    // cleared before the next is set up.
    fs::remove_all(home() / "yavery");
    add_self();
    add_perch("scout-psyche", c.psyche_ready, PidValue::Text("BUSY"), common::types::PerchState::Psyche);
    auto outcome = signoff_result("scout", c.has_psyche, std::nullopt);
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(outcome.has_psyche, c.has_psyche);
    EXPECT_TRUE(spooled("scout-psyche").empty());
    EXPECT_FALSE(fs::exists(cursor()));
    // Self is taken down even though nothing was sent.
    EXPECT_FALSE(fs::exists(perch("scout") / "ready"));
    // With no final commune there is nothing to keep, so no drop file appears.
    EXPECT_FALSE(fs::exists(drop()));
  }
}

TEST_F(SignoffTest, FinalCommuneWithoutAWrapperIsAddedToAPendingDrop) {
  add_self();
  test_support::write_file(drop(), "earlier words");
  // The flag says there is a psyche, but no psyche perch was added, so the words can go only to
  // the drop file.
  auto outcome = signoff_result("scout", true, std::string("later words"));
  EXPECT_FALSE(outcome.sent);
  ASSERT_TRUE(outcome.drop_file);
  // The new text is appended after a blank line; overwriting would lose words that are still
  // pending.
  EXPECT_EQ(read_file(drop()), "earlier words\n\nlater words");
}

TEST_F(SignoffTest, RecordedProcessOfAnotherProgramIsLeftRunning) {
  // A pid that is not one of ours (the recorded one may have been reused) must survive.
  auto sleeper = platform::process::start_captured(test_support::sibling_executable("child_probe"), {"sleep", "30000"});
  ASSERT_TRUE(sleeper) << sleeper.error();
  // Self's record now points at a running process that belongs to a different program.
  add_perch("scout", true, PidValue::Number(sleeper->pid()), common::types::PerchState::Live);
  (void)signoff_result("scout", false, std::nullopt);
  // Has to be checked before the terminate below, which ends the child on purpose.
  EXPECT_TRUE(platform::process::is_alive(sleeper->pid()));
  // Leaving the process alone does not stop the perch itself from being taken down.
  EXPECT_FALSE(fs::exists(perch("scout") / "ready"));
  // Ends the child and then waits for it, so it does not sleep on after the test.
  sleeper->terminate();
  (void)sleeper->wait();
}

}  // namespace
