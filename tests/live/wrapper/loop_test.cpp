/*
 * Drives the wrapper's loop with scripted callbacks and checks what follows each poll result: a
 * pause, a hand-off, a control action, a session run or the end. arms() ties the callbacks to the
 * fixture's queues and recorders; each poll takes the next scripted result, and an empty queue
 * ends the loop. Time is a fixture member that moves when the loop sleeps, so long pauses cost no
 * real time. The ready marker, the log and the spool are real files under a temporary home. One
 * test instead runs the real poll_psyche against a fake program.
 */
#include "live/wrapper/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "common/spool.hpp"
#include "support/fake_claude.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::loop::ArmOutcome;
using live::wrapper::loop::PollResult;
using live::wrapper::state::WrapperState;
using std::chrono::steady_clock;

constexpr char kUuid[] = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
// The sender "t" is the wrapper's own Self, without which the request is refused.
const std::string kFire = std::string("<EVENT type=\"msg\" from=\"t\">FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuid +
                          " forward_to_self=true source=clear</EVENT>";
const std::string kAlice = "<EVENT type=\"msg\" from=\"alice\">hello</EVENT>";
// A bare text with no envelope, so it has no sender to reply to.
const std::string kPulse = "PULSE_TRIGGER (2026-01-01T00:00:00Z)";
const std::string kSignoff = "<EVENT type=\"init_signoff\" timestamp=\"x\">FINAL COMMUNE: bye</EVENT>";

// The loop's collaborators as scripted stand-ins that record what the loop asked of them.
class LoopTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.unset("KDT_WRAPPER_HANDOFF");
    // The loop looks for this marker before a poll and ends if it is gone, so it must exist before
    // run().
    test_support::write_file(ready(), "");
    now_ = steady_clock::now();
  }
  fs::path ready() const { return home() / "yavery" / "t-psyche" / "ready"; }
  std::string log_text() const { return test_support::read_file(home() / "logs" / "psyche-wrapper-t.log").value_or(""); }
  // The bracket before and the newline after tie the match to a whole log message, so a longer
  // line that merely contains the text does not pass.
  bool logged(const std::string& line) const { return log_text().find("] " + line + "\n") != std::string::npos; }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    const std::string text = log_text();
    // The search moves on by one character, so the result counts occurrences and not lines.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // The callbacks capture the fixture. A test may replace single ones before it passes the result
  // to the loop, usually by wrapping the one built here.
  live::wrapper::loop::Arms arms() {
    live::wrapper::loop::Arms a;
    a.poll_psyche = [this](WrapperState& s) -> PollResult {
      ++polls_made;
      // Noted before the queue is looked at, so the poll that ends the loop is recorded too: five
      // scripted polls give six times.
      poll_times.push_back(now_);
      // With no row scripted, held_row is left as the loop had it.
      if (!held_rows.empty()) {
        s.held_row = held_rows.front();
        held_rows.pop_front();
      }
      if (polls.empty()) return std::nullopt;  // ends the loop like a poll that cannot start
      auto next = polls.front();
      polls.pop_front();
      return next;
    };
    // 0 reports an orphan at the first check, before any poll; an unset value reports none.
    a.check_orphan = [this](WrapperState&) { return orphan_after && polls_made >= *orphan_after; };
    a.fire_echo_commune_if_due = [this](WrapperState&) { ++cadence_checks; };
    a.fire_echo_commune_force = [this](WrapperState&, const live::wrapper::control::FireRequest& r) {
      forced.push_back(r);
    };
    a.file_drop_arm = [this](WrapperState&, std::string_view output) {
      return output.find("file_drop") != std::string_view::npos ? drop_outcome : ArmOutcome::Miss;
    };
    // The target is still offered after a failed attempt, so the loop meets it again in its next
    // iteration.
    a.handoff_available = [this]() -> std::optional<fs::path> { return target; };
    // Coming back from this call at all means that the successor did not start.
    a.perform_handoff = [this](WrapperState&, const fs::path& t) {
      handoffs.push_back(t);
      handoff_times.push_back(now_);
    };
    a.init_session = [this](WrapperState& s) {
      ++inits;
      s.session_uuid = kUuid;
    };
    // The text is recorded before the outcome is chosen, so failed runs show up in fed as well. An
    // empty runs_ok leaves last_run_ok untouched, and an empty answers queue means a run without
    // an answer.
    a.resume_session = [this](WrapperState& s, std::string_view text) -> std::optional<std::string> {
      fed.emplace_back(text);
      if (!runs_ok.empty()) {
        s.last_run_ok = runs_ok.front();
        runs_ok.pop_front();
      }
      if (answers.empty()) return std::nullopt;
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
    a.final_session = [this](WrapperState&, std::string_view text) {
      finals.emplace_back(text);
      return true;
    };
    a.pulse_trigger_recovery = [this](WrapperState&, std::string_view) -> std::optional<std::string> {
      ++recoveries;
      return recovery_answer;
    };
    a.deliver = [this](std::string_view to, std::string_view from, std::string_view body) {
      delivered.emplace_back(std::string(to), std::string(from), std::string(body));
    };
    // Moving now_ here makes the pauses visible in the recorded poll and hand-off times.
    a.sleep = [this](std::chrono::milliseconds d) {
      slept.push_back(d);
      now_ += d;
    };
    a.now = [this] { return now_; };
    return a;
  }
  void run(WrapperState& s) { live::wrapper::loop::run(s, arms()); }
  WrapperState state() { return WrapperState::create("t", 1200, 1, "t-psyche-1-00-00"); }

  // The queues are used up from the front, one entry per call; entries left over after run() show
  // that the loop ended before it reached them.
  std::deque<PollResult> polls;
  std::deque<std::optional<std::string>> answers;
  // Per poll: the spool row it holds; per resume run: whether it ended well.
  std::deque<std::optional<std::int64_t>> held_rows;
  std::deque<bool> runs_ok;
  std::optional<std::string> recovery_answer;
  std::optional<fs::path> target;
  std::optional<int> orphan_after;
  ArmOutcome drop_outcome = ArmOutcome::Continue;
  int polls_made = 0, cadence_checks = 0, inits = 0, recoveries = 0;
  std::vector<std::string> fed, finals;
  std::vector<live::wrapper::control::FireRequest> forced;
  std::vector<fs::path> handoffs;
  std::vector<steady_clock::time_point> handoff_times;
  std::vector<std::tuple<std::string, std::string, std::string>> delivered;
  std::vector<std::chrono::milliseconds> slept;
  std::vector<steady_clock::time_point> poll_times;
  steady_clock::time_point now_;
};

