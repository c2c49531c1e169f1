/*
 * Exercises timed alarms from the command line to delivery. A command resolves its body from
 * words, a file or stdin, and adds an entry to the owner's pulse file; a drain later fires what is
 * due into the owner's spool and removes it from both the file and the caller's cache. The pulse
 * file is shared by writers and the draining poll, so the tests pin down its format, its tolerance
 * of bad content, and that no alarm is lost or fired twice. Times are taken relative to now_secs()
 * where being due matters.
 */
#include "yav/new_alarm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "support/zone.hpp"

namespace {

namespace fs = std::filesystem;
using namespace yav::new_alarm;
using test_support::read_file;
using test_support::write_file;

// Bodies of the undelivered messages in a perch's spool, oldest first.
std::vector<std::string> spooled_bodies(const std::string& perch) {
  auto rows = common::spool::peek_all(perch, common::yavery::yavery_dir());
  // EXPECT is needed here because the ASSERT macros return without a value and so cannot be used
  // in a function that returns one. On failure the helper returns an empty list and the caller's
  // size check fails as well.
  EXPECT_TRUE(rows) << rows.error();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) {
      EXPECT_EQ(r.from_id, perch) << "an alarm comes from its owner";
      out.push_back(r.body);
    }
  return out;
}

// The reminder text at the end of a "TIMED PULSE (...): text" body.
std::string reminder_of(const std::string& body) {
  // The first "): " ends the parenthesised stamps, so a reminder that contains the same characters
  // is still returned whole. A body without the marker comes back unchanged, which makes a
  // comparison fail with the full text visible.
  auto pos = body.find("): ");
  return pos == std::string::npos ? body : body.substr(pos + 3);
}

class BodyTest : public test_support::TempHomeTest {
 protected:
  // Returns the path as UTF-8 text, the form that resolve_body takes and that its error messages
  // quote.
  std::string file(const std::string& name, const std::string& contents) {
    auto p = home() / name;
    write_file(p, contents);
    return common::utf8::from_path(p);
  }
};

// Words win over the file, and the file wins over stdin. A source made only of blanks does not
// count as words, including the ideographic space U+3000, but blanks around real words are kept: "
// padded" and "text " join to " padded text ". Line ends are stripped only at the end of file and
// stdin text.
TEST_F(BodyTest, FirstSourceThatApplies) {
  std::string from_file = file("m.txt", "from file\r\n\n");
  std::string inner_newlines = file("n.txt", "line one\nline two\n");
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::optional<std::string> message_file;
    std::string stdin_text;
    std::string body;
  };
  const Row rows[] = {
      {"words joined", {"hello", "world"}, from_file, "stdin", "hello world"},
      {"words keep their own blanks", {" padded", "text "}, std::nullopt, "", " padded text "},
      {"blank words fall through to the file", {" ", "\t"}, from_file, "stdin", "from file"},
      {"unicode blank falls through", {"\xE3\x80\x80"}, from_file, "", "from file"},
      {"file keeps inner line ends", {}, inner_newlines, "", "line one\nline two"},
      {"stdin without words or file", {}, std::nullopt, "piped body\r\n", "piped body"},
      {"blank words fall through to stdin", {"  "}, std::nullopt, "piped", "piped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.stdin_text);
    auto got = resolve_body(row.words, row.message_file, in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.body);
  }
}

// Once a message file is named, its failure is final: the command does not fall back to stdin,
// even though text is waiting there.
TEST_F(BodyTest, Errors) {
  std::string only_newline = file("empty.txt", "\n");
  std::string not_utf8 = file("bad.txt", "caf\xE9\n");
  std::string missing = common::utf8::from_path(home() / "missing.txt");
  struct Row {
    const char* name;
    std::optional<std::string> message_file;
    std::string stdin_text;
    std::string error_prefix;
  };
  const Row rows[] = {
      {"empty file", only_newline, "unread", "NEW-ALARM-INVALID: message file " + only_newline + " is empty"},
      {"missing file", missing, "unread", "NEW-ALARM-INVALID: cannot read message file " + missing + ": "},
      {"file not UTF-8", not_utf8, "unread",
       "NEW-ALARM-INVALID: cannot read message file " + not_utf8 + ": stream did not contain valid UTF-8"},
      {"empty stdin", std::nullopt, "\r\n",
       "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."},
      {"stdin not UTF-8", std::nullopt, "\xFF",
       "NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.stdin_text);
    auto got = resolve_body({}, row.message_file, in);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(row.error_prefix)) << got.error();
    // A prefix ending in ": " leaves the system's reason open, because its wording differs between
    // platforms. The test only requires that some reason follows.
    if (row.error_prefix.ends_with(": ")) {
      EXPECT_GT(got.error().size(), row.error_prefix.size()) << "the reason follows";
    }
    if (row.message_file) {
      EXPECT_EQ(in.tellg(), 0) << "stdin is never read when a message file is named";
    }
  }
}

