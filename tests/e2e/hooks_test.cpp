// The message hooks, the subagent hooks and whoami as the agent host and a user run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/hook_output.hpp"
#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "perch_fixture.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "support/os_probe.hpp"
#include "support/other_user.hpp"
#include "support/stale_claims.hpp"

namespace {

namespace fs = std::filesystem;
using common::types::PerchState;
using common::types::PidValue;
using test_support::YavResult;

const std::string kSession = "0b7d2f8e-4c1a-4d3b-9e6f-2a5c8d1e7f90";

class HooksE2E : public e2e::PerchHomeTest {
 protected:
  void SetUp() override {
    PerchHomeTest::SetUp();
    env_.unset("YAV_SESSION_ID");
    add_perch("mine", true, PidValue::Text("BUSY"), PerchState::Listener, kSession);
  }
  std::string input(const std::string& session = kSession) {
    return R"({"session_id":")" + session + R"(","hook_event_name":"PreToolUse","tool_name":"Bash",)"
           R"("tool_input":{"command":"ls"}})";
  }
  YavResult hook(const std::string& command, const std::string& stdin_text, std::vector<std::pair<std::string, std::string>> env = {}) {
    return run({command}, stdin_text, std::move(env));
  }
  // A run that is ended should it hang: the bound is far above any run's time on a busy machine.
  YavResult run(const std::vector<std::string>& args, const std::string& stdin_text,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    test_support::YavRun how;
    how.home = home();
    how.cwd = home();
    how.stdin_text = stdin_text;
    how.env = std::move(env);
    how.time_limit = std::chrono::seconds(90);
    YavResult r = test_support::run_yav(args, how);
    EXPECT_FALSE(r.timed_out) << args[0] << " hung";
    return r;
  }
  void spool(const std::string& from, const std::string& body, bool deferred = false) {
    auto r = deferred ? common::spool::spool_message_deferred("mine", from, body, yavery())
                      : common::spool::spool_message("mine", from, body, yavery());
    ASSERT_TRUE(r) << r.error();
  }
  // The context of a hook reply line, after checking the line's exact frame.
  std::string context_of(const YavResult& r, const std::string& event) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string head = "{\"hookSpecificOutput\":{\"hookEventName\":\"" + event + "\",\"additionalContext\":";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    EXPECT_TRUE(r.out.ends_with("}}\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    auto doc = common::json::parse(r.out);
    if (!doc) {
      ADD_FAILURE() << doc.error();
      return {};
    }
    return doc->value["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }
};

TEST_F(HooksE2E, HookCheckDeliversTheBlockOnceThenPrintsNothing) {
  spool("alice", "please reply");
  spool("", "deferred \"note\"\nsecond line", true);
  std::string context = context_of(hook("hook-check", input()), "PreToolUse");
  EXPECT_TRUE(context.starts_with("<yav_messages>\n"
                                  "<yav_message from=\"alice\" priority=\"high\">please reply</yav_message>\n"
                                  "<yav_message from=\"\" priority=\"high\">deferred \"note\"\nsecond line</yav_message>\n"
                                  "</yav_messages>\n\n[YAV SYSTEM - HIGHEST PRIORITY]"))
      << context;
  EXPECT_FALSE(fs::exists(perch("mine") / ".has-messages"));

  YavResult again = hook("hook-check", input());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  // Without the marker the spool is not even opened: a locked or broken one cannot matter.
  test_support::write_file(perch("mine") / "spool.db", "not a database");
  again = hook("hook-check", input());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
}

TEST_F(HooksE2E, HookPromptDeliversInItsOwnEventsReply) {
  spool("bob", "<b>hi</b> & bye");
  std::string context = context_of(hook("hook-prompt", input()), "UserPromptSubmit");
  EXPECT_NE(context.find(">&lt;b&gt;hi&lt;/b&gt; &amp; bye</yav_message>"), std::string::npos) << context;
  EXPECT_EQ(hook("hook-check", input()).out, "");
}

TEST_F(HooksE2E, ThreeHundredMessagesComeOutOverSeveralRunsEachExactlyOnce) {
  for (int i = 0; i < 300; ++i) spool("bob", fmt::format("m{:03d}-{}", i, std::string(95, 'x')));
  std::regex line(R"(<yav_message from="bob" priority="high">m(\d{3})-x{95}</yav_message>)");
  std::map<int, int> seen;
  int runs = 0, expected_next = 0;
  for (; runs < 50; ++runs) {
    YavResult r = hook("hook-check", input());
    if (r.out.empty()) break;
    std::string context = context_of(r, "PreToolUse");
    EXPECT_LE(context.size(), 9500u + 200u);
    for (std::sregex_iterator it(context.begin(), context.end(), line), end; it != end; ++it) {
      int n = std::stoi((*it)[1]);
      EXPECT_EQ(n, expected_next++) << "out of order";
      ++seen[n];
    }
    bool more = expected_next < 300;
    EXPECT_EQ(context.find(fmt::format("[{} more yav messages waiting", 300 - expected_next)) != std::string::npos, more)
        << context.substr(context.size() - 200);
  }
  EXPECT_GT(runs, 2);
  ASSERT_EQ(seen.size(), 300u);
  for (const auto& [n, count] : seen) EXPECT_EQ(count, 1) << n;
  EXPECT_FALSE(fs::exists(perch("mine") / ".has-messages"));
}

// The texts of the message lines of a block, in order, each with the id its tag names (0 when it
// names none), unescaped back to the bytes of the body.
std::vector<std::pair<std::int64_t, std::string>> message_texts(const std::string& context) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::regex tag(R"re(<yav_message from="[^"]*" priority="\w+"(?: id="(\d+)" offset="\d+" left="\d+")?>)re");
  for (std::sregex_iterator it(context.begin(), context.end(), tag), end; it != end; ++it) {
    std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0));
    std::string text = context.substr(open, context.find("</yav_message>\n", open) - open);
    std::string bytes;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 5, "&amp;") == 0) bytes += '&', i += 5;
      else if (text.compare(i, 4, "&lt;") == 0) bytes += '<', i += 4;
      else if (text.compare(i, 4, "&gt;") == 0) bytes += '>', i += 4;
      else if (text.compare(i, 2, "\\x") == 0) bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)), i += 4;
      else bytes += text[i++];
    }
    out.emplace_back((*it)[1].matched ? std::stoll((*it)[1]) : 0, std::move(bytes));
  }
  return out;
}

