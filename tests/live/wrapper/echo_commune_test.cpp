/*
 * Follows an echo commune from a session transcript to the envelopes sent out. Lines newer than a
 * cursor are filtered into a size-capped excerpt, a guarded claude child is set up to read it, and
 * the COMMUNE blocks of its result are wrapped as events for the psyche and, if asked, for Self.
 * Around that path the tests cover how a failed excerpt affects the cursor, how an error line is
 * shortened for display, which ids are accepted and where the transcript is looked up. The child
 * itself is not started; only its command is compared.
 */
#include "live/wrapper/echo_commune.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/os_probe.hpp"
#include "support/temp_home.hpp"
#include "yav/poll_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace live::wrapper::echo_commune;

constexpr std::int64_t kCursor = 1713600000;  // 2024-04-20T08:00:00Z

// The content goes in as raw JSON, so a plain text needs its own quotes: "\"hi\"" and not "hi".
// The default time lies ten seconds after kCursor, which leaves the content to decide whether the
// line is kept.
std::string user_line(const std::string& content_json, const std::string& ts = "2024-04-20T08:00:10Z") {
  return "{\"type\":\"user\",\"timestamp\":\"" + ts + "\",\"message\":{\"role\":\"user\",\"content\":" + content_json +
         "}}";
}
// Builds a content list with a single item, so the item type alone decides.
std::string assistant_line(const std::string& item_type, const std::string& ts = "2024-04-20T08:00:10Z") {
  return "{\"type\":\"assistant\",\"timestamp\":\"" + ts + "\",\"message\":{\"content\":[{\"type\":\"" + item_type +
         "\",\"text\":\"x\"}]}}";
}

// A line needs a readable timestamp strictly later than the cursor; the one at 08:00:00 was
// covered before and is dropped. Times are compared as instants: 10:00:01+02:00 is 08:00:01Z, one
// second after. An empty user list is kept, while a list holding just a tool result is not.
TEST(EchoCommuneFilter, KeepsConversationAfterTheCursorOnly) {
  struct Row {
    const char* name;
    std::string line;
    bool keep;
  };
  const std::vector<Row> rows = {
      {"user text", user_line("\"hello world\""), true},
      {"user object", user_line("{\"k\":1}"), true},
      {"user array of text", user_line("[{\"type\":\"text\",\"text\":\"hi\"}]"), true},
      {"user empty array", user_line("[]"), true},
      {"user tool result", user_line("[{\"type\":\"tool_result\",\"content\":\"out\"}]"), false},
      {"user null content", user_line("null"), false},
      {"user number content", user_line("3"), false},
      {"assistant text", assistant_line("text"), true},
      {"assistant thinking", assistant_line("thinking"), true},
      {"assistant tool use only", assistant_line("tool_use"), false},
      {"system", "{\"type\":\"system\",\"timestamp\":\"2024-04-20T08:00:10Z\",\"message\":{\"content\":\"x\"}}", false},
      {"not json", "not json", false},
      {"empty", "", false},
      {"no timestamp", "{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}", false},
      {"timestamp not a date", user_line("\"hi\"", "yesterday"), false},
      {"at the cursor", user_line("\"hi\"", "2024-04-20T08:00:00Z"), false},
      {"one second after", user_line("\"hi\"", "2024-04-20T08:00:01Z"), true},
      {"offset form", user_line("\"hi\"", "2024-04-20T10:00:01+02:00"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keep_line(row.line, kCursor), row.keep);
  }
}

TEST(EchoCommuneExcerpt, KeepsTheNewestLinesThatFitTheCap) {
  test_support::TempDir dir;
  const fs::path transcript = dir.path() / "t.jsonl";
  const std::string first = user_line("\"first\"", "2024-04-20T08:00:10Z");
  const std::string middle = assistant_line("text", "2024-04-20T08:00:20Z");
  // The newest time of all, on a line the filter drops, and placed before the last line of the
  // file.
  const std::string tool = assistant_line("tool_use", "2024-04-20T08:00:40Z");
  const std::string last = user_line("\"last\"", "2024-04-20T08:00:30Z");
  // The blank after \xfe is needed: without it the b of "broken" would be read as another hex
  // digit of the escape.
  test_support::write_file(transcript, first + "\n" + middle + "\n" + tool + "\n\xff\xfe broken\n" + last + "\n");

  auto all = extract_excerpt(transcript, dir.path() / "all.jsonl", kCursor, 65536);
  ASSERT_TRUE(all) << all.error().message();
  // The bytes include one newline for each of the three kept lines. The 1 is the broken line. The
  // newest time is that of the dropped tool line, so the cursor also moves past lines that were
  // read but not kept.
  EXPECT_EQ(*all, (ExcerptCounts{first.size() + middle.size() + last.size() + 3, 3, 1, kCursor + 40}));
  EXPECT_EQ(test_support::read_file(dir.path() / "all.jsonl"), first + "\n" + middle + "\n" + last + "\n");

  // With their newlines the last line takes 94 bytes and the middle one 107, together 201. Under a
  // cap of 150 only the last fits, and lines are kept whole, never cut.
  auto capped = extract_excerpt(transcript, dir.path() / "capped.jsonl", kCursor, 150);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->lines_written, 1u);
  EXPECT_EQ(test_support::read_file(dir.path() / "capped.jsonl"), last + "\n");

  // Nothing after the cursor: an empty excerpt, and no newer time to move the cursor to.
  auto none = extract_excerpt(transcript, dir.path() / "none.jsonl", kCursor + 100, 65536);
  ASSERT_TRUE(none);
  // The broken line has no time to compare, so it is counted even with the cursor beyond
  // everything else.
  EXPECT_EQ(*none, (ExcerptCounts{0, 0, 1, std::nullopt}));

  auto missing = extract_excerpt(dir.path() / "nope.jsonl", dir.path() / "m.jsonl", kCursor, 65536);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A missing transcript must not leave an empty excerpt behind that could pass for a quiet
  // session.
  EXPECT_FALSE(fs::exists(dir.path() / "m.jsonl"));
  EXPECT_EQ(ExcerptSource::from(missing).kind, ExcerptSource::Kind::Missing);

  // A FIFO at the transcript's name is refused, not waited on for a writer.
  if (test_support::make_fifo(dir.path() / "fifo.jsonl")) {
    auto fifo = extract_excerpt(dir.path() / "fifo.jsonl", dir.path() / "f.jsonl", kCursor, 65536);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(ExcerptSource::from(fifo).kind, ExcerptSource::Kind::IoErr);
  }
}