// A Unix-style root counts as rewritten only with a known directory or a lowercase drive letter,
// so "/c/Users/x" matches and "/C/Users/x" does not. A drive path alone is not enough either:
// "C:/Users/me/notes" passes as ordinary text, while "C:/Users/me/GSD-Audit" is caught whatever
// the case of its last part. Leading blanks are skipped, and backslash paths are left alone.
TEST(MsysMangled, RecognisesRewrittenArguments) {
  struct Row {
    const char* body;
    bool mangled;
  };
  const Row rows[] = {
      {"/usr/local/bin/foo", true},
      {"/mingw64/bin/bar", true},
      {"/mingw32/x", true},
      {"/c/Users/x", true},
      {"  /d/data", true},
      {"C:/Program Files/Git/gsd-plan-phase 19", true},
      {"D:/Program Files/Git/foo", true},
      {"C:/Users/me/gsd-audit-uat", true},
      {"C:/Users/me/GSD-Audit", true},
      {"C:/tmp/kdt:live-foo", true},
      {"e:/x/Claude/y", true},
      {"Check if CI pipeline finished", false},
      {"Review PR #42 before EOD", false},
      {"/gsd-plan-phase 19 --research", false},
      {"//gsd-plan-phase 19", false},
      {"C:/Users/me/notes", false},
      {"C:\\Program Files\\Git\\x", false},
      {"/C/Users/x", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(is_msys_mangled(row.body), row.mangled);
  }
}

class PulseFileTest : public test_support::TempHomeTest {
 protected:
  fs::path path() { return pulse_path("alice"); }
};

// The exact bytes matter here: no spaces or final newline, keys in a fixed order, quotes and line
// feeds escaped, and non-ASCII text written as raw UTF-8. An empty list is still written as "[]"
// rather than as an empty file.
TEST_F(PulseFileTest, WritesCompactJson) {
  write_back(path(), {});
  EXPECT_EQ(read_file(path()), "[]");
  write_back(path(), {{1774798200, "first"}, {-5, "a \"quoted\"\nline \xE2\x80\x94 done"}});
  EXPECT_EQ(read_file(path()),
            "[{\"epoch\":1774798200,\"message\":\"first\"},"
            "{\"epoch\":-5,\"message\":\"a \\\"quoted\\\"\\nline \xE2\x80\x94 done\"}]");
}

TEST_F(PulseFileTest, RoundTripKeepsOrderAndGivesTime) {
  // The later epoch comes first on purpose, so sorting on write or on load would make the
  // comparison fail.
  std::vector<PulseEntry> entries{{200, "first"}, {100, "second"}};
  write_back(path(), entries);
  auto loaded = load_with_mtime(path());
  EXPECT_EQ(loaded.entries, entries);
  EXPECT_TRUE(loaded.mtime.has_value());
  for (const auto& e : fs::directory_iterator(path().parent_path()))
    EXPECT_EQ(common::utf8::from_path(e.path().filename()).find(".tmp"), std::string::npos) << "no temporary left";
}

TEST_F(PulseFileTest, MissingFileHasNoTime) {
  auto loaded = load_with_mtime(path());
  EXPECT_TRUE(loaded.entries.empty());
  EXPECT_FALSE(loaded.mtime.has_value());
}

// Damage is contained at two levels. A bad element is dropped while its neighbours survive, but
// text that is not a valid UTF-8 JSON array yields no entries at all. An epoch must be written as
// an integer within 64 bits, so 1e3 is refused although its value is whole, and
// 9223372036854775808 is refused for being one above the maximum. Unknown keys are ignored.
TEST_F(PulseFileTest, TolerantReading) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<PulseEntry> entries;
  };
  const Row rows[] = {
      {"any layout", "[\n  { \"message\" : \"m\", \"epoch\" : 7 }\n]\n", {{7, "m"}}},
      {"bad elements skipped",
       R"([{"epoch":1.5,"message":"fraction"},{"epoch":1e3,"message":"exponent"},)"
       R"({"epoch":9223372036854775808,"message":"too big"},{"epoch":-9223372036854775808,"message":"min"},)"
       R"({"epoch":9223372036854775807,"message":"max"},{"message":"no epoch"},{"epoch":2},)"
       R"({"epoch":"3","message":"text epoch"},{"epoch":4,"message":5},3,"x",null,)"
       R"({"epoch":5,"message":"extra","note":true}])",
       {{INT64_MIN, "min"}, {INT64_MAX, "max"}, {5, "extra"}}},
      {"not an array", R"({"epoch":1,"message":"m"})", {}},
      {"not JSON", "[{\"epoch\":1,", {}},
      {"not UTF-8", "[{\"epoch\":1,\"message\":\"\xFF\"}]", {}},
      {"empty file", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path(), row.text);
    auto loaded = load_with_mtime(path());
    EXPECT_EQ(loaded.entries, row.entries);
    // An unreadable file still reports its time, which lets a caller tell it from a missing one.
    EXPECT_TRUE(loaded.mtime.has_value());
  }
}