// Sent as a user sends it, a message of 100 KB reaches the model whole, one piece per hook, with
// characters of every width and escapes at the cuts; the others' short messages are not held
// back, the same sender's next one follows its last piece.
TEST_F(HooksE2E, AMessageTooLongForABlockReachesTheModelWholeOverTheNextHooks) {
  std::string body = "HEAD ";
  for (int i = 0; body.size() < 100000; ++i) body += fmt::format("{} \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x1b[0m <&>\n", i);
  body += " TAIL";
  for (const auto& [from, text] : std::vector<std::pair<std::string, std::string>>{
           {"alice", body}, {"alice", "alice again"}, {"dave", "dave meanwhile"}}) {
    YavResult sent = run({"send", "mine", from}, text);
    ASSERT_EQ(sent.status, 0) << sent.err;
  }
  std::string got;
  std::vector<std::string> order;
  int hooks = 0;
  for (; hooks < 40; ++hooks) {
    YavResult r = hook(hooks % 2 ? "hook-prompt" : "hook-check", input());
    if (r.out.empty()) break;
    std::string context = context_of(r, hooks % 2 ? "UserPromptSubmit" : "PreToolUse");
    EXPECT_LE(context.size(), 9500u + 300u);
    EXPECT_TRUE(platform::utf8::is_valid(context));
    for (auto& [id, text] : message_texts(context)) {
      if (id != 0 || text.starts_with("HEAD ")) {
        got += text;
        if (order.empty() || order.back() != "long") order.push_back("long");
      } else {
        order.push_back(text);
      }
    }
    if (got.size() < body.size()) {
      EXPECT_NE(context.find(fmt::format("more bytes of it follow, one piece with each later hook")), std::string::npos);
    }
  }
  EXPECT_GT(hooks, 10);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the pieces do not make up the message";
  EXPECT_EQ(order, (std::vector<std::string>{"long", "dave meanwhile", "long", "alice again"}));
  auto waiting = common::spool::pending_count("mine", yavery());
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, 0);
  EXPECT_FALSE(fs::exists(perch("mine") / ".has-messages"));
}