// Takes the text first for easy reading, while the pair holds the exit code first.
PollResult out(std::string text, int code = 0) { return std::pair{code, std::move(text)}; }

TEST(PollArgs, AreTheSevenOfAOneShotPsychePoll) {
  EXPECT_EQ(live::wrapper::loop::poll_args("t-psyche", 1200),
            (std::vector<std::string>{"poll", "t-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"}));
}

TEST_F(LoopTest, ColdStartPrimesThenFeedsAndEndsWithCleanup) {
  polls = {out(kAlice)};
  auto s = state();
  run(s);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(fed, (std::vector<std::string>{kAlice}));
  EXPECT_TRUE(logged("wrapper started gen=1 session=t-psyche-1-00-00 handoff_hydrated=false"));
  EXPECT_TRUE(logged("poll iteration 1 starting"));
  EXPECT_TRUE(logged("ready file exists: true"));
  EXPECT_TRUE(logged("poll returned " + std::to_string(kAlice.size()) + " bytes"));
  // One check per iteration, counting the second one, whose poll found the queue empty and ended
  // the loop.
  EXPECT_EQ(cadence_checks, 2);
  EXPECT_FALSE(fs::exists(ready())) << "cleanup takes the perch offline";
}

TEST_F(LoopTest, HydratedStartKeepsTheSession) {
  auto s = state();
  s.hydrated_from_handoff = true;
  s.session_uuid = kUuid;
  // No poll is scripted, so the loop ends at its first one and only the start is under test.
  run(s);
  EXPECT_EQ(inits, 0);
  EXPECT_TRUE(logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
  EXPECT_EQ(s.session_uuid, kUuid);
}

TEST_F(LoopTest, EmptyPollsAreToleratedTwice) {
  // The blank line counts as empty, so the first two polls bring the count to 2 and the message
  // sets it back to 0. The next three reach the limit of 3 and end the loop, which leaves the last
  // message in the queue. The notes for 1/3 and 2/3 therefore each appear twice.
  polls = {out(""), out(" \n"), out(kAlice), out(""), out(""), out(""), out(kAlice)};
  auto s = state();
  run(s);
  EXPECT_EQ(fed, (std::vector<std::string>{kAlice})) << "the third empty poll in a row ended the loop";
  EXPECT_EQ(polls.size(), 1u);
  EXPECT_EQ(count("consecutive_empty=1/3"), 2u);
  EXPECT_EQ(count("consecutive_empty=2/3"), 2u);
  EXPECT_TRUE(logged("poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
}

TEST_F(LoopTest, EmptyPollEndsOnceTheReadyMarkerIsGone) {
  polls = {out(""), out(kAlice)};
  auto s = state();
  live::wrapper::loop::Arms a = arms();
  auto inner = a.poll_psyche;
  a.poll_psyche = [&](WrapperState& st) {
    // Removed during the poll, so the check before it still passes and the one after the empty
    // result finds the marker gone.
    fs::remove(ready());
    return inner(st);
  };
  live::wrapper::loop::run(s, a);
  EXPECT_TRUE(logged("ready file gone after empty poll, exiting"));
  EXPECT_TRUE(fed.empty());
}

TEST_F(LoopTest, DeferredPollIsNoEmptyPoll) {
  // Exit code 2 is a deferral. Three of them would reach the limit for empty polls if they counted
  // as such, yet the message after them is still fed. No target is offered here, so each one logs
  // that the hand-off is no longer available.
  polls = {out("", 2), out("", 2), out("", 2), out(kAlice)};
  auto s = state();
  run(s);
  EXPECT_EQ(count("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff"), 3u);
  EXPECT_EQ(count("HANDOFF wrapper (from defer): handoff_available now None — race? continuing"), 3u);
  EXPECT_EQ(count("poll returned empty stdout"), 0u);
  EXPECT_EQ(fed, (std::vector<std::string>{kAlice}));
}

TEST_F(LoopTest, FailingPollsAreNotRepeatedWithinASecond) {
  // Polls that fail at once: empty, a deferral, an error exit with output; then good ones.
  polls = {out(""), out("", 2), out(kAlice, 1), out(kAlice), out(kAlice)};
  auto s = state();
  run(s);
  // Five scripted polls and the one that ends the loop. Indexes 1 to 3 are the polls that follow
  // the three failures, so those gaps must last at least a second; the later ones must be zero.
  ASSERT_EQ(poll_times.size(), 6u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(poll_times[i] - poll_times[i - 1], std::chrono::seconds(1)) << i;
  EXPECT_EQ(poll_times[4], poll_times[3]) << "a good poll is followed at once";
  EXPECT_EQ(poll_times[5], poll_times[4]);
  // The message that came with exit code 1 is fed as well: the error delays the next poll but does
  // not discard the output.
  EXPECT_EQ(fed.size(), 3u);
}

TEST_F(LoopTest, FailedHandOffBacksOffBeforeTryingAgain) {
  target = home() / "newer" / "yav";
  // The poll defers at once while the target is offered.
  polls = {out("", 2), out("", 2), out("", 2)};
  auto s = state();
  run(s);
  // One attempt per iteration, each after a pause: the deferring poll never spins.
  ASSERT_EQ(handoffs.size(), 4u) << log_text();
  EXPECT_EQ(handoffs[0], *target);
  for (std::size_t i = 1; i < handoff_times.size(); ++i)
    EXPECT_GE(handoff_times[i] - handoff_times[i - 1], std::chrono::seconds(30)) << i;
  // Three deferring polls and the one that ends the loop make four iterations, so there are four
  // attempts but only three pauses between them.
  EXPECT_EQ(slept.size(), 3u);
  EXPECT_EQ(count("HANDOFF wrapper: new target="), 4u);
  EXPECT_EQ(count("HANDOFF wrapper: spawn failed, continuing as self"), 4u);
  EXPECT_EQ(count("poll returned empty stdout"), 0u);
}

TEST_F(LoopTest, ControlTextsAreConsumedAndOnlyMessagesReachTheSession) {
  // drop is what the file drop arm answers for a file_drop text, fed tells whether the output
  // itself reaches the session, and loop_ends whether the message polled after it is left unread.
  struct Row {
    const char* name;
    std::string output;
    ArmOutcome drop;
    bool fed;
    bool loop_ends;
    std::vector<std::string> lines;
  };
  const std::string prose = "<EVENT type=\"msg\" from=\"a\">we could FIRE_ECHO_COMMUNE_NOW later</EVENT>";
  const std::string bad_fire =
      "<EVENT type=\"msg\" from=\"t\">FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true "
      "source=clear</EVENT>";
  std::string foreign_fire = kFire;
  // The 8 is the length of from="t" with its quotes. The replacement is just as long, so the
  // request differs from the valid one in its sender alone.
  foreign_fire.replace(foreign_fire.find("from=\"t\""), 8, "from=\"u\"");
  const std::string drop = "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/t-commune.md\" from=\"t\"></EVENT>";
  // A request or drop that fails its checks is not lost: it falls through and is fed to the
  // session as ordinary text. One that is accepted is acted on and kept from the session, and both
  // kinds of signoff end the loop.
  const std::vector<Row> rows = {
      {"prose naming the fire body", prose, ArmOutcome::Miss, true, false, {}},
      {"fire body with a bad uuid", bad_fire, ArmOutcome::Miss, true, false,
       {"[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
        "[FIRE-EC] payload parse failed (body_len=" + std::to_string(bad_fire.size()) + "); falling through to MSG dispatch"}},
      {"fire body from another sender", foreign_fire, ArmOutcome::Miss, true, false,
       {"[FIRE-EC] sender is not Self (body_len=" + std::to_string(foreign_fire.size()) +
        "); falling through to MSG dispatch"}},
      {"valid fire body", kFire, ArmOutcome::Miss, false, false,
       {std::string("[FIRE-EC] dispatching: prior_session=") + kUuid + " forward_to_self=true source=clear"}},
      {"signoff", kSignoff, ArmOutcome::Miss, false, true, {}},
      {"drop consumed", drop, ArmOutcome::Continue, false, false, {}},
      {"signoff drop", drop, ArmOutcome::BreakLoop, false, true,
       {"file_drop signoff teardown — breaking inner-poll loop"}},
      {"drop that did not parse", drop, ArmOutcome::Miss, true, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's run removed the marker in its cleanup, so it is written again.
    test_support::write_file(ready(), "");
    // Without this, logged() could find a line that an earlier row wrote.
    fs::remove(home() / "logs" / "psyche-wrapper-t.log");
    fed.clear();
    forced.clear();
    finals.clear();
    polls = {out(row.output), out(kAlice)};
    drop_outcome = row.drop;
    auto s = state();
    run(s);
    // Built in poll order: the row's own text if it is fed, then the later message if the loop
    // lives to read it.
    std::vector<std::string> want_fed;
    if (row.fed) want_fed.push_back(row.output);
    if (!row.loop_ends) want_fed.push_back(kAlice);
    EXPECT_EQ(fed, want_fed);
    EXPECT_EQ(forced.size(), row.output == kFire ? 1u : 0u);
    // Only the envelope goes through final_session here, and unchanged; for a signoff drop the
    // arm's BreakLoop is all the loop gets.
    EXPECT_EQ(finals, row.output == kSignoff ? std::vector<std::string>{kSignoff} : std::vector<std::string>{});
    for (const auto& line : row.lines) EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
  }
}

TEST_F(LoopTest, MarkersAreRelayedFromThePsychesPerch) {
  // A reply to this sender would land in the Psyche's own perch, so it has to go to Self.
  const std::string from_own_perch = "<EVENT type=\"msg\" from=\"t-psyche\">echo</EVENT>";
  polls = {out(kAlice), out(kPulse), out(kPulse), out(from_own_perch)};
  answers = {"[REPLY]hi alice[/REPLY] and [NOTIFY]told alice[/NOTIFY][BOGUS]x[/BOGUS]", "[REPLY]to self[/REPLY]",
             std::nullopt, "[REPLY]never to itself[/REPLY]"};
  recovery_answer = "[NOTIFY]recovered[/NOTIFY]";
  auto s = state();
  run(s);
  using D = std::tuple<std::string, std::string, std::string>;
  // The first answer gives a REPLY to the sender alice and a NOTIFY to t, and the unknown BOGUS
  // marker is ignored. A pulse has no sender, so its REPLY goes to t. The second pulse gets no
  // answer, and the text from the recovery is relayed in the same way. The last reply is turned
  // from t-psyche to t.
  EXPECT_EQ(delivered, (std::vector<D>{D{"alice", "t-psyche", "hi alice"}, D{"t", "t-psyche", "told alice"},
                                       D{"t", "t-psyche", "to self"}, D{"t", "t-psyche", "recovered"},
                                       D{"t", "t-psyche", "never to itself"}}));
  EXPECT_EQ(recoveries, 1) << "only the pulse without an answer is recovered";
  EXPECT_TRUE(logged("[MARKER] REPLY to alice: 8 chars"));
  EXPECT_TRUE(logged("[MARKER] NOTIFY to t: 10 chars"));
}

TEST_F(LoopTest, DailyRefreshOnlyAfterMoreThanADay) {
  // The limit is strict: exactly 86400 s is not enough, one second more is.
  for (auto [age, refreshed] : {std::pair{86400, false}, std::pair{86401, true}}) {
    SCOPED_TRACE(age);
    test_support::write_file(ready(), "");
    inits = 0;
    polls = {out(kAlice)};
    auto s = state();
    s.hydrated_from_handoff = true;  // no priming of its own
    s.last_fresh_launch = now_ - std::chrono::seconds(age);
    run(s);
    EXPECT_EQ(inits, refreshed ? 1 : 0);
    if (refreshed) {
      // The scripted init_session does not set this, so the loop itself must, and from the
      // injected clock.
      EXPECT_EQ(s.last_fresh_launch, now_);
    }
  }
}

TEST_F(LoopTest, OrphanAndMissingReadyEndTheLoopBeforeAPoll) {
  // Zero makes the first check report an orphan, before the scripted message can be polled.
  orphan_after = 0;
  polls = {out(kAlice)};
  auto s = state();
  run(s);
  EXPECT_TRUE(logged("orphan confirmed, breaking inner-poll loop"));
  EXPECT_EQ(polls_made, 0);

  // With the orphan answer switched off, the missing marker is the only thing left that can end
  // the second run.
  orphan_after.reset();
  fs::remove(ready());
  auto s2 = state();
  run(s2);
  EXPECT_TRUE(logged("ready file gone before poll, exiting"));
  EXPECT_EQ(polls_made, 0);
}

TEST_F(LoopTest, InnerPollRunsTheProgramWithTheWrapperMarker) {
  test_support::FakeClaude fake;  // stands in for the program itself here
  test_support::ScopedEnv env;
  for (const auto& [k, v] : fake.env()) env.set(k, v);
  // Windows ignores case in variable names, so there this entry names the same variable as the
  // marker, and the poll must replace its value and not add a second one. Elsewhere it is a
  // separate variable.
  env.set("yav_under_wrapper", "0");
  fake.script({test_support::FakeReply::raw("<EVENT type=\"msg\" from=\"a\">x</EVENT>\n")});
  auto s = state();
  s.exe = fake.bin_dir() / "claude";
  s.exe += test_support::windows_binaries() ? ".exe" : "";
  // Takes the place of the 1200 s interval given to create, so the arguments checked below carry
  // 90.
  s.next_pulse_override = 90;
  auto result = live::wrapper::loop::poll_psyche(s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, 0);
  EXPECT_EQ(result->second, "<EVENT type=\"msg\" from=\"a\">x</EVENT>\n");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, live::wrapper::loop::poll_args("t-psyche", 90));
  EXPECT_EQ(calls[0].env.at("YAV_UNDER_WRAPPER"), "1");
  EXPECT_TRUE(logged("poll exited code=0 stderr="));

  // A poll that outlives its period by a host run's limit is ended and counts as empty.
  fake.script({}, test_support::FakeReply::hang());
  // With a pulse of 0 the allowed time is just the 500 ms set below, which the log line shows as
  // 1s.
  s.next_pulse_override = 0;
  s.host_run_limit = std::chrono::milliseconds(500);
  result = live::wrapper::loop::poll_psyche(s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->second, "");
  EXPECT_TRUE(logged("poll ended after 1s without finishing: counted as an empty poll")) << log_text();

  s.exe = home() / "missing";
  // A program that cannot be started gives no result at all, unlike a poll that hung, which gives
  // an empty one. The loop ends on the former and tolerates a few of the latter.
  EXPECT_FALSE(live::wrapper::loop::poll_psyche(s));
  EXPECT_NE(log_text().find("poll spawn FAILED: "), std::string::npos);
}

}  // namespace

namespace {

// A held message is flagged delivered only once a run answered it; until then each poll gives it
// again, after the recovery and a pause that doubles.
TEST_F(LoopTest, AHeldMessageIsSettledOnlyOnceARunAnswersIt) {
  const fs::path yavery = home() / "yavery";
  ASSERT_TRUE(common::spool::spool_message("t-psyche", "alice", "hello", yavery));
  auto rows = common::spool::peek_all("t-psyche", yavery);
  ASSERT_TRUE(rows && rows->size() == 1);
  const std::int64_t id = (*rows)[0].id;
  // The same message three times under the same row id, as a poll would give a row that is still
  // undelivered.
  polls = {out(kAlice), out(kAlice), out(kAlice)};
  held_rows = {id, id, id};
  runs_ok = {false, false, true};
  // The last answer is an empty string, which still counts as an answer: it needs no recovery and
  // settles the row. The two runs without one cause the two recoveries and the pauses of 2 s and 4
  // s.
  answers = {std::nullopt, std::nullopt, std::string("")};
  WrapperState s = state();
  run(s);
  EXPECT_EQ(fed.size(), 3u);
  EXPECT_EQ(recoveries, 2);
  EXPECT_NE(std::find(slept.begin(), slept.end(), std::chrono::milliseconds(2000)), slept.end());
  EXPECT_NE(std::find(slept.begin(), slept.end(), std::chrono::milliseconds(4000)), slept.end());
  EXPECT_TRUE(logged("spool row " + std::to_string(id) + " not answered; retrying in 2s")) << log_text();
  // An empty list shows that the row was marked delivered after the third run.
  rows = common::spool::peek_all("t-psyche", yavery);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// A cold start whose first session finds no host command line ends before its first poll.
TEST_F(LoopTest, ColdStartWithoutTheHostEndsBeforeAPoll) {
  polls = {out(kAlice)};
  auto a = arms();
  // Replaces the usual priming: no session id is set, only the sign that the host program was not
  // found.
  a.init_session = [this](WrapperState& s) {
    ++inits;
    s.host_missing = true;
  };
  auto s = state();
  live::wrapper::loop::run(s, a);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(polls_made, 0);
  EXPECT_TRUE(logged("claude not found on PATH: no Psyche session can run, exiting")) << log_text();
  EXPECT_FALSE(fs::exists(ready())) << "cleanup takes the perch offline";
}

// A host that goes missing later is waited for: the loop ends only at a message answered while
// it has been missing for the limit, counted afresh once it was found again.
TEST_F(LoopTest, AHostMissingForTheLimitEndsTheLoop) {
  constexpr auto step = std::chrono::minutes(6);
  // One step stays below the limit and two reach it, which the script below relies on; a changed
  // limit fails here at compile time and not as a puzzling count.
  static_assert(step < live::wrapper::loop::HOST_MISSING_LIMIT && 2 * step >= live::wrapper::loop::HOST_MISSING_LIMIT);
  polls = {out(kAlice), out(kAlice), out(kAlice), out(kAlice), out(kAlice), out(kAlice)};
  // The first message starts the count and the second, with the host found, clears it. The third
  // starts it again, the fourth comes 6 minutes later and is still within the limit, and the fifth
  // comes at 12 minutes and ends the loop. Five messages are fed, one poll is left over, and the
  // warning appears twice, once for each start of the count.
  std::deque<bool> missing = {true, false, true, true, true, true};
  auto a = arms();
  auto inner = a.resume_session;
  a.resume_session = [&](WrapperState& s, std::string_view text) {
    // Time passes inside the run, so the loop already sees the later time when it looks at
    // host_missing afterwards.
    now_ += step;
    s.host_missing = missing.front();
    missing.pop_front();
    return inner(s, text);
  };
  auto s = state();
  live::wrapper::loop::run(s, a);
  EXPECT_EQ(fed.size(), 5u) << log_text();
  EXPECT_EQ(polls.size(), 1u);
  EXPECT_EQ(count("claude not found on PATH; the wrapper ends if it is still missing in 10 minutes"), 2u);
  EXPECT_TRUE(logged("claude not found on PATH for 10 minutes: no Psyche session can run, exiting loop")) << log_text();
  EXPECT_FALSE(fs::exists(ready()));
}

// A held control text is settled once the wrapper has acted on it; one whose run failed stays.
TEST_F(LoopTest, AHeldControlTextIsSettledAndAnUnansweredMessageStays) {
  const fs::path yavery = home() / "yavery";
  ASSERT_TRUE(common::spool::spool_message("t-psyche", "t", kFire, yavery));
  ASSERT_TRUE(common::spool::spool_message("t-psyche", "alice", "hello", yavery));
  auto rows = common::spool::peek_all("t-psyche", yavery);
  ASSERT_TRUE(rows && rows->size() == 2);
  polls = {out(kFire), out(kAlice)};
  // Ids are paired with the polls in spool order: the request first, then alice's message.
  held_rows = {(*rows)[0].id, (*rows)[1].id};
  // One entry is enough, because the request is handled without a session run and only alice's
  // message reaches resume_session.
  runs_ok = {false};
  WrapperState s = state();
  run(s);
  EXPECT_EQ(forced.size(), 1u);
  rows = common::spool::peek_all("t-psyche", yavery);
  ASSERT_TRUE(rows);
  // The request's row is gone although no session answered it, while the message whose run failed
  // is still there for a later poll.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "hello");
}

}  // namespace