// The comparison is strict: an entry whose epoch equals now is already due and belongs to firing,
// not to the next wake-up. The list need not be sorted, as the +500 entry after the +9999 one
// shows.
TEST(NextPulseEpoch, SmallestFutureEpoch) {
  std::int64_t now = now_secs();
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now + 9999, "c"}, {now + 500, "b"}}), now + 500);
  EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now, "due, not next"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
}

class FireTest : public test_support::TempHomeTest {};

TEST_F(FireTest, DueEntriesFireInListOrderIntoTheOwnersSpool) {
  std::int64_t now = now_secs();
  PulseEntry later{now + 3600, "later"};
  // List order decides, not age: the entry 10 seconds overdue is spooled before the one 100
  // seconds overdue. The future entry between them shows that an undue entry does not stop the
  // pass.
  auto outcome = fire_expired_inline({{now - 10, "second due"}, later, {now - 100, "first due"}}, "alice");
  EXPECT_EQ(outcome.fired, 2u);
  EXPECT_EQ(outcome.remaining, std::vector<PulseEntry>{later});
  auto bodies = spooled_bodies("alice");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(reminder_of(bodies[0]), "second due");
  EXPECT_EQ(reminder_of(bodies[1]), "first due");
  EXPECT_TRUE(fs::exists(common::yavery::perch_dir("alice") / ".has-messages"));
}

TEST_F(FireTest, TimedPulseBody) {
  std::int64_t epoch = -86400;  // before 1970: due at once, rendered like any other
  // The clock may tick during the call, so the seconds before and after bracket it, and the fired
  // stamp may match any second in that range.
  std::int64_t before = now_secs();
  ASSERT_TRUE(fire_pulse({epoch, "stand up"}, "alice"));
  std::int64_t after = now_secs();
  auto bodies = spooled_bodies("alice");
  ASSERT_EQ(bodies.size(), 1u);
  std::string target = common::time::format_rfc3339_local(platform::clock::to_local(epoch));
  std::string prefix = "TIMED PULSE (target=" + target + "; fired=";
  ASSERT_TRUE(bodies[0].starts_with(prefix)) << bodies[0];
  // What lies between the known prefix and the known tail is the fired stamp alone.
  std::string fired = bodies[0].substr(prefix.size(), bodies[0].size() - prefix.size() - std::string("): stand up").size());
  EXPECT_TRUE(bodies[0].ends_with("): stand up"));
  bool fired_now = false;
  for (std::int64_t t = before; t <= after; ++t)
    fired_now = fired_now || fired == common::time::format_rfc3339_local(platform::clock::to_local(t));
  EXPECT_TRUE(fired_now) << fired;
}

