/*
 * Tests how a commune is wrapped in its envelope and handed to an agent's Psyche. The envelope
 * tests fix the exact text, and the others call commune_result() on perches in a temporary home.
 * They check the result, the rows in the spool, and two records kept beside them: the epoch cursor
 * in the sender's perch and the id history in the project. A delivered commune writes both records
 * whether it went live or was spooled, and each failing case checks that the history stays
 * unwritten.
 */
#include "live/commune.hpp"

#include <gtest/gtest.h>

#include "common/agent_ids.hpp"
#include "common/spool.hpp"
#include "live/lifecycle_fixture.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "yav/poll_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::types::PidValue;
using live::commune::commune_envelope;
using live::commune::commune_result;
using test_support::read_file;

// Stands for a process that is gone, so a perch that records it must not count as live.
constexpr std::uint32_t kDeadPid = 4000000000u;

// A missing branch, commit or subject drops its attribute entirely instead of leaving an empty
// one. Entities already in the body are not recognised, so "&lt;" comes out as "&amp;lt;" and the
// reader gets back what was written.
TEST(CommuneEnvelope, ExactText) {
  const common::git::Stamp full{"m", "p", "main", "abc1234", "hello"};
  const common::git::Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    common::git::Stamp stamp;
    const char* body;
    const char* envelope;
  };
  const Case cases[] = {
      {"in a repository", full, "body",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc1234" head_subject="hello">body</EVENT>)"},
      {"outside one", plain, "body", R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">body</EVENT>)"},
      {"body escaped, newline to br", plain, "a<b&c\nd",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">a&lt;b&amp;c<br>d</EVENT>)"},
      {"entities escaped again", plain, "&lt;\"",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">&amp;lt;&quot;</EVENT>)"},
      {"stamp values escaped", common::git::Stamp{"m", "p", "a\"b", std::nullopt, std::nullopt}, "x",
       R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="a&quot;b">x</EVENT>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commune_envelope("ts", c.stamp, c.body), c.envelope);
  }
}

// Every line break becomes "<br>", so the poll passes the envelope on as it is, a commune still.
TEST(CommuneEnvelope, LineBreaksKeepItOneTypedLine) {
  const common::git::Stamp plain{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // CR LF counts as one break: the three bodies give the same single <br>.
  for (const char* body : {"a\nb", "a\r\nb", "a\rb"}) {
    // PrintToString shows the line breaks as escapes, so the trace tells which body failed.
    SCOPED_TRACE(testing::PrintToString(body));
    const std::string envelope = commune_envelope("ts", plain, body);
    EXPECT_EQ(envelope, R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">a<br>b</EVENT>)");
    EXPECT_EQ(yav::poll_support::emit_event_line(envelope), envelope);
  }
}

class CommuneTest : public live_test::ProjectHomeTest {
 protected:
  // A failed read is reported and then gives an empty list, so the caller can go on. gtest
  // evaluates the streamed error only when the check fails, which matters because a successful
  // result has no error to read.
  std::vector<common::spool::SpooledMessage> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, home() / "yavery");
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
  fs::path cursor() const { return perch("scout") / ".last-commune-epoch"; }
  fs::path history() const { return project() / ".claude" / "LIVE_AGENT_IDS.json"; }
};

// The Psyche is ready, so the refusal can come only from the body, which is blank once its
// whitespace is ignored.
TEST_F(CommuneTest, BlankBodyWritesNothing) {
  add_perch("scout-psyche", true, PidValue::Text("BUSY"));
  auto r = commune_result("scout", " \n\t\n ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "empty commune body");
  EXPECT_TRUE(spooled("scout-psyche").empty());
  EXPECT_FALSE(fs::exists(history()));
}

// Going live takes a ready perch and either a text pid or a living process whose poll holds the
// lock. In the other cases the message is spooled, which is still a success; only delivered_live
// tells the two apart.
TEST_F(CommuneTest, OutcomesByThePsychesState) {
  struct Case {
    const char* name;
    bool info, ready;
    PidValue pid;
    bool live;
    // The Psyche perch's poll lock is held, as by its running poll.
    bool polled = false;
  };
  const Case cases[] = {
      {"ready with a text pid: live", true, true, PidValue::Text("BUSY"), true},
      {"ready with our living pid, its poll running: live", true, true,
       PidValue::Number(platform::process::current_pid()), true, true},
      {"ready with our living pid, no poll running: spooled", true, true,
       PidValue::Number(platform::process::current_pid()), false},
      {"ready without a record: live", false, true, PidValue::Text("BUSY"), true},
      {"ready with a dead pid: spooled", true, true, PidValue::Number(kDeadPid), false},
      {"record without ready: spooled", true, false, PidValue::Text("BUSY"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home. Without this, rows spooled by an earlier case would break the
    // check for exactly one row.
    fs::remove_all(home() / "yavery");
    fs::remove_all(project() / ".claude");
    fs::create_directories(perch("scout"));
    if (c.info) add_perch("scout-psyche", c.ready, c.pid);
    else test_support::write_file(perch("scout-psyche") / "ready", "");
    // Declared outside the if so that the lock is still held during commune_result() below.
    std::optional<platform::file_lock::Lock> lock;
    if (c.polled) {
      auto held = platform::file_lock::acquire_exclusive(perch("scout-psyche") / ".poll-lock");
      ASSERT_TRUE(held) << held.error();
      lock.emplace(std::move(*held));
    }
    // The blank lines around the text are trimmed before wrapping; otherwise they would appear as
    // <br> inside the envelope.
    auto r = commune_result("scout", "\n\nfold this in\n\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->target, "scout-psyche");
    EXPECT_EQ(r->delivered_live, c.live);
    // Nothing listens here, so a live hand-over lands in the spool too: exactly one row either way.
    auto rows = spooled("scout-psyche");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
    EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"commune\" timestamp=\"")) << rows[0].body;
    EXPECT_TRUE(rows[0].body.ends_with(">fold this in</EVENT>")) << rows[0].body;
    // A missing cursor file reads as "0" and fails the comparison, where an empty string would
    // make stoll throw.
    EXPECT_GT(std::stoll(read_file(cursor()).value_or("0")), 0);
    auto ids = common::agent_ids::read_from(history());
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "scout");
    // The sender is added to the history's list, but a commune does not make it the last one used.
    EXPECT_EQ(ids.last_used, "");
  }
}

// The sender has a perch and the Psyche has none. The message is refused, not spooled for later,
// and the error names the missing perch.
TEST_F(CommuneTest, NoPsychePerch) {
  fs::create_directories(perch("scout"));
  auto r = commune_result("scout", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NO_PERCH:scout-psyche has no perch (start a live session first)");
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(history()));
}

TEST_F(CommuneTest, FailedSpoolWriteIsAFailure) {
  // Not ready, so the spool is the only way to deliver and its failure cannot be hidden by a live
  // hand-over.
  add_perch("scout-psyche", false, PidValue::Text("BUSY"));
  fs::create_directories(perch("scout-psyche") / "spool.db");  // no database can open here
  fs::create_directories(perch("scout"));
  auto r = commune_result("scout", "hello");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Neither record may be written, since they would tell of a commune that was never delivered.
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(history()));
}

}  // namespace
