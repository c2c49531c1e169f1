// A perch stopped and set up again, by its own session or another: what waits in its spool reaches
// the session that holds it now, whole, and no claim of a process that has ended holds it back. A
// session that holds two perches is given the messages of both.
#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/yavery.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/stale_claims.hpp"
#include "support/temp_home.hpp"

namespace e2e {
namespace {

const std::string kA = "11111111-2222-4333-8444-555555555555";
const std::string kB = "66666666-7777-4888-9999-aaaaaaaaaaaa";

class PerchTakeoverE2E : public PerchHomeTest {
 protected:
  void SetUp() override {
    PerchHomeTest::SetUp();
    env_.unset("YAV_SESSION_ID");
  }
  // A command of `session`'s, as the agent host runs it; ended should it hang, far above any run's
  // time on a busy machine.
  test_support::YavResult as(const std::string& session, const std::vector<std::string>& args,
                             const std::string& input = "") {
    test_support::YavRun how;
    how.home = home();
    how.cwd = home();
    how.stdin_text = input;
    how.env = {{"YAV_SESSION_ID", session}};
    how.time_limit = std::chrono::seconds(90);
    auto r = test_support::run_yav(args, how);
    EXPECT_FALSE(r.timed_out) << args[0] << " hung";
    return r;
  }
  void ok(const test_support::YavResult& r) { EXPECT_EQ(r.status, 0) << r.err; }
  // What `session`'s pre-tool-use hook gives the model; empty when it prints nothing.
  std::string hook(const std::string& session) {
    auto r = as(session, {"hook-check"}, R"({"session_id":")" + session + R"("})");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (r.out.empty()) return {};
    auto doc = common::json::parse(r.out);
    if (!doc) {
      ADD_FAILURE() << doc.error();
      return {};
    }
    return doc->value["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }
};

TEST_F(PerchTakeoverE2E, WhatWaitsInAStoppedPerchReachesTheSessionThatSetsItUpAgain) {
  for (const auto& next : {kB, kA}) {
    SCOPED_TRACE(next == kA ? "the same session" : "another session");
    fs::remove_all(yavery());
    ok(as(kA, {"setup", "pq"}));
    ok(as(kA, {"send", "pq", "mallory"}, "OLD-waiting"));
    ok(as(kA, {"stop", "pq"}));
    ok(as(next, {"setup", "pq"}));
    EXPECT_TRUE(fs::exists(perch("pq") / ".has-messages"));
    EXPECT_NE(hook(next).find("OLD-waiting"), std::string::npos);
    EXPECT_EQ(hook(next), "");
  }
  // A perch without a spool gets no marker at its setup, and no spool either.
  ok(as(kA, {"setup", "fresh"}));
  EXPECT_FALSE(fs::exists(perch("fresh") / ".has-messages"));
  EXPECT_FALSE(fs::exists(perch("fresh") / "spool.db"));
}

// One piece of a block: the message's id, where the piece stands in the body, and its text.
struct Piece {
  std::size_t offset = 0;
  std::string text;
};
std::vector<Piece> pieces_of(const std::string& context) {
  std::vector<Piece> out;
  std::regex tag(R"re(<yav_message from="[^"]*"(?: to="[^"]*")? priority="\w+" id="\d+" offset="(\d+)" left="\d+">)re");
  for (std::sregex_iterator it(context.begin(), context.end(), tag), end; it != end; ++it) {
    const auto open = static_cast<std::size_t>(it->position(0) + it->length(0));
    out.push_back({std::stoul((*it)[1]), context.substr(open, context.find("</yav_message>\n", open) - open)});
  }
  return out;
}

// Session A's hooks show the head of a long message, then A stops the perch and B sets its id
// up: B is given the message from its first byte, to its end, and none of it twice.
TEST_F(PerchTakeoverE2E, ALongMessageBegunForOneSessionReachesTheNextOneWhole) {
  std::string body = "HEAD ";
  for (int i = 0; body.size() < 30000; ++i) body += fmt::format("line {}\n", i);
  body += "TAIL";
  ok(as(kA, {"setup", "pq"}));
  ok(as(kA, {"send", "pq", "alice"}, body));
  auto first = pieces_of(hook(kA));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].offset, 0u);
  ASSERT_LT(first[0].text.size(), body.size());
  ok(as(kA, {"stop", "pq"}));
  ok(as(kB, {"setup", "pq"}));

  std::string got;
  for (int hooks = 0; hooks < 20 && got.size() < body.size(); ++hooks) {
    auto pieces = pieces_of(hook(kB));
    ASSERT_EQ(pieces.size(), 1u) << "hook " << hooks;
    EXPECT_EQ(pieces[0].offset, got.size()) << "hook " << hooks;
    got += pieces[0].text;
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(hook(kB), "");
}

// The claim of a poll that has ended holds nothing though its id names a running process now (a
// sleeper that took it, pid 1), nor one in a form no poll writes; a running claimant's does hold.
TEST_F(PerchTakeoverE2E, AClaimHoldsAMessageBackOnlyWhileItsClaimantRuns) {
  const test_support::StaleClaims claims;
  ASSERT_TRUE(claims.ready());
  for (const auto& c : claims.cases()) {
    SCOPED_TRACE(c.name);
    fs::remove_all(yavery());
    ok(as(kA, {"setup", "alice"}));
    ok(as(kA, {"send", "alice", "bob"}, "m"));
    const auto written = std::chrono::steady_clock::now();
    {
      auto db = common::sqlite::Database::open(perch("alice") / "spool.db");
      ASSERT_TRUE(db) << db.error();
      auto w = c.write(*db, 1);
      ASSERT_TRUE(w) << w.error();
    }
    std::string shown;
    for (int i = 0; i < 2; ++i) shown += hook(kA);
    // A claim holds for its bound at the most: hooks slower than that (wine under load) show a
    // claim that held as one that ran out, which says nothing of the rule.
    if (c.holds && std::chrono::steady_clock::now() - written > common::spool::kClaimBound - std::chrono::seconds(3))
      continue;
    EXPECT_EQ(shown.find(">m</yav_message>") != std::string::npos, !c.holds) << shown;
    EXPECT_EQ(fs::exists(perch("alice") / ".has-messages"), c.holds);
  }
}

// The bodies of a block's message lines, in order.
// Read by hand: a regex over a piece of some kilobytes recurses once a character, past the stack.
std::vector<std::string> bodies_of(const std::string& context) {
  std::vector<std::string> out;
  const std::string open = "<yav_message ", close = "</yav_message>";
  for (std::size_t at = context.find(open); at != std::string::npos; at = context.find(open, at + 1)) {
    const std::size_t body = context.find('>', at);
    const std::size_t end = body == std::string::npos ? body : context.find('<', body + 1);
    if (end == std::string::npos || context.compare(end, close.size(), close) != 0) continue;
    out.push_back(context.substr(body + 1, end - body - 1));
  }
  return out;
}

// B holds bob, then takes alice over from A: B's hooks give what waits for either perch, in the
// order it came across both spools, each message once. The answer a hook
// remembered before the takeover does not hide alice, even with every time set back since.
TEST_F(PerchTakeoverE2E, ASessionHoldingTwoPerchesIsGivenTheMessagesOfBoth) {
  ok(as(kA, {"setup", "alice"}));
  ok(as(kB, {"setup", "bob"}));
  ASSERT_TRUE(common::yavery::move_perch_mark(yavery()));
  const bool settled = test_support::set_times_back(yavery());
  EXPECT_EQ(hook(kB), "");
  ok(as(kB, {"send", "alice", "carol"}, "for alice, first"));
  ok(as(kB, {"send", "bob", "dave"}, "for bob, second"));
  ok(as(kB, {"send", "alice", "carol"}, "for alice, third"));
  ok(as(kB, {"setup", "alice"}));
  const bool settled_again = test_support::set_times_back(yavery());
  EXPECT_EQ(bodies_of(hook(kB)), (std::vector<std::string>{"for alice, first", "for bob, second", "for alice, third"}));
  EXPECT_EQ(hook(kB), "");

  // A long message to one perch goes on piece by piece beside the other's short ones.
  std::string body = "HEAD ";
  for (int i = 0; body.size() < 30000; ++i) body += fmt::format("line {}\n", i);
  body += "TAIL";
  ok(as(kB, {"send", "alice", "carol"}, body));
  ok(as(kB, {"send", "bob", "dave"}, "short for bob"));
  std::string got;
  std::vector<std::string> others;
  for (int hooks = 0; hooks < 20; ++hooks) {
    const std::string context = hook(kB);
    if (context.empty()) break;
    for (const auto& piece : pieces_of(context)) {
      EXPECT_EQ(piece.offset, got.size());
      got += piece.text;
    }
    for (auto& text : bodies_of(context))
      if (!text.starts_with("HEAD ") && body.find(text) == std::string::npos) others.push_back(text);
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(others, std::vector<std::string>{"short for bob"});
  for (const char* perch_id : {"alice", "bob"}) EXPECT_FALSE(fs::exists(perch(perch_id) / ".has-messages")) << perch_id;
  if (!settled || !settled_again) GTEST_SKIP() << "times cannot be set back here (wine): the rest passed without that";
}

// Of a session's two perches, one has nothing to give though its marker says otherwise (its rows
// went meanwhile): the other's message is given all the same, whichever perch comes first.
TEST_F(PerchTakeoverE2E, APerchWithNothingToGiveHoldsBackNoOtherPerchOfTheSession) {
  ok(as(kA, {"setup", "alice"}));
  ok(as(kA, {"setup", "bob"}));
  for (const auto& [empty, full] : std::vector<std::pair<std::string, std::string>>{{"alice", "bob"}, {"bob", "alice"}}) {
    SCOPED_TRACE(empty + " has nothing");
    ok(as(kA, {"send", empty, "carol"}, "gone meanwhile"));
    ASSERT_TRUE(common::spool::drain_all(empty, yavery()));
    test_support::write_file(perch(empty) / ".has-messages", "");
    const std::string body = "for " + full;
    ok(as(kA, {"send", full, "carol"}, body));
    EXPECT_EQ(bodies_of(hook(kA)), std::vector<std::string>{body});
    EXPECT_EQ(hook(kA), "");
  }
}

// `setup` takes no session id that no hook would look up: one line, nothing written.
TEST_F(PerchTakeoverE2E, SetupRefusesASessionIdThatNoHookMatches) {
  for (const std::string& bad : std::vector<std::string>{"a\"b", "has space", "../up", std::string(65, 'x')}) {
    SCOPED_TRACE(bad);
    auto r = as(bad, {"setup", "pq"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: YAV_SESSION_ID is no session id the hooks can match (1 to 64 of A-Z, a-z, 0-9, '-' and '_'); "
              "nothing was set up\n");
    EXPECT_FALSE(fs::exists(perch("pq")));
  }
  auto r = as(kA, {"poll", "pq", "--setup", "--once", "--session-id", "x'y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: --session-id is no session id the hooks can match (1 to 64 of A-Z, a-z, 0-9, '-' and '_'); "
            "nothing was set up\n");
  EXPECT_FALSE(fs::exists(perch("pq") / "info.json"));
  // An empty variable is no id: one is made.
  ok(as("", {"setup", "pq"}));
  EXPECT_TRUE(fs::exists(perch("pq") / "ready"));
}

}  // namespace
}  // namespace e2e