// Both epochs are rendered in one run, so a single offset taken from the current date would get
// one of them wrong. 1768478400 is 12:00 UTC in January, shown as 04:00-08:00; 1782932400 is 19:00
// UTC in July, shown as 12:00-07:00.
TEST_F(FireTest, LocalZoneOffsetIsTheOneInForceAtTheTarget) {
  if (auto why = test_support::switch_to_los_angeles(env_)) GTEST_SKIP() << *why;
  ASSERT_TRUE(fire_pulse({1768478400, "winter"}, "alice"));
  ASSERT_TRUE(fire_pulse({1782932400, "summer"}, "alice"));
  auto bodies = spooled_bodies("alice");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].starts_with("TIMED PULSE (target=2026-01-15T04:00:00-08:00; fired=")) << bodies[0];
  EXPECT_TRUE(bodies[1].starts_with("TIMED PULSE (target=2026-07-01T12:00:00-07:00; fired=")) << bodies[1];
}

TEST_F(FireTest, TraceLinesOnlyWhenTracing) {
  std::int64_t now = now_secs();
  testing::internal::CaptureStderr();
  std::vector<PulseEntry> cache{{now - 1, "quiet"}};
  write_back(pulse_path("alice"), cache);
  drain_due_into_cache(cache, "alice", pulse_path("alice"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The variable is set after a drain in the same process has already run quietly, so the setting
  // must be looked up again and not remembered from the first call.
  env_.set("KDT_TRACE", "1");
  cache = {{now - 1, "loud"}};
  write_back(pulse_path("alice"), cache);
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "alice", pulse_path("alice"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DRAIN-DEBUG] called with 1 entries\n"), std::string::npos) << err;
  EXPECT_NE(err.find(", entries: [(" + std::to_string(now - 1) + ", \"loud\")]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[FIRE] epoch=" + std::to_string(now - 1) + " target="), std::string::npos) << err;
  EXPECT_NE(err.find(" message=loud\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[FIRE] spooled to alice\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[DRAIN-DEBUG] fired=1, remaining=0\n"), std::string::npos) << err;
}

class DrainTest : public test_support::TempHomeTest {
 protected:
  fs::path path() { return pulse_path("alice"); }
};

// An empty cache returns before the lock is taken, so polling an owner without alarms leaves no
// files behind.
TEST_F(DrainTest, EmptyCacheTouchesNoFile) {
  std::vector<PulseEntry> cache;
  drain_due_into_cache(cache, "alice", path());
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(fs::exists(lock_path(path())));
}

TEST_F(DrainTest, FiredEntriesLeaveFileAndCache) {
  std::int64_t now = now_secs();
  std::vector<PulseEntry> cache{{now - 60, "fire-me"}, {now + 3600, "stay"}};
  write_back(path(), cache);
  drain_due_into_cache(cache, "alice", path());
  EXPECT_EQ(cache, (std::vector<PulseEntry>{{now + 3600, "stay"}}));
  EXPECT_EQ(read_file(path()), "[{\"epoch\":" + std::to_string(now + 3600) + ",\"message\":\"stay\"}]");
  auto bodies = spooled_bodies("alice");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(reminder_of(bodies[0]), "fire-me");
}

TEST_F(DrainTest, NothingDueLeavesFileAlone) {
  std::int64_t now = now_secs();
  // The content is deliberately not valid JSON: had the drain loaded and rewritten the file, this
  // text would be gone. With nothing due in the cache, the file is not touched.
  write_file(path(), "[not rewritten]");
  std::vector<PulseEntry> cache{{now + 3600, "later"}};
  drain_due_into_cache(cache, "alice", path());
  EXPECT_EQ(read_file(path()), "[not rewritten]");
  EXPECT_EQ(cache.size(), 1u);
}

// The due entry in the cache only triggers the drain; what fires and what stays is decided from
// the file as it is now. Writing back the stale cache would erase both additions. Afterwards the
// cache holds the file's remaining entries, including one it had never seen.
TEST_F(DrainTest, KeepsEntriesAddedAfterTheCacheWasRead) {
  std::int64_t now = now_secs();
  std::vector<PulseEntry> cache{{now - 5, "due"}};
  write_back(path(), cache);
  ASSERT_TRUE(add_entry(path(), {now + 3600, "added meanwhile"}));
  ASSERT_TRUE(add_entry(path(), {now - 1, "added, already due"}));
  drain_due_into_cache(cache, "alice", path());
  std::vector<PulseEntry> left{{now + 3600, "added meanwhile"}};
  EXPECT_EQ(load_with_mtime(path()).entries, left);
  EXPECT_EQ(cache, left);
  auto bodies = spooled_bodies("alice");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(reminder_of(bodies[0]), "due");
  EXPECT_EQ(reminder_of(bodies[1]), "added, already due");
}

TEST_F(DrainTest, FailedSpoolWriteKeepsTheAlarm) {
  std::int64_t now = now_secs();
  // A file where the perch directory should be makes every spool write fail.
  fs::path perch = common::yavery::perch_dir("alice");
  write_file(perch, "in the way");
  std::vector<PulseEntry> cache{{now - 5, "retry me"}};
  write_back(path(), cache);
  testing::internal::CaptureStderr();
  drain_due_into_cache(cache, "alice", path());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for alice: ")) << err;
  EXPECT_EQ(cache.size(), 1u);
  // The entry must stay in the file as well as in the cache, since otherwise a restart after a
  // failed write would lose the alarm.
  EXPECT_EQ(load_with_mtime(path()).entries, cache);

  // With the obstacle gone, the next drain delivers the same entry once. The drain itself imposes
  // no waiting time between attempts; that is the job of FireRetry.
  fs::remove(perch);
  drain_due_into_cache(cache, "alice", path());
  EXPECT_TRUE(cache.empty());
  EXPECT_TRUE(load_with_mtime(path()).entries.empty());
  ASSERT_EQ(spooled_bodies("alice").size(), 1u);
}

// Writers add alarms, half of them already due, while the owner's poll keeps draining: every
// alarm ends either fired exactly once or still in the file.
TEST_F(DrainTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  // Taken once, so that now - 1 is due and now + 3600 is not for the whole run. Even values of i
  // are due: 13 of each writer's 25 alarms, or 52 fired and 48 waiting in the end.
  std::int64_t now = now_secs();
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  // The writer number is captured by value, because the loop changes w while the threads are
  // already running.
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::int64_t epoch = i % 2 == 0 ? now - 1 : now + 3600;
        auto added = add_entry(path(), {epoch, "w" + std::to_string(w) + "-" + std::to_string(i)});
        EXPECT_TRUE(added) << added.error();
      }
      // Counted down only after the writer's last add, which keeps the main thread draining for as
      // long as additions can still arrive.
      --writers_left;
    });
  auto drain_once = [&] {
    auto cache = load_with_mtime(path()).entries;
    drain_due_into_cache(cache, "alice", path());
  };
  while (writers_left > 0) drain_once();
  for (auto& t : threads) t.join();
  // An alarm may have been added after the loop's last drain read the file. This pass, with all
  // writers joined, picks it up.
  drain_once();

  // A multiset keeps duplicates, so an alarm fired twice gives a count of 2; a plain set would
  // hide it.
  std::multiset<std::string> fired;
  for (const auto& body : spooled_bodies("alice")) fired.insert(reminder_of(body));
  std::multiset<std::string> waiting;
  for (const auto& e : load_with_mtime(path()).entries) {
    EXPECT_EQ(e.epoch, now + 3600) << e.message << " was due and is still waiting";
    waiting.insert(e.message);
  }
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i) {
      std::string m = "w" + std::to_string(w) + "-" + std::to_string(i);
      SCOPED_TRACE(m);
      if (i % 2 == 0) {
        EXPECT_EQ(fired.count(m), 1u);
        EXPECT_EQ(waiting.count(m), 0u);
      } else {
        EXPECT_EQ(fired.count(m), 0u);
        EXPECT_EQ(waiting.count(m), 1u);
      }
    }
}