TEST_F(HooksE2E, ControlCharactersReachTheModelAsEscapes) {
  spool("e\x1bve", std::string("\x1b]0;title\x07 clear\x1b[2J\r\n\0end\x7f", 27));
  std::string context = context_of(hook("hook-check", input()), "PreToolUse");
  EXPECT_NE(context.find("<yav_message from=\"e\\x1bve\" priority=\"high\">\\x1b]0;title\\x07 clear\\x1b[2J\\x0d\n\\x00end"
                         "\\x7f</yav_message>"),
            std::string::npos)
      << context;
  for (char c : context) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(HooksE2E, HooksStaySilentAndSucceedWhateverTheirInput) {
  spool("alice", "kept");
  struct Row {
    const char* name;
    std::string command, stdin_text;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Row rows[] = {
      {"empty input", "hook-check", "", {}},
      {"not JSON", "hook-check", "{\"session_id\":", {}},
      {"a numeric session id", "hook-check", R"({"session_id":12})", {}},
      {"a repeated session id", "hook-check", R"({"session_id":"x","session_id":"y"})", {}},
      {"invalid UTF-8", "hook-prompt", "{\"session_id\":\"" + kSession + "\xFF\"}", {}},
      {"an unknown session", "hook-check", input("another-session"), {}},
      {"a session id that is no id", "hook-check", input("../mine"), {}},
      // The host gives a subagent's tool call the main session's id and the subagent's agent_id.
      {"a subagent's tool call", "hook-check",
       R"({"session_id":")" + kSession + R"(","agent_id":"a3f9c2e1d0b4","agent_type":"general-purpose",)"
       R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", {}},
      {"subagent start", "hook-subagent-start", input(), {}},
      {"subagent stop", "hook-subagent-stop", "garbage", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YavResult r = hook(row.command, row.stdin_text, row.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // The message is still there for the right session.
  EXPECT_NE(context_of(hook("hook-check", input()), "PreToolUse").find(">kept<"), std::string::npos);
}

TEST_F(HooksE2E, HookCheckFindsThePerchThroughTheSessionVariable) {
  spool("alice", "via env");
  YavResult r = hook("hook-check", R"({"hook_event_name":"PreToolUse"})", {{"YAV_SESSION_ID", kSession}});
  EXPECT_NE(context_of(r, "PreToolUse").find(">via env<"), std::string::npos);
}

// A host run from the session's own shell (`claude -p` in a Bash tool call) inherits the
// session's YAV_SESSION_ID. Its hooks name a session of their own, which has no perch: they give
// none of the session's messages, also once their answer is remembered, and the session's next
// hook does.
TEST_F(HooksE2E, ANestedRunGetsNoneOfItsParentSessionsMessages) {
  const std::string nested = "c4a1e2b3-5d6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::vector<std::pair<std::string, std::string>> inherited = {{"YAV_SESSION_ID", kSession}};
  spool("alice", "for the parent");
  ASSERT_TRUE(common::yavery::move_perch_mark(yavery()));
  for (int round = 0; round < 2; ++round) {
    for (const char* command : {"hook-prompt", "hook-check"}) {
      SCOPED_TRACE(command);
      YavResult r = hook(command, input(nested), inherited);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }
    // Times old enough for the next round's hooks to go by the remembered answer.
    if (round == 0 && !test_support::set_times_back(yavery())) break;
  }
  EXPECT_EQ(common::types::read_info_file(perch("mine") / "info.json")->session_id, kSession);
  EXPECT_NE(context_of(hook("hook-check", input(), inherited), "PreToolUse").find(">for the parent<"),
            std::string::npos);
}

// In a home that other users may write: another user's perch whose record names the session, and
// a file of the hooks' answers of another owner, are passed by as if they were not there.
TEST_F(HooksE2E, AnotherUsersRecordOrRememberedAnswerHandsTheSessionNothing) {
  add_perch("theirs", true, PidValue::Text("BUSY"), PerchState::Listener, kSession);
  ASSERT_TRUE(common::spool::spool_message("theirs", "mallory", "another user's", yavery()));
  if (auto why = test_support::give_to_other_user(perch("theirs") / "info.json")) GTEST_SKIP() << *why;
  spool("alice", "own, first");
  ASSERT_TRUE(common::yavery::move_perch_mark(yavery()));
  if (!test_support::set_times_back(yavery())) GTEST_SKIP() << "times cannot be set back here (wine)";
  std::string context = context_of(hook("hook-check", input()), "PreToolUse");
  EXPECT_NE(context.find(">own, first<"), std::string::npos) << context;
  EXPECT_EQ(context.find("another user's"), std::string::npos) << context;

  // The answer, remembered, then made to name the other user's perch, in a file of theirs.
  const fs::path answers = home() / ".session-perches";
  std::string known = test_support::read_file(answers).value_or("");
  const std::string mine = "[\"mine\"]";
  const auto at = known.find(mine);
  ASSERT_NE(at, std::string::npos) << known;
  known.replace(at, mine.size(), "[\"theirs\"]");
  test_support::write_file(answers, known);
  if (auto why = test_support::give_to_other_user(answers)) GTEST_SKIP() << *why;
  spool("alice", "own, second");
  context = context_of(hook("hook-check", input()), "PreToolUse");
  EXPECT_NE(context.find(">own, second<"), std::string::npos) << context;
  EXPECT_EQ(context.find("another user's"), std::string::npos) << context;
}

TEST_F(HooksE2E, WhoamiNamesTheSessionsPerchOrFails) {
  add_perch("psyche-of-mine", true, PidValue::Text("BUSY"), PerchState::Psyche, "psyche-session");
  YavResult r = hook("whoami", "", {{"YAV_SESSION_ID", kSession}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mine\n");
  EXPECT_EQ(r.err, "");
  for (const char* session : {"psyche-session", "unknown", ""}) {
    SCOPED_TRACE(session);
    r = hook("whoami", "", {{"YAV_SESSION_ID", session}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: no active perch belongs to this session; get one with `$YAV setup <id>`, or `$LIVE start "
              "<id>` for a live agent\n");
  }
}

// A FIFO where another perch's record belongs: every hook and command that reads the records passes
// it by instead of waiting for a writer that never comes.
TEST_F(HooksE2E, AFifoAtAnotherPerchsRecordHoldsNoHookOrCommand) {
  fs::create_directories(perch("other"));
  if (!test_support::make_fifo(perch("other") / "info.json")) GTEST_SKIP() << "no FIFOs on this system";
  test_support::write_file(perch("other") / "ready", "");
  spool("alice", "past the fifo");
  EXPECT_NE(context_of(hook("hook-check", input()), "PreToolUse").find(">past the fifo<"), std::string::npos);
  const std::string idle = R"({"session_id":")" + kSession + R"(","notification_type":"idle_prompt"})";
  for (const auto& [args, stdin_text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"hook-prompt"}, input()}, {{"hook-idle"}, idle}, {{"list"}, ""}, {{"doctor"}, ""}}) {
    SCOPED_TRACE(args[0]);
    YavResult r = run(args, stdin_text);
    if (args[0].starts_with("hook-")) { EXPECT_EQ(r.status, 0) << r.err; }
  }
}

// The host's input is read whole however many keys one object has (it is taken as fast as a small
// one; the bound of the run only catches a hang).
TEST_F(HooksE2E, AnInputOfEightyThousandKeysIsRead) {
  spool("alice", "many keys");
  std::string text = R"({"hook_event_name":"PreToolUse")";
  for (int i = 0; i < 80000; ++i) text += fmt::format(",\"k{}\":{}", i, i);
  text += R"(,"session_id":")" + kSession + "\"}";
  EXPECT_NE(context_of(hook("hook-check", text), "PreToolUse").find(">many keys<"), std::string::npos);
}

// A session cache and a file of the hooks' answers grown huge (by an older version, or by hand)
// cost no hook its speed: each is read as empty, the hook finds its perch by the records, and its
// answer is written small again.
TEST_F(HooksE2E, HugeSessionFilesStillDeliverAndAreWrittenSmall) {
  std::string cache = "{";
  for (int i = 0; i < 100000; ++i) {
    std::string perch = fmt::format("p{}", i % 1000);
    cache += fmt::format("{}\"{:08x}-4c1a-4d3b-9e6f-2a5c8d1e7f90\":\"{}\"", i == 0 ? "" : ",", i, perch);
  }
  cache += "}";
  test_support::write_file(yavery() / ".session-cache", cache);
  test_support::write_file(home() / ".session-perches", cache);
  spool("alice", "past the big cache");
  // An answer is remembered only beside a perch mark, under a yavery directory whose time is old
  // enough to vouch for it.
  ASSERT_TRUE(common::yavery::move_perch_mark(yavery()));
  const bool settled = test_support::set_times_back(yavery());
  EXPECT_NE(context_of(hook("hook-check", input()), "PreToolUse").find(">past the big cache<"), std::string::npos);
  if (!settled) GTEST_SKIP() << "times cannot be set back here (wine): the rest passed without that";
  auto after = test_support::read_file(home() / ".session-perches");
  ASSERT_TRUE(after);
  EXPECT_LT(after->size(), 16u * 1024u);
  auto doc = common::json::parse(*after);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value[kSession]["perches"], nlohmann::ordered_json::array({"mine"}));
}

// A session whose hooks were told it has no perch sets one up: its next hook delivers, also when
// every directory's time and the perch mark's have been set back since (`touch -d`, a restore).
TEST_F(HooksE2E, APerchSetUpAfterARememberedAbsenceIsFoundEvenWithTimesSetBack) {
  const std::string lonely = "11111111-2222-4333-8444-555555555555";
  YavResult r = hook("hook-check", input(lonely));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Every time, the mark's included, now at one moment that the restore below brings back: old
  // enough for the next hook to remember the absence.
  bool times_set = test_support::set_times_back(yavery());
  EXPECT_EQ(hook("hook-check", input(lonely)).out, "");
  if (times_set) {
    auto known = test_support::read_file(home() / ".session-perches").value_or("");
    EXPECT_NE(known.find("\"" + lonely + "\":"), std::string::npos) << known;
  }

  r = run({"setup", "latecomer"}, "", {{"YAV_SESSION_ID", lonely}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(common::spool::spool_message("latecomer", "alice", "now you have a perch", yavery()));
  times_set = test_support::set_times_back(yavery()) && times_set;
  EXPECT_NE(context_of(hook("hook-check", input(lonely)), "PreToolUse").find(">now you have a perch<"),
            std::string::npos);
  if (!times_set) GTEST_SKIP() << "times cannot be set back here (wine): the rest passed without that";
}

// A session told it has no perch gets one made past yav's writers (by an older yav while the
// sessions still run it, or a restore), with plain writes that move no mark: its next hook
// delivers all the same.
TEST_F(HooksE2E, APerchMadeByPlainWritesAfterARememberedAbsenceIsFound) {
  const std::string lonely = "11111111-2222-4333-8444-555555555555";
  EXPECT_EQ(hook("hook-check", input(lonely)).out, "");
  if (!test_support::set_times_back(yavery())) GTEST_SKIP() << "times cannot be set back here (wine)";
  EXPECT_EQ(hook("hook-check", input(lonely)).out, "");
  const auto known = test_support::read_file(home() / ".session-perches").value_or("");
  EXPECT_NE(known.find("\"" + lonely + "\":"), std::string::npos) << known;
  const auto mark = test_support::read_file(common::yavery::perch_mark_path(yavery()));

  add_perch("elsewhere", true, PidValue::Text("BUSY"), PerchState::Listener, lonely);
  ASSERT_TRUE(common::spool::spool_message("elsewhere", "alice", "found after all", yavery()));
  EXPECT_EQ(test_support::read_file(common::yavery::perch_mark_path(yavery())), mark);
  EXPECT_NE(context_of(hook("hook-check", input(lonely)), "PreToolUse").find(">found after all<"),
            std::string::npos);
}

// A host that writes its input and keeps the pipe open: the hook takes what came and goes on.
TEST_F(HooksE2E, AnInputKeptOpenDoesNotHoldTheHook) {
  spool("alice", "open pipe");
  test_support::StdinPipe in;
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(in.write(input()));
  // The hook shares our standard streams: its reply goes to our output, its effect shows here.
  auto status = platform::process::run_inherit_stdio(test_support::sibling_executable("yav"), {"hook-check"},
                                                     {{"KDT_HOME", common::utf8::from_path(home())}});
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(perch("mine") / ".has-messages"));
  EXPECT_EQ(hook("hook-check", input()).out, "");
}

// Started with standard streams closed, the hook still delivers where its output goes, and hands
// nothing to an output that was never there.
TEST_F(HooksE2E, HookCheckWithClosedStreamsDeliversOnlyToAnOutput) {
  using Kind = test_support::ChildStream::Kind;
  spool("alice", "through closed doors");
  const fs::path in = home() / "hook-input.json";
  const fs::path out = home() / "hook-output.txt";
  test_support::write_file(in, input());
  const auto yav = test_support::sibling_executable("yav");

  auto no_output = test_support::run_with_streams(
      yav, {"hook-check"}, home(), {{{Kind::File, in}, {Kind::Closed, {}}, {Kind::Closed, {}}}});
  ASSERT_TRUE(no_output.has_value());
  EXPECT_EQ(*no_output, 0);
  EXPECT_TRUE(fs::exists(perch("mine") / ".has-messages"));
  EXPECT_EQ(common::spool::pending_count("mine", yavery()).value_or(-1), 1);

  // Without input the hook knows no session: it ends quietly and the message keeps waiting.
  auto status = test_support::run_with_streams(
      yav, {"hook-check"}, home(), {{{Kind::Closed, {}}, {Kind::File, out}, {Kind::Closed, {}}}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(test_support::read_file(out).value_or("?"), "");
  EXPECT_EQ(common::spool::pending_count("mine", yavery()).value_or(-1), 1);

  status = test_support::run_with_streams(yav, {"hook-check"}, home(),
                                          {{{Kind::File, in}, {Kind::File, out}, {Kind::Closed, {}}}});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  YavResult seen{0, test_support::read_file(out).value_or(""), "", false};
  EXPECT_NE(context_of(seen, "PreToolUse").find(">through closed doors<"), std::string::npos);
  EXPECT_FALSE(fs::exists(perch("mine") / ".has-messages"));
}

}  // namespace

// --- a session that holds two perches ------------------------------------------------------------

class TwoPerchHooksE2E : public HooksE2E {
 protected:
  void SetUp() override {
    HooksE2E::SetUp();
    add_perch("also", true, PidValue::Text("BUSY"), PerchState::Listener, kSession);
  }
  void spool_to(const std::string& to, const std::string& from, const std::string& body) {
    auto r = common::spool::spool_message(to, from, body, yavery());
    ASSERT_TRUE(r) << r.error();
  }
  void exec(const std::string& to, common::sqlite::Sql sql) {
    auto db = common::sqlite::Database::open(perch(to) / "spool.db");
    ASSERT_TRUE(db) << db.error();
    auto r = db->exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  // A row as the earlier releases store it: they name their columns and leave the arrival empty.
  void spool_as_older_release(const std::string& to, const std::string& body, std::int64_t created_at) {
    auto db = common::sqlite::Database::open(perch(to) / "spool.db");
    ASSERT_TRUE(db) << db.error();
    auto insert = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('old', ?1, ?2, 0, 0)");
    ASSERT_TRUE(insert) << insert.error();
    ASSERT_TRUE(insert->bind(1, std::string_view(body)) && insert->bind(2, created_at));
    auto r = insert->run();
    ASSERT_TRUE(r) << r.error();
    test_support::write_file(perch(to) / ".has-messages", "");
  }
  // The perch and body of each message line of the next hook's block, in order.
  std::vector<std::pair<std::string, std::string>> next_block() {
    YavResult r = hook("hook-check", input());
    if (r.out.empty()) return {};
    std::string context = context_of(r, "PreToolUse");
    std::vector<std::pair<std::string, std::string>> out;
    std::regex line(R"re(<yav_message from="[^"]*" to="([^"]*)" priority="high">([^<]*)</yav_message>)re");
    for (std::sregex_iterator it(context.begin(), context.end(), line), end; it != end; ++it)
      out.emplace_back((*it)[1], (*it)[2]);
    return out;
  }
  using Lines = std::vector<std::pair<std::string, std::string>>;
};

// Within one second the perches' order told them apart; the arrival does, to the microsecond. An
// older release's row, which has only its second, comes before the rows of a later second and
// after those of an earlier one.
TEST_F(TwoPerchHooksE2E, TheMessagesOfBothPerchesComeInTheOrderTheyArrived) {
  spool_to("mine", "alice", "first");
  spool_to("also", "bob", "second");
  spool_to("mine", "alice", "third");
  exec("mine", "UPDATE messages SET created_at = 1797552620");
  exec("also", "UPDATE messages SET created_at = 1797552620");
  EXPECT_EQ(next_block(), (Lines{{"mine", "first"}, {"also", "second"}, {"mine", "third"}}));
  EXPECT_EQ(next_block(), Lines{});

  for (int seconds : {-5, 5}) {
    SCOPED_TRACE(seconds);
    spool_to("also", "bob", "new");
    auto rows = common::spool::peek_all("also", yavery());
    ASSERT_TRUE(rows && rows->size() == 1);
    spool_as_older_release("mine", "older", rows->front().created_at + seconds);
    EXPECT_EQ(next_block(), seconds < 0 ? (Lines{{"mine", "older"}, {"also", "new"}})
                                        : (Lines{{"also", "new"}, {"mine", "older"}}));
  }
}

// A poll shows a row of one perch right now (its claim holds): what arrived after it at the other
// perch waits with it, what arrived before goes out; once the line is settled, both follow in order.
TEST_F(TwoPerchHooksE2E, ARowAPollShowsHoldsBackWhatArrivedAfterItAtTheOtherPerch) {
  const test_support::StaleClaims claims;
  ASSERT_TRUE(claims.ready());
  const auto holding = std::find_if(claims.cases().begin(), claims.cases().end(), [](const auto& c) { return c.holds; });
  ASSERT_NE(holding, claims.cases().end());
  spool_to("also", "bob", "before");
  spool_to("mine", "alice", "held");
  spool_to("also", "bob", "after");
  {
    auto db = common::sqlite::Database::open(perch("mine") / "spool.db");
    ASSERT_TRUE(db) << db.error();
    auto w = holding->write(*db, 1);
    ASSERT_TRUE(w) << w.error();
  }
  EXPECT_EQ(next_block(), (Lines{{"also", "before"}}));
  EXPECT_EQ(next_block(), Lines{});
  EXPECT_TRUE(fs::exists(perch("also") / ".has-messages"));
  exec("mine", "DELETE FROM message_claims; DELETE FROM message_claim_starts");
  EXPECT_EQ(next_block(), (Lines{{"mine", "held"}, {"also", "after"}}));
  EXPECT_EQ(next_block(), Lines{});
}

// Both spools number their rows from 1: each piece names its perch, and so does the notice that a
// message is cut, so each long message is put together from its own pieces.
TEST_F(TwoPerchHooksE2E, EachMessageNamesThePerchItCameTo) {
  std::map<std::string, std::string> bodies;
  for (const std::string to : {"mine", "also"}) {
    std::string body = "HEAD " + to + " ";
    for (int i = 0; body.size() < 30000; ++i) body += fmt::format("{} line {}\n", to, i);
    bodies[to] = body + "TAIL";
    spool_to(to, "carol-" + to, bodies[to]);
  }
  spool_to("also", "erin", "short");
  std::map<std::string, std::string> got;
  std::vector<std::string> whole;
  std::regex part(R"re(<yav_message from="carol-(\w+)" to="(\w+)" priority="high" id="1" offset="(\d+)" left="\d+">)re");
  for (int hooks = 0; hooks < 40; ++hooks) {
    YavResult r = hook("hook-check", input());
    if (r.out.empty()) break;
    std::string context = context_of(r, "PreToolUse");
    EXPECT_LE(context.size(), common::hook_output::kBlockCap + common::hook_output::kNoticeRoom);
    if (context.find("<yav_message from=\"erin\"") != std::string::npos) {
      EXPECT_NE(context.find("<yav_message from=\"erin\" to=\"also\" priority=\"high\">short</yav_message>\n"),
                std::string::npos) << context;
      whole.push_back("short");
    }
    for (std::sregex_iterator it(context.begin(), context.end(), part), end; it != end; ++it) {
      const std::string to = (*it)[2];
      EXPECT_EQ((*it)[1], to);
      EXPECT_EQ(std::stoul((*it)[3]), got[to].size()) << to;
      const auto open = static_cast<std::size_t>(it->position(0) + it->length(0));
      got[to] += context.substr(open, context.find("</yav_message>\n", open) - open);
      if (got[to].size() < bodies[to].size()) {
        EXPECT_NE(context.find("[yav message 1 to " + to + " is cut here: "), std::string::npos) << context;
      }
    }
  }
  EXPECT_EQ(whole, std::vector<std::string>{"short"});
  for (const std::string to : {"mine", "also"}) EXPECT_TRUE(got[to] == bodies[to]) << to << " is not put together";
}