// The counts are bytes, lines, broken lines and newest time; the tag carries the first three and
// shows zeros after a failure. The cursor stays put for a missing transcript, so the same span is
// read once the file turns up, but it does advance after other read errors.
TEST(EchoCommuneExcerpt, OutcomeTagsAndCursorRule) {
  ExcerptSource ok = ExcerptSource::from(ExcerptCounts{10, 2, 1, 5});
  ExcerptSource missing = ExcerptSource::from(std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  ExcerptSource io = ExcerptSource::from(std::unexpected(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(excerpt_source_tag(ok), (SourceTag{10, 2, 1, "ok"}));
  EXPECT_EQ(excerpt_source_tag(missing), (SourceTag{0, 0, 0, "missing"}));
  EXPECT_EQ(excerpt_source_tag(io), (SourceTag{0, 0, 0, "io_err"}));
  EXPECT_FALSE(io.error.empty());
  EXPECT_TRUE(should_advance_cursor(ok));
  EXPECT_FALSE(should_advance_cursor(missing));
  EXPECT_TRUE(should_advance_cursor(io));
}

// The child is marked as an echo commune and loses the session id it would inherit, so it does not
// run under the identity of its parent. A time limit must be present; its length is left open
// here.
TEST(EchoCommuneChild, RunsGuardedWithoutASessionOfItsOwn) {
  auto cmd = build_haiku_cmd("/k/psyches/tracked", "/k/psyches/tracked", "/h/.claude/projects/-p");
  EXPECT_EQ(cmd.program, fs::path("claude"));
  EXPECT_EQ(cmd.options.cwd, fs::path("/k/psyches/tracked"));
  EXPECT_EQ(cmd.options.env, (platform::process::EnvList{{"YAV_ECHO_COMMUNE", "1"}, {"YAV_SKIP_RESUME", "1"}}));
  EXPECT_EQ(cmd.options.env_remove, std::vector<std::string>{"YAV_SESSION_ID"});
  EXPECT_TRUE(cmd.options.time_limit.has_value());
  // Compared as a whole, order included. The tool list is one argument in spite of its blanks: it
  // sits at index 10 and is 64 characters long, and splitting it would change what the host
  // allows.
  const std::vector<std::string> args = {"-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                                         "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                                         "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                                         "--add-dir", "/k/psyches/tracked", "--add-dir", "/h/.claude/projects/-p"};
  EXPECT_EQ(cmd.args, args);
  EXPECT_EQ(cmd.args[10].size(), 64u);
}

TEST(EchoCommuneEnvelope, FixedAttributeOrderAndEscaping) {
  common::git::Stamp full{"m", "p", "main", "abc", "s"};
  EXPECT_EQ(compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", full, "Brief", "hello"),
            "<EVENT type=\"echo_commune\" from=\"foo-psyche\" timestamp=\"2026-05-14T12:00:00+00:00\" machine=\"m\" "
            "project=\"p\" branch=\"main\" head_sha=\"abc\" head_subject=\"s\" note=\"Brief\">hello</EVENT>");
  // Without branch and commit the attributes are left out altogether and not written as empty.
  common::git::Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // Escaping has to come before the line break is replaced; the other way round the inserted <br>
  // would itself turn into &lt;br&gt;.
  EXPECT_EQ(compose_echo_commune("f", "t", bare, "a\"b", "x & <y> \"z\"\n</EVENT>"),
            "<EVENT type=\"echo_commune\" from=\"f\" timestamp=\"t\" machine=\"m\" project=\"p\" note=\"a&quot;b\">"
            "x &amp; &lt;y&gt; &quot;z&quot;<br>&lt;/EVENT&gt;</EVENT>");
  // Counted in bytes: the text has 31 characters, and its dash takes three bytes in UTF-8.
  EXPECT_EQ(std::string(BRIEF_NOTE).size(), 33u);
}

// Forwarded to Self, the envelope goes through Self's poll: only one line without a CR passes as
// it is, an echo commune still.
TEST(EchoCommuneEnvelope, LineBreaksKeepItOneTypedLine) {
  common::git::Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  // A carriage return and newline together make one <br>, not two.
  for (const char* body : {"a\nb", "a\r\nb", "a\rb"}) {
    SCOPED_TRACE(testing::PrintToString(body));
    const std::string envelope = compose_echo_commune("f", "t", bare, "n", body);
    EXPECT_EQ(envelope, R"(<EVENT type="echo_commune" from="f" timestamp="t" machine="m" project="p" note="n">a<br>b</EVENT>)");
    // The reply line in front is taken off and the envelope must come back unchanged.
    EXPECT_EQ(yav::poll_support::emit_event_line("__REPLY_TO__:f\n" + envelope), envelope);
  }
}

// For each text the psyche is served before Self, so two usable texts give two deliveries, or four
// with forwarding on. The empty text in the middle takes no place in that count.
TEST(EchoCommuneDispatch, PsycheFirstThenSelfAndNothingForEmptyTexts) {
  // The first callback has no sender to record, so an empty from marks a delivery to the psyche.
  struct Delivery {
    std::string target, from, envelope;
    bool operator==(const Delivery&) const = default;
  };
  common::git::Stamp stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  for (bool forward : {false, true}) {
    SCOPED_TRACE(forward);
    std::vector<Delivery> seen;
    dispatch_commune_markers(
        "agent", "agent-psyche", {"hello", "", "again"}, "t", stamp, forward,
        [&](std::string_view target, std::string_view env) { seen.push_back({std::string(target), "", std::string(env)}); },
        [&](std::string_view target, std::string_view from, std::string_view env) {
          seen.push_back({std::string(target), std::string(from), std::string(env)});
        });
    ASSERT_EQ(seen.size(), forward ? 4u : 2u);
    const Delivery& first = seen[0];
    EXPECT_EQ(first.target, "agent-psyche");
    EXPECT_TRUE(first.envelope.starts_with("<EVENT type=\"echo_commune\" from=\"agent-psyche\"")) << first.envelope;
    EXPECT_NE(first.envelope.find("note=\"Echo commune brief \xE2\x80\x94 auto-fired\""), std::string::npos);
    EXPECT_TRUE(first.envelope.ends_with(">hello</EVENT>"));
    if (forward) {
      // Self receives the very envelope the psyche got, with the psyche as sender, and not one
      // composed anew.
      EXPECT_EQ(seen[1], (Delivery{"agent", "agent-psyche", first.envelope}));
      EXPECT_TRUE(seen[3].envelope.ends_with(">again</EVENT>"));
    } else {
      EXPECT_TRUE(seen[1].envelope.ends_with(">again</EVENT>"));
    }
  }
  // With forwarding on and just an empty text, neither callback may run.
  int calls = 0;
  dispatch_commune_markers(
      "agent", "agent-psyche", {""}, "t", stamp, true, [&](std::string_view, std::string_view) { ++calls; },
      [&](std::string_view, std::string_view, std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// Each closed block gives one trimmed entry. An empty block still gives an entry, an empty text,
// which dispatch_commune_markers then passes over. An unclosed block gives none.
TEST(EchoCommuneResult, BriefsComeFromCommuneBlocksOfTheResultText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(extract_commune_blocks("intro [COMMUNE]\n one \n[/COMMUNE] mid [COMMUNE]two[/COMMUNE]"), (V{"one", "two"}));
  EXPECT_EQ(extract_commune_blocks("[COMMUNE][/COMMUNE]"), V{""});
  EXPECT_EQ(extract_commune_blocks("[COMMUNE]unclosed"), V{});
  EXPECT_EQ(extract_commune_blocks("no markers at all"), V{});

  EXPECT_EQ(read_result_text("{\"type\":\"result\",\"is_error\":false,\"result\":\"[COMMUNE]a[/COMMUNE]\"}\n"),
            "[COMMUNE]a[/COMMUNE]");
  // Empty output, broken JSON, a list in place of an object, a reported error and a result that is
  // no string all end the same way, without a text.
  for (const char* bad : {"", "not json", "[1]", "{\"is_error\":true,\"result\":\"x\"}", "{\"result\":3}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_result_text(bad).has_value());
  }
}

// The first line with visible text wins, even if a later one is the real error. Tab and escape
// characters each become a blank, and the stray byte becomes the three-byte replacement character,
// so the result is valid UTF-8 on one line.
TEST(EchoCommuneReason, TheFirstLineCleanedAndCut) {
  struct Row {
    const char* name;
    std::string err, nonblank;
  } rows[] = {
      {"progress, then the failure",
       "[echo-commune] forced run\n[echo-commune] error: model run exit=1: offline\n[echo-commune] error: later\n",
       "[echo-commune] forced run"},
      {"a refusal at entry", "error: _echo-commune: invalid agent_id\n", "error: _echo-commune: invalid agent_id"},
      {"progress only", "[echo-commune] excerpt: missing\n", "[echo-commune] excerpt: missing"},
      {"blank lines first", "\n  \r\nAPI Error: 500\r\n", "API Error: 500"},
      {"control characters and a stray byte", "error: a\tb\x1b[31m\xff\n", "error: a b [31m\xEF\xBF\xBD"},
      {"nothing", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_nonblank_line(row.err), row.nonblank);
  }
  // Cut at the cap, never inside a character.
  std::string long_line = "error: " + std::string(10, 'x') + "\xE2\x80\x94tail";
  // "error: " and ten x make 17 bytes, and the dash fills the next three. A cut at 18 would fall
  // inside it, so the text ends at 17.
  EXPECT_EQ(first_nonblank_line(long_line, 18), "error: xxxxxxxxxx");
  EXPECT_EQ(first_nonblank_line(std::string("error: ") + std::string(500, 'y')).size(), REASON_CAP_BYTES);
}

// The uuid must have the right shape in either case, the agent id may hold no slash, and the
// psyche id must be that agent id followed by "-psyche". Each refused row breaks one of these and
// keeps the other fields valid.
TEST(EchoCommuneArgs, IdsAreCheckedAtEntry) {
  const std::string uuid = "0A1B2C3D-0000-4000-8000-00000000abcd";
  struct Row {
    const char* name;
    Request request;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"valid", {false, false, uuid, "self", "self-psyche"}, true},
      {"uuid with a path", {false, false, "../../../../etc/passwd-0000-0000-0000", "self", "self-psyche"}, false},
      {"uuid too short", {false, false, uuid.substr(1), "self", "self-psyche"}, false},
      {"self id with a slash", {false, false, uuid, "a/b", "a/b-psyche"}, false},
      {"psyche of another agent", {false, false, uuid, "self", "other-psyche"}, false},
      {"psyche id is Self", {false, false, uuid, "self", "self"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(validate(row.request).has_value(), row.ok);
  }
}

class EchoCommuneTranscriptTest : public test_support::TempHomeTest {};

// The three lookups build on each other: nothing exists, then a copy under a foreign project, then
// one under the project's own encoded name.
TEST_F(EchoCommuneTranscriptTest, FoundUnderTheEncodedProjectElseInAnyProject) {
  test_support::TempDir config, project;
  // Points the lookup at a temporary directory, so transcripts of the user running the tests are
  // not searched.
  env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(config.path()));
  const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000abcd";
  EXPECT_EQ(find_transcript(uuid, project.path()), std::nullopt);

  fs::path other = config.path() / "projects" / "-somewhere-else" / (uuid + ".jsonl");
  test_support::write_file(other, "{}\n");
  EXPECT_EQ(find_transcript(uuid, project.path()), other);

  fs::path own = config.path() / "projects" / common::yavery::encode_project_path(project.path()) / (uuid + ".jsonl");
  test_support::write_file(own, "{}\n");
  // The foreign copy is still there, so this shows that the project's own directory takes
  // precedence.
  EXPECT_EQ(find_transcript(uuid, project.path()), own);
}

}  // namespace