class NewAlarmRunTest : public test_support::TempHomeTest {};

TEST_F(NewAlarmRunTest, SchedulesIntoThePulseFile) {
  testing::internal::CaptureStdout();
  std::int64_t before = now_secs();
  EXPECT_EQ(run("alice", "+30m", std::nullopt, {"check", "CI"}), 0);
  EXPECT_EQ(run("alice", "2026-03-29T15:30:00Z", std::nullopt, {"second"}), 0);
  std::int64_t after = now_secs();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("alice"), std::string::npos);
  auto entries = load_with_mtime(pulse_path("alice")).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "check CI");
  // "+30m" is counted from the moment run() reads the clock, which lies between before and after,
  // so the epoch must fall within those two plus 1800 seconds. The absolute time has one exact
  // answer and is compared directly.
  EXPECT_GE(entries[0].epoch, before + 1800);
  EXPECT_LE(entries[0].epoch, after + 1800);
  EXPECT_EQ(entries[1], (PulseEntry{1774798200, "second"}));
}

// The success line's date at both ends of the accepted range (the day depends on the zone).
TEST_F(NewAlarmRunTest, TheSuccessLineShowsTheDateAtBothEndsOfTheRange) {
  // The date prefix stops short of the part that the local zone can change: midnight UTC on the
  // 30th is still the 29th west of Greenwich. The epoch does not depend on the zone and is matched
  // in full.
  struct Row {
    const char* spec;
    const char* date_prefix;
    std::int64_t epoch;
  };
  for (const Row& row : {Row{"9999-12-30T00:00:00Z", " at 9999-12-", 253402128000},
                         Row{"1601-01-03T00:00:00Z", " at 1601-01-0", -11644300800}}) {
    SCOPED_TRACE(row.spec);
    testing::internal::CaptureStdout();
    EXPECT_EQ(run("alice", row.spec, std::nullopt, {"edge"}), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(row.date_prefix), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("(epoch {})", row.epoch)), std::string::npos) << out;
  }
}

