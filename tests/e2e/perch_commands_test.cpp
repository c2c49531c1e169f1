// send, reply, list, list-working and doctor run as the built binary over a temporary home.
#include <set>
#include <sstream>

#include "common/spool.hpp"
#include "common/time.hpp"
#include "e2e/perch_fixture.hpp"
#include "platform/socket.hpp"

namespace e2e {
namespace {

using test_support::write_file;

// The tests fill a temporary home with perch records, registry rows and spools, run the yav binary
// on it, and check its status, its output and what it leaves on disk. The state is written and
// read back through the common library in the test process, so a command's effect is judged apart
// from what it prints. listed_ids turns a printed table into a set, so the order of rows plays no
// part in the comparisons.
class PerchCommandsTest : public PerchHomeTest {
 protected:
  std::vector<common::spool::SpooledMessage> spooled(const std::string& id) {
    // A failed read is recorded as a failure and gives an empty list, so callers assert the size
    // before they index into it.
    auto rows = common::spool::peek_all(id, yavery());
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<common::spool::SpooledMessage>{};
  }
};

// The ids in the first column of a list table, header left out.
std::set<std::string> listed_ids(const std::string& out) {
  std::set<std::string> ids;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  if (line == "no perches") return ids;
  // rfind with position 0 can match only at the start, so this is a prefix test. Empty output
  // fails here too, as the line is then empty.
  EXPECT_EQ(line.rfind("ID ", 0), 0u) << line;
  while (std::getline(in, line)) ids.insert(line.substr(0, line.find(' ')));
  return ids;
}

TEST_F(PerchCommandsTest, ListSkipsADeeplyNestedRecord) {
  add_perch("on", true);
  // The brackets balance, 524288 of each, so only the depth is unusual: a parser that recursed
  // once per level could run out of stack. Status 0 and the listed "on" show that the record is
  // passed over and the run goes on.
  write_file(perch("deep") / "info.json", std::string(512 * 1024, '[') + std::string(512 * 1024, ']'));
  write_file(perch("deep") / "ready", "");
  auto r = yav({"list", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listed_ids(r.out), std::set<std::string>{"on"});
}

TEST_F(PerchCommandsTest, ListModesAndTheHereFilter) {
  EXPECT_EQ(yav({"list"}).out, "no perches\n");
  // Read before the record is written, so that together with the reading after the listing it
  // brackets the age shown.
  const std::int64_t added = common::time::now_secs();
  add_perch("on", true, PidValue::Text("BUSY"), PerchState::Listener, "sess", {"demo_repo"});
  add_perch("mine", true, PidValue::Number(platform::process::current_pid()), PerchState::Listener, "sess", {"other"});
  // Has to stay held through the list runs below: "mine" records a number as its pid, and a living
  // process alone does not make it online.
  auto mine = hold_poll_lock("mine");
  add_perch("off", false, PidValue::Text("BUSY"), PerchState::Listener, "sess", {"demo_repo"});
  // Marked ready, yet expected among the offline ones because its process is gone.
  add_perch("deadpid", true, PidValue::Number(kDeadPid));
  write_file(perch("junk") / "info.json", "{not valid json");
  write_file(perch("junk") / "ready", "");
  // The runs below start in this directory, and --here keeps the perches whose history holds its
  // name: "on" and "off", but not "mine" with "other" or "deadpid" with no history.
  fs::create_directories(home() / "demo_repo");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::set<std::string> ids;
  } cases[] = {
      {"default online", {"list"}, {"on", "mine"}},
      {"all", {"list", "--all"}, {"on", "mine", "off", "deadpid"}},
      {"offline", {"list", "--offline"}, {"off", "deadpid"}},
      {"here", {"list", "--here"}, {"on"}},
      {"here all", {"list", "--all", "--here"}, {"on", "off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = yav(c.args, "", home() / "demo_repo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(listed_ids(r.out), c.ids) << r.out;
  }
  auto table = yav({"list"}).out;
  const std::int64_t listed = common::time::now_secs();
  EXPECT_NE(table.find("listener  online"), std::string::npos) << table;
  // Started when it was written: its age is the time since then, however long this test ran.
  std::set<std::string> ages;
  // With added at 100 and listed at 102, the texts for 0, 1 and 2 seconds are all accepted.
  for (std::int64_t d = 0; d <= listed - added; ++d) ages.insert(common::time::relative_time(0, d));
  std::istringstream rows(table);
  std::string age;
  // The age is what follows the last double space, so single spaces inside it are kept. Without a
  // row for "on" it stays empty.
  for (std::string line; std::getline(rows, line);)
    if (line.starts_with("on ")) age = line.substr(line.rfind("  ") + 2);
  EXPECT_TRUE(ages.contains(age)) << table;
  EXPECT_NE(yav({"list", "--all", "--offline"}).status, 0);
}

TEST_F(PerchCommandsTest, ListWorkingShowsOnlineWorkersOfOneSelf) {
  add_perch("boss", true);
  add_perch("boss-w1", true, PidValue::Text("BUSY"), PerchState::Working);
  add_perch("boss-w2", false, PidValue::Text("BUSY"), PerchState::Working);
  // Its id begins with "boss-" as well, yet the filter "boss" must leave it out, which a plain
  // prefix match would not do.
  add_perch("boss-x-w3", true, PidValue::Text("BUSY"), PerchState::Working);
  add_perch("other-w4", true, PidValue::Text("BUSY"), PerchState::Working);
  EXPECT_EQ(listed_ids(yav({"list-working"}).out), (std::set<std::string>{"boss-w1", "boss-x-w3", "other-w4"}));
  EXPECT_EQ(listed_ids(yav({"list-working", "boss"}).out), (std::set<std::string>{"boss-w1"}));
  // A well-formed id without workers is an empty result, while a malformed one is an error.
  EXPECT_EQ(yav({"list-working", "nobody"}).out, "no perches\n");
  auto bad = yav({"list-working", "../boss"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: invalid agent_id '../boss': must match [A-Za-z0-9_-]{1,64}\n");
}

TEST_F(PerchCommandsTest, SendToAnOfflinePerchSpoolsIt) {
  add_perch("bob", false);
  // The line end is cut off before the body is stored, CR included.
  auto r = yav({"send", "bob", "alice"}, "hello bob\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "hello bob");
  EXPECT_TRUE(fs::exists(perch("bob") / ".has-messages"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string from;
  } senders[] = {
      {"anonymous", {"send", "bob"}, ""},
      {"reply-to", {"send", "bob", "--reply-to", "carol"}, "carol"},
      {"same twice", {"send", "bob", "carol", "--reply-to", "carol"}, "carol"},
      {"deliver alias", {"deliver", "bob", "dave"}, "dave"},
  };
  for (const auto& c : senders) {
    SCOPED_TRACE(c.name);
    // Messages pile up in the same spool from case to case, so each send is judged by one more row
    // and by the last row's content.
    auto before = spooled("bob").size();
    auto s = yav(c.args, c.name);
    EXPECT_EQ(s.status, 0) << s.err;
    auto after = spooled("bob");
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().from_id, c.from);
    EXPECT_EQ(after.back().body, c.name);
  }
}

TEST_F(PerchCommandsTest, RefusedSendsLeaveNothingBehind) {
  // The empty body consists of line ends alone. In the last one, 0xE9 opens a three-byte UTF-8
  // sequence that nothing continues.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {"two senders", {"send", "bob", "alice", "--reply-to", "carol"}, "x",
       "error: FROM 'alice' and --reply-to 'carol' name different senders\n"},
      {"bad target", {"send", "../bob", "alice"}, "x",
       "error: invalid agent_id '../bob': must match [A-Za-z0-9_-]{1,64}\n"},
      {"bad sender", {"send", "bob", "a b"}, "x", "error: invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}\n"},
      {"empty body", {"send", "bob", "alice"}, "\n\r\n",
       "error: empty message body (pipe the message on standard input)\n"},
      {"not utf-8", {"send", "bob", "alice"}, "caf\xe9", "error: message body is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = yav(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // A send that is accepted creates the spool even for an id without a perch, as the reply test
    // shows, so a missing directory means the refusal came before any write.
    EXPECT_FALSE(fs::exists(perch("bob")));
  }
}

TEST_F(PerchCommandsTest, DeferredSendMakesNoConnection) {
  add_perch("bob", true);
  auto listener = platform::socket::listen_loopback();
  ASSERT_TRUE(listener);
  auto address = platform::socket::local_address(*listener);
  ASSERT_TRUE(address);
  // The row leads to a real listening socket, so a direct delivery would have somewhere to
  // connect.
  add_row("bob", platform::process::current_pid(), platform::socket::to_string(*address));

  auto r = yav({"send", "bob", "alice", "--deferred"}, "later");
  EXPECT_EQ(r.status, 0) << r.err;
  // A listening socket turns readable when a connection waits to be accepted, so an attempt would
  // show here although the sender has already ended.
  EXPECT_FALSE(platform::socket::wait_readable(*listener, 300));
  auto all = common::spool::pending_count("bob", yavery());
  auto direct = common::spool::pending_count_non_deferred("bob", yavery());
  ASSERT_TRUE(all && direct);
  // The row counts among all pending ones but not among the non-deferred: it was stored as
  // deferred.
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(*direct, 0);
}

TEST_F(PerchCommandsTest, DeprecatedReplySendsFromMyId) {
  auto r = yav({"reply", "bob", "alice"}, "thanks");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "warning: `yav reply` is deprecated; use `yav send TARGET --reply-to ME` instead\n");
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "thanks");
}

TEST_F(PerchCommandsTest, DoctorReportsFixesAndLeavesSpoolsAlone) {
  auto healthy = yav({"doctor"});
  EXPECT_EQ(healthy.status, 0) << healthy.out;
  EXPECT_NE(healthy.out.find("home: "), std::string::npos);
  EXPECT_TRUE(healthy.out.ends_with("healthy\n")) << healthy.out;

  add_perch("live", true, PidValue::Number(platform::process::current_pid()));
  add_row("live", platform::process::current_pid());
  // Held through both doctor runs. Without it "live" would look like "idle" below, whose row also
  // names a living process.
  auto live = hold_poll_lock("live");
  // A living process at a row's id is no poll of a perch whose poll lock nobody holds.
  add_perch("idle", false);
  add_row("idle", platform::process::current_pid());
  add_perch("dead", true, PidValue::Number(kDeadPid));
  // "dead" is wrong in two places, its row and its ready marker, and each gets a line of its own.
  add_row("dead", kDeadPid);
  add_row("ghost", platform::process::current_pid());
  write_file(perch("bad") / "spool.db", std::string(4096, 'x'));
  // A directory stands where the spool file belongs, which is reported differently from a regular
  // file with damaged content.
  fs::create_directories(perch("odd") / "spool.db");

  auto found = yav({"doctor"});
  EXPECT_EQ(found.status, 1);
  for (const char* line : {"stale registry row: dead (process 4000000000 is gone)\n", "stale registry row: ghost (no perch)\n",
                           "stale registry row: idle (no poll runs)\n",
                           "dead perch: dead (marked ready, its process is gone)\n", "spool failed quick_check: bad (",
                           "spool unreadable: odd (not a regular file)\n"})
    EXPECT_NE(found.out.find(line), std::string::npos) << line << "\n" << found.out;
  EXPECT_EQ(found.out.find("live"), std::string::npos) << found.out;
  // Without --fix the findings are only reported, so the marker is still there.
  EXPECT_TRUE(fs::exists(perch("dead") / "ready"));

  auto fixed = yav({"doctor", "--fix"});
  EXPECT_EQ(fixed.status, 1) << fixed.out;  // the damaged spool remains
  EXPECT_NE(fixed.out.find("stale registry row: ghost (no perch) (fixed)\n"), std::string::npos) << fixed.out;
  EXPECT_FALSE(fs::exists(perch("dead") / "ready"));
  // The fix takes the marker and the row but keeps the record: the perch goes offline and is not
  // deleted.
  EXPECT_TRUE(fs::exists(perch("dead") / "info.json"));
  EXPECT_FALSE(common::registry::lookup_pid("dead", yavery()).has_value());
  EXPECT_FALSE(common::registry::lookup_pid("ghost", yavery()).has_value());
  EXPECT_FALSE(common::registry::lookup_pid("idle", yavery()).has_value());
  EXPECT_TRUE(common::registry::lookup_pid("live", yavery()).has_value());
  EXPECT_TRUE(fs::exists(perch("bad") / "spool.db"));

  // The fix leaves damaged spools in place, so the test removes them itself. The healthy run that
  // follows shows that the other repairs lasted.
  fs::remove_all(perch("bad"));
  fs::remove_all(perch("odd"));
  auto after = yav({"doctor"});
  EXPECT_EQ(after.status, 0) << after.out;
}

}  // namespace
}  // namespace e2e