TEST_F(NewAlarmRunTest, RefusalsScheduleNothing) {
  struct Row {
    const char* name;
    std::string id;
    std::string spec;
    std::vector<std::string> words;
    std::string error_prefix;
  };
  const Row rows[] = {
      {"id that is a path", "../escape", "+5m", {"x"}, "NEW-ALARM-INVALID: invalid agent_id '../escape'"},
      {"mangled body", "alice", "+5m", {"C:/Program Files/Git/gsd-plan-phase", "19"},
       "NEW-ALARM-INVALID: message body looks rewritten by the Git Bash shell"},
      {"bad time spec", "alice", "soon", {"x"},
       "NEW-ALARM-INVALID: unrecognized time spec 'soon': expected ISO-8601 (2026-03-29T15:30:00) or relative "
       "(+30m, +2h, +1h30m)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(row.id, row.spec, std::nullopt, row.words), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(row.error_prefix)) << err;
  }
  // Checked after all rows: a refused command leaves neither a pulse file nor a lock file in the
  // directory.
  EXPECT_TRUE(fs::is_empty(common::yavery::pulse_dir()));
}

TEST_F(NewAlarmRunTest, BodyErrorEndsTheCommand) {
  auto empty = home() / "empty.txt";
  write_file(empty, "\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("alice", "+5m", empty, {}), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "NEW-ALARM-INVALID: message file " + common::utf8::from_path(empty) + " is empty\n");
  EXPECT_FALSE(fs::exists(pulse_path("alice")));
}

// Time is passed in, so the whole schedule is checked without sleeping. Each failed pass doubles
// the pause, and the step after 32 would be 64 but is held at 60. Testing 1 ms before the end and
// then the end itself shows that the pause is neither shorter nor longer than stated.
TEST(FireRetry, FailedAlarmsAreRetriedAfterAGrowingPauseAndReportedOncePerStreak) {
  using namespace std::chrono_literals;
  yav::new_alarm::FireRetry retry;
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_TRUE(retry.may_try(t));
  EXPECT_TRUE(retry.report());
  // Pauses after each failed pass: 1, 2, 4, ... up to 60 seconds.
  const int pauses[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int pause : pauses) {
    SCOPED_TRACE(pause);
    retry.after_pass(true, t);
    // The first failure of a streak was reportable before this call; from here on the streak stays
    // silent until a pass succeeds.
    EXPECT_FALSE(retry.report());
    EXPECT_FALSE(retry.may_try(t + std::chrono::seconds(pause) - 1ms));
    t += std::chrono::seconds(pause);
    EXPECT_TRUE(retry.may_try(t));
  }
  // A pass that stores everything ends the streak: the next failure is reported, after 1 s.
  retry.after_pass(false, t);
  EXPECT_TRUE(retry.report());
  EXPECT_TRUE(retry.may_try(t));
  retry.after_pass(true, t);
  EXPECT_TRUE(retry.may_try(t + 1s));
}

}  // namespace
