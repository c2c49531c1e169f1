// The session-start hook, session resume and the idle hook as the agent host runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "hooks/resume.hpp"
#include "common/utf8.hpp"
#include "perch_fixture.hpp"
#include "support/held_spool.hpp"
#include "support/os_probe.hpp"

namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using test_support::YavResult;

// Perches are usually recorded with kOld while the hook's input carries kNew by default, so a read
// of the record afterwards tells whether the start moved it. Both must keep the UUID form, since a
// prior id such as "sess" is refused as malformed and sends no trigger.
const std::string kOld = "11111111-2222-3333-4444-555555555555";
const std::string kNew = "0b7d2f8e-4c1a-4d3b-9e6f-2a5c8d1e7f90";

// The arguments go into the JSON unescaped, so they must hold no quote or backslash. Tests that
// need a null, numeric or hostile id spell out their whole input instead.
std::string input(const std::string& source, const std::string& session = kNew) {
  return R"({"session_id":")" + session + R"(","transcript_path":"/x.jsonl","hook_event_name":"SessionStart","source":")" +
         source + R"("})";
}

// Counts matches that do not overlap, as the search goes on behind the one just found: "aa" is in
// "aaaa" 2 times. The needle must not be empty, or the position would never move and the loop
// never end.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Runs the built yav as a child process inside a throwaway home, with a user home, a project
// directory and an environment file of its own below it. Tests put perch records in place, run a
// hook, then read its output and the files it left.
class SessionStartE2E : public e2e::PerchHomeTest {
 protected:
  void SetUp() override {
    PerchHomeTest::SetUp();
    // Values inherited from the shell that runs the tests would steer the child. A set
    // YAV_SKIP_RESUME silences session-resume even when it is empty, for example, so these are
    // unset rather than blanked.
    for (const char* name : {"YAV_SESSION_ID", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_TEAM_NAME", "YAV_SKIP_RESUME",
                             "YAV_HANDOFF_CHILD", "KDT_TRAMPOLINE_GUARD", "YAV_ECHO_COMMUNE", "CLAUDE_PLUGIN_ROOT",
                             "KDT_OVERRIDE_PKG_VERSION", "CLAUDE_ENV_FILE", "CLAUDE_CODE_SESSION_ATTENDED"})
      env_.unset(name);
    fs::create_directories(user());
    fs::create_directories(project());
    // Both names point at the test's own user directory, so a home lookup by either of them ends
    // there. Session start syncs .claude/settings.json below the home, and without this a run
    // could change the settings of whoever runs the tests.
    env_.set("HOME", common::utf8::from_path(user()));
    env_.set("USERPROFILE", common::utf8::from_path(user()));
  }
  fs::path user() const { return home() / "user"; }
  fs::path project() const { return home() / "project"; }
  fs::path env_file() const { return home() / "session.env"; }
  // A missing file reads as empty text, so a check for "" does not tell whether the file was
  // created.
  std::string env_text() const { return test_support::read_file(env_file()).value_or(""); }

  // Runs yav once in the project directory and returns its status and output. args must hold at
  // least the subcommand, as args[0] names the run when it hangs. An empty program leaves the
  // choice of executable to run_yav.
  YavResult hook(const std::vector<std::string>& args, const std::string& stdin_text,
                 std::vector<std::pair<std::string, std::string>> env = {}, fs::path program = {}) {
    test_support::YavRun how;
    how.home = home();
    how.cwd = project();
    how.stdin_text = stdin_text;
    how.env = std::move(env);
    // A caller's own CLAUDE_ENV_FILE wins. Adding the usual one regardless would put the same name
    // into the list twice.
    if (std::none_of(how.env.begin(), how.env.end(), [](const auto& kv) { return kv.first == "CLAUDE_ENV_FILE"; }))
      how.env.emplace_back("CLAUDE_ENV_FILE", common::utf8::from_path(env_file()));
    how.program = std::move(program);
    // Far above any run's time on a busy machine: it only ends a hang.
    how.time_limit = std::chrono::seconds(90);
    YavResult r = test_support::run_yav(args, how);
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // result. The hang is recorded as a failure and the caller still gets what there is.
    EXPECT_FALSE(r.timed_out) << args[0] << " hung";
    return r;
  }
  YavResult start(const std::string& stdin_text, std::vector<std::pair<std::string, std::string>> env = {}) {
    return hook({"plugin-session-start"}, stdin_text, std::move(env));
  }

  // The host process a yav started by this test finds above itself.
  static std::uint32_t host_of_child() {
    // Adds a made-up child of this test process to a real process snapshot and runs the ancestor
    // search from there, so the search climbs the same parents it would for a yav started by
    // hook(). The result is 0 when there is no snapshot or no host is found.
    auto table = platform::process::snapshot();
    if (!table) return 0;
    // The number must belong to no process in the snapshot, or the search could start from the
    // wrong row. It still fits 32 bits, whose limit is 4294967295.
    const std::uint32_t fake = 4000000001u;
    table->push_back({fake, platform::process::current_pid(), "yav", "yav"});
    return common::process::find_host_ancestor(*table, fake).value_or(0);
  }
  // A self perch bound to the host process of our children.
  void add_attached(const std::string& id, PerchState state, PidValue pid, const std::string& session) {
    // The parent is the host that a child of this test would find, which is what makes the perch
    // count as attached. Recording host_of_child() + 1 instead, as other tests do, makes it a
    // perch of another host.
    InfoJson info = InfoJson::make(id, "listen", 0, session, state, host_of_child(), std::nullopt);
    // The pid is either a process number or the text BUSY, and tests choose between them to say
    // whether a living listener is on record. A number alone is not enough for a running listener:
    // its poll lock must be held too.
    info.pid = pid;
    test_support::write_file(perch(id) / "info.json", info.to_json());
    test_support::write_file(perch(id) / "ready", "");
  }
  // The fallback text equals none of the ids used here, so a damaged or missing record fails the
  // caller's comparison instead of passing unnoticed.
  std::string recorded_session(const std::string& id) {
    auto info = common::types::read_info_file(perch(id) / "info.json");
    return info ? info->session_id : "<unreadable>";
  }
  // The context of the one reply line on standard output.
  static std::string context_of(const YavResult& r) {
    // The head is compared as raw text, which also fixes the order of the members. A parsed
    // comparison would let a reordered reply through.
    const std::string head = R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)";
    EXPECT_TRUE(r.out.starts_with(head)) << r.out;
    // The first newline must be the last character, which means one line with its line end. For
    // empty output both sides wrap to npos and agree, so there it is the check of the head that
    // fails.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    auto doc = common::json::parse(r.out);
    if (!doc) {
      ADD_FAILURE() << doc.error() << ": " << r.out;
      return {};
    }
    return doc->value["hookSpecificOutput"]["additionalContext"].get<std::string>();
  }
  // The test process outlives the hooks it waits for, so its pid serves as that of a living
  // listener.
  static std::uint32_t me() { return platform::process::current_pid(); }
};

// The YAV and LIVE lines for a yav whose slashed path ends in `tail`.
::testing::AssertionResult has_exports(const std::string& text, const std::string& tail) {
  // The extension is taken from the executable under test, so the expected names fit the platform.
  // For the tail "/1.11.0/" and no extension, the text must hold /1.11.0/yav and /1.11.0/yav live,
  // each followed by the closing quote and a line end.
  std::string exe = "yav" + test_support::sibling_executable("yav").extension().string();
  for (const std::string& end : {tail + exe + "\"\n", tail + exe + " live\"\n"}) {
    if (text.find(end) == std::string::npos) return ::testing::AssertionFailure() << "no line ending " << end << " in " << text;
  }
  return ::testing::AssertionSuccess();
}

// The order matters: the unattended starts come first in the same home, and the attended one after
// them must still get the primer.
TEST_F(SessionStartE2E, AnUnattendedRunGetsNoQuestionAndLeavesThePrimerForAUser) {
  // The host's headless run (-p) and the wrapper's own runs of it: nobody could answer.
  for (auto env : {std::vector<std::pair<std::string, std::string>>{{"CLAUDE_CODE_SESSION_ATTENDED", "0"}},
                   std::vector<std::pair<std::string, std::string>>{{"YAV_SKIP_RESUME", "1"}}}) {
    SCOPED_TRACE(env[0].first);
    YavResult r = start(input("startup"), env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // This marker is what ends the offer. If an unattended start left it behind, the first start
    // with a user present would go without the primer.
    EXPECT_FALSE(fs::exists(home() / "primer-offered"));
  }
  std::string context = context_of(start(input("startup"), {{"CLAUDE_CODE_SESSION_ATTENDED", "1"}}));
  EXPECT_TRUE(context.starts_with("<kdt-live-auto-pick>")) << context;
  EXPECT_NE(context.find("<kdt-primer>"), std::string::npos);
}

TEST_F(SessionStartE2E, FreshStartExportsProposesAndOffersThePrimerOnce) {
  // The last line has no line end on purpose. The hook has to add one before its own export, or
  // that export would be glued to NO_NEWLINE=1.
  const std::string others = "export OTHER_PLUGIN=\"keep\"\nexport NO_NEWLINE=1";
  test_support::write_file(env_file(), others);

  YavResult r = start(input("startup"));
  EXPECT_EQ(r.status, 0);
  std::string context = context_of(r);
  EXPECT_TRUE(context.starts_with("<kdt-live-auto-pick>\n{\"kind\":\"prompt-new\",\"header\":\"Agent\""))
      << context;
  // The label begins with the name of the directory the hook runs in, so renaming project() may
  // call for a change here.
  EXPECT_NE(context.find("\"label\":\"project-bug-handler\""), std::string::npos);
  EXPECT_NE(context.find(std::string("</kdt-live-auto-pick>\n<kdt-primer>\n  <version>") + YAV_VERSION + "</version>"),
            std::string::npos);
  EXPECT_TRUE(context.ends_with("</kdt-primer>"));

  // Other writers' lines stay as they were; ours follow, the session id as received.
  std::string text = env_text();
  EXPECT_TRUE(text.starts_with(others + "\nexport YAV=\"")) << text;
  EXPECT_TRUE(has_exports(text, "/"));
  EXPECT_TRUE(text.ends_with("export YAV_SESSION_ID=\"" + kNew + "\"\n")) << text;
  // Inside double quotes a shell reads a backslash as an escape, so Windows paths too must be
  // written with forward slashes.
  EXPECT_EQ(text.find('\\'), std::string::npos);

  // The second start appends again; the primer stays offered.
  context = context_of(start(input("startup")));
  EXPECT_TRUE(context.starts_with("<kdt-live-auto-pick>"));
  EXPECT_EQ(context.find("<kdt-primer>"), std::string::npos);
  text = env_text();
  // Two starts leave two copies of our exports, as the hook appends without removing earlier ones.
  // The single OTHER_PLUGIN shows that what was there before is not written a second time.
  EXPECT_EQ(count(text, "export YAV=\""), 2u);
  EXPECT_EQ(count(text, "export LIVE=\""), 2u);
  EXPECT_EQ(count(text, "export YAV_SESSION_ID=\""), 2u);
  EXPECT_EQ(count(text, "OTHER_PLUGIN"), 1u);
}

// The rows separate three outcomes: input with no readable source, which proposes nothing; an id
// that is absent in effect, which is passed over silently; and an id that is present but unsafe,
// which is reported. In each row the YAV and LIVE exports are still written.
TEST_F(SessionStartE2E, InputsWithoutAUsableSessionIdWriteNoSessionLine) {
  struct Row {
    const char* name;
    std::string input;
    bool proposes;  // the source still reads as "startup"
    bool warns;     // an id that is there but unsafe for the shell
  };
  const Row rows[] = {
      {"empty input", "", false, false},
      {"empty object", "{}", false, false},
      {"null id", R"({"session_id":null,"source":"startup"})", true, false},
      {"empty id", R"({"session_id":"","source":"startup"})", true, false},
      {"numeric id", R"({"session_id":5,"source":"startup"})", true, false},
      {"shell code", R"({"session_id":"\"; rm -rf ~; \"","source":"startup"})", true, true},
      {"dollar", R"({"session_id":"$HOME-x","source":"startup"})", true, true},
  };
  // A perch of another host process: nothing may patch or show it.
  InfoJson other = InfoJson::make("other", "listen", 0, kOld, PerchState::Listener, host_of_child() + 1, std::nullopt);
  // The perch differs from an attached one in its parent process alone, so if a start changed its
  // record, it would have to have ignored the host.
  other.pid = PidValue::Text("BUSY");
  test_support::write_file(perch("other") / "info.json", other.to_json());
  test_support::write_file(perch("other") / "ready", "");
  // With the primer marked as offered, no row's output depends on whether it is the first to
  // propose something.
  test_support::write_file(home() / "primer-offered", "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts append, so lines left by the row before would satisfy has_exports even if this start
    // wrote nothing.
    fs::remove(env_file());
    YavResult r = start(row.input);
    EXPECT_EQ(r.status, 0);
    std::string text = env_text();
    EXPECT_TRUE(has_exports(text, "/"));
    EXPECT_EQ(text.find("YAV_SESSION_ID"), std::string::npos) << text;
    // Comparing two truth values checks both directions: the warning must be there for the unsafe
    // ids and must be missing for the null, empty and numeric ones.
    EXPECT_EQ(r.err.find("YAV_SESSION_ID not written") != std::string::npos, row.warns) << r.err;
    if (row.proposes)
      EXPECT_TRUE(context_of(r).starts_with("<kdt-live-auto-pick>"));
    else
      EXPECT_EQ(r.out, "");
    EXPECT_EQ(recorded_session("other"), kOld);
  }
}

TEST_F(SessionStartE2E, AnExecutablePathTheShellWouldReadIsNotExported) {
  // In double quotes a shell would expand $dir, and the exported path would lead somewhere else.
  // The executable is copied here and run from the copy because the exports name the path of the
  // running program.
  fs::path dir = home() / "odd$dir";
  fs::create_directories(dir);
  fs::path copy = dir / test_support::sibling_executable("yav").filename();
  fs::copy_file(test_support::sibling_executable("yav"), copy);
  YavResult r = hook({"plugin-session-start"}, input("resume"), {}, copy);
  EXPECT_EQ(r.status, 0);
  // The whole file is compared, which shows that YAV and LIVE are both left out while the session
  // id, which has nothing to do with the path, is still exported.
  EXPECT_EQ(env_text(), "export YAV_SESSION_ID=\"" + kNew + "\"\n");
  EXPECT_NE(r.err.find("[yav] environment file: executable path holds characters the shell would interpret"),
            std::string::npos)
      << r.err;
}

// Sets up two version directories side by side, runs the older executable and lets the plugin
// manifest name the newer. The checks then follow the move through the environment file, the
// user's settings and the old version directory.
TEST_F(SessionStartE2E, TheTrampolineMovesTheSessionOnAndTheSettingsFollow) {
  fs::path cache = home() / "cache" / "kdt";
  fs::path exe_name = test_support::sibling_executable("yav").filename();
  fs::path running = cache / "1.10.14" / exe_name, newer = cache / "1.11.0" / exe_name;
  fs::create_directories(running.parent_path());
  fs::copy_file(test_support::sibling_executable("yav"), running);
  // The newer executable is plain text, so the content found at the old path later tells whether
  // it was copied there.
  test_support::write_file(newer, "newer build");
  test_support::write_file(cache / "1.11.0" / "hooks" / "hooks.json", "newer hooks");
  fs::path config = home() / "config";
  // The braces build an object whose kdt@morvik member is an array with one object in it:
  // {"plugins":{"kdt@morvik":[{"installPath":"..."}]}}. One pair of braces fewer would lose the
  // array.
  nlohmann::ordered_json manifest = {
      {"plugins", {{"kdt@morvik", {{{"installPath", common::utf8::from_path(cache / "1.11.0")}}}}}}};
  test_support::write_file(config / "plugins" / "installed_plugins.json", manifest.dump());
  const std::string settings = "{\n    \"permissions\" :{\"allow\":[ \"Bash\" ]},\n\"model\":  \"x\"}\n";
  test_support::write_file(user() / ".claude" / "settings.json", settings);
  // The carriage returns catch a rewrite that normalises line ends, as the comparison with this
  // text is exact.
  const std::string others = "export OTHER_PLUGIN=\"a\"\r\n# a comment\r\n";
  test_support::write_file(env_file(), others);

  YavResult r = hook({"plugin-session-start"}, input("resume"), {{"CLAUDE_CONFIG_DIR", common::utf8::from_path(config)}},
                     running);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("[yav] version trampoline: upgrading from 1.10.14 to 1.11.0\n"), std::string::npos) << r.err;

  // Our lines name the newer executable; the other plugin's stay byte for byte.
  std::string text = env_text();
  EXPECT_TRUE(text.starts_with(others)) << text;
  EXPECT_TRUE(has_exports(text, "/1.11.0/")) << text;
  EXPECT_EQ(text.find("/1.10.14/"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("export YAV_SESSION_ID=\"" + kNew + "\"\n"));

  // The settings sync ran after the rewrite, and kept the user's members in their order.
  auto synced = common::json::parse_file(user() / ".claude" / "settings.json");
  ASSERT_TRUE(synced) << synced.error();
  std::string yav = synced->value["env"]["YAV"].get<std::string>();
  EXPECT_TRUE(yav.ends_with("/1.11.0/" + exe_name.string())) << yav;
  EXPECT_EQ(synced->value["env"]["LIVE"], yav + " live");
  EXPECT_EQ(synced->value["permissions"]["allow"][0], "Bash");
  // Sorted by name, "model" would come before "permissions". Finding "permissions" first therefore
  // shows that the user's order survived.
  EXPECT_EQ(synced->value.begin().key(), "permissions");

  if (test_support::windows_binaries()) return;  // a running executable cannot be replaced there
  // Whoever still holds the 1.10.14 path now gets the newer build, and its hooks file has moved
  // along with it.
  EXPECT_EQ(test_support::read_file(running), "newer build");
  EXPECT_EQ(test_support::read_file(cache / "1.10.14" / "hooks" / "hooks.json"), "newer hooks");
}

// Files of the host and the user that are no plain files: session start passes each by, neither
// waiting on a FIFO nor reading a device without end, and writes through no link.
TEST_F(SessionStartE2E, HostileFilesHoldNoSessionStart) {
  if (!test_support::make_fifo(home() / "probe")) GTEST_SKIP() << "no FIFOs on this system";
  fs::path cache = home() / "cache" / "kdt";
  // The program runs from a version directory, as in the trampoline test, so that the plugin
  // manifest can come into play in these runs.
  fs::path running = cache / "1.10.14" / test_support::sibling_executable("yav").filename();
  fs::create_directories(running.parent_path());
  fs::copy_file(test_support::sibling_executable("yav"), running);
  fs::path config = home() / "config";
  fs::create_directories(config / "plugins");
  fs::create_directories(user() / ".claude");
  struct Row {
    const char* name;
    fs::path fifo;          // made a FIFO for this run
    std::string env_file;   // CLAUDE_ENV_FILE; empty: the usual one
  };
  const Row rows[] = {
      {"the environment file", env_file(), ""},
      {"settings.json", user() / ".claude" / "settings.json", ""},
      {"installed_plugins.json", config / "plugins" / "installed_plugins.json", ""},
      {"an environment file without end", {}, "/dev/zero"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.fifo.empty()) { ASSERT_TRUE(test_support::make_fifo(row.fifo)); }
    std::vector<std::pair<std::string, std::string>> env = {{"CLAUDE_CONFIG_DIR", common::utf8::from_path(config)}};
    if (!row.env_file.empty()) env.emplace_back("CLAUDE_ENV_FILE", row.env_file);
    // A run that blocks on a FIFO or reads /dev/zero without end shows up through the time limit
    // in hook(), which records it as a failure.
    YavResult r = hook({"plugin-session-start"}, input("startup"), env, running);
    EXPECT_EQ(r.status, 0) << r.err;
    // Removed before the next row, so that a failure points at the one special file its row names.
    if (!row.fifo.empty()) fs::remove(row.fifo);
  }

  // A link at the environment file's name is not written through, nor read by the trampoline.
  test_support::write_file(home() / "elsewhere", "kept\n");
  // Earlier rows may have left a plain file at this name, and create_symlink fails when the name
  // is taken.
  fs::remove(env_file());
  fs::create_symlink(home() / "elsewhere", env_file());
  EXPECT_EQ(start(input("startup")).status, 0);
  EXPECT_EQ(test_support::read_file(home() / "elsewhere"), "kept\n");
  // The content check alone would pass if the start had replaced the link with a new file, so the
  // link itself must still be there too.
  EXPECT_TRUE(fs::is_symlink(env_file()));
}

TEST_F(SessionStartE2E, ClearOnALivePerchReorientsAndWakesThePsyche) {
  add_attached("self", PerchState::Live, PidValue::Number(me()), kOld);
  YavResult r = start(input("clear"));
  EXPECT_EQ(r.status, 0);
  std::string context = context_of(r);
  EXPECT_TRUE(context.starts_with("<drumvale-reorientation id=\"self\" live=\"true\">\n")) << context;
  EXPECT_TRUE(context.ends_with("</drumvale-reorientation>"));
  EXPECT_NE(context.find("$YAV poll self listen --live"), std::string::npos);
  EXPECT_EQ(recorded_session("self"), kNew);

  auto rows = common::spool::peek_all("self-psyche", yavery());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "self");
  // prior_session is the id that was on record before this start, though the record already holds
  // kNew. The hook must therefore take the old id before it patches the record.
  EXPECT_EQ((*rows)[0].body, "FIRE_ECHO_COMMUNE_NOW prior_session=" + kOld + " forward_to_self=true source=clear");
}

// A clear or a compact gives the session a new id: each perch the session holds follows it, not
// only the one the start finds first.
TEST_F(SessionStartE2E, AClearOrACompactMovesEveryPerchOfTheSessionToItsNewId) {
  add_attached("first", PerchState::Listener, PidValue::Text("BUSY"), kOld);
  add_attached("second", PerchState::Listener, PidValue::Text("BUSY"), kOld);
  // The second round starts from the state the first one left. The clear moves both perches from
  // kOld to kNew and the compact moves them back, so each round has a real change to show.
  for (const auto& [source, to] : {std::pair{"clear", kNew}, std::pair{"compact", kOld}}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(start(input(source, to)).status, 0);
    for (const char* id : {"first", "second"}) EXPECT_EQ(recorded_session(id), to) << id;
  }
}

// The Psyche's spool held for far longer than a hook waits: the clear is not held up, and the
// trigger, stored nowhere, is dropped.
TEST_F(SessionStartE2E, AClearBesideAHeldPsycheSpoolReorientsWithoutWaiting) {
  add_attached("self", PerchState::Live, PidValue::Number(me()), kOld);
  // Opening the spool first puts a spool.db in place for the lock to hold. It also means that the
  // empty result at the end is that of a real spool.
  ASSERT_TRUE(common::spool::open_spool("self-psyche", yavery()));
  test_support::HeldSpool lock(perch("self-psyche") / "spool.db", test_support::HeldSpool::Kind::WriteTransaction);
  ASSERT_TRUE(lock.held());
  YavResult r = start(input("clear"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(context_of(r).starts_with("<drumvale-reorientation id=\"self\" live=\"true\">\n"));
  EXPECT_EQ(r.err.find("[FIRE-EC]"), std::string::npos) << r.err;
  EXPECT_EQ(recorded_session("self"), kNew);
  // The lock must be gone before the spool is read, or this process would run into its own hold.
  lock.release();
  auto rows = common::spool::peek_all("self-psyche", yavery());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
}

// The perch's spool held for far longer than a hook waits, by a write transaction or by a reader in
// exclusive mode: the start ends without the changelog notice, with its one line, and the
// sentinel stays, so the next start, with the spool free, queues the notice.
TEST_F(SessionStartE2E, AHeldSpoolLeavesTheChangelogNoticeForTheNextStart) {
  add_attached("self", PerchState::Listener, PidValue::Text("BUSY"), kOld);
  const fs::path sentinel = home() / "last-seen-version.json";
  // The recorded version is older than the 1.10.14 the runs claim to be, which is what calls for a
  // notice.
  test_support::write_file(sentinel, R"({"version":"1.10.9"})");
  const std::vector<std::pair<std::string, std::string>> env = {{"KDT_OVERRIDE_PKG_VERSION", "1.10.14"}};
  ASSERT_TRUE(common::spool::open_spool("self", yavery()));
  for (auto kind : {test_support::HeldSpool::Kind::WriteTransaction, test_support::HeldSpool::Kind::ExclusiveReader}) {
    SCOPED_TRACE(kind == test_support::HeldSpool::Kind::WriteTransaction ? "write transaction" : "exclusive reader");
    // The lock lives for one pass of the loop, so the second kind is taken on a free spool and the
    // start after the loop finds nothing in its way.
    test_support::HeldSpool lock(perch("self") / "spool.db", kind);
    ASSERT_TRUE(lock.held());
    YavResult r = start(input("resume"), env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.err, "version-change: failed to enqueue yav message: "), 1u) << r.err;
    EXPECT_EQ(r.out.find("kdt-version-changelog"), std::string::npos) << r.out;
    // Had the sentinel moved on to 1.10.14 although nothing was queued, the next start would see
    // no change and the notice would be lost.
    EXPECT_EQ(test_support::read_file(sentinel), R"({"version":"1.10.9"})");
  }
  YavResult r = start(input("resume"), env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("version-change:"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::read_file(sentinel), R"({"version":"1.10.14"})");
  auto rows = common::spool::peek_all("self", yavery());
  ASSERT_TRUE(rows) << rows.error();
  // Two failed starts and one good one leave a single message, so the failed attempts stored
  // nothing.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "version-change");
  EXPECT_NE((*rows)[0].body.find("<old>1.10.9</old>\n  <new>1.10.14</new>"), std::string::npos) << (*rows)[0].body;
  EXPECT_TRUE(common::spool::has_messages_marker("self", yavery()));
}

// Three cases in which the user is reoriented but the Psyche gets no trigger: the perch is not
// live, its prior id is no UUID, or it has no prior id. Of these, the malformed id alone is
// reported.
TEST_F(SessionStartE2E, ReorientationWithoutATrigger) {
  struct Row {
    const char* name;
    PerchState state;
    std::string recorded;
    const char* source;
    const char* err;  // expected on standard error, or nullptr
  };
  const Row rows[] = {
      {"listener perch", PerchState::Listener, kOld, "compact", nullptr},
      {"live, prior id no UUID", PerchState::Live, "sess", "clear", "[FIRE-EC] malformed prior_session, skipping\n"},
      {"live, no prior id", PerchState::Live, "", "compact", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the perch and any Psyche spool of the row before, so that a message found below can
    // come from this row alone.
    fs::remove_all(yavery());
    add_attached("self", row.state, PidValue::Number(me()), row.recorded);
    YavResult r = start(input(row.source));
    bool live = row.state == PerchState::Live;
    EXPECT_TRUE(context_of(r).starts_with(std::string("<drumvale-reorientation id=\"self\" live=\"") +
                                           (live ? "true" : "false") + "\">"));
    if (row.err) { EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err; }
    EXPECT_EQ(r.err.find("[FIRE-EC]") != std::string::npos, row.err != nullptr) << r.err;
    auto spooled = common::spool::peek_all("self-psyche", yavery());
    // A spool that cannot be read counts as empty here, since a start without a trigger need not
    // create one.
    EXPECT_TRUE(!spooled || spooled->empty());
    // The record moves to the new id even when the trigger is left out, so the two do not depend
    // on each other.
    EXPECT_EQ(recorded_session("self"), kNew);
  }
}

TEST_F(SessionStartE2E, AClearThatIsNoUsersGoesOnToSessionResume) {
  add_attached("self", PerchState::Listener, PidValue::Text("BUSY"), kOld);
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Row rows[] = {
      {"team member", input("clear"), {{"CLAUDE_CODE_TEAM_NAME", ""}}},
      {"agent session", R"({"session_id":")" + kNew + R"(","source":"clear","agent_type":"x"})", {}},
      {"resume", input("resume"), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    YavResult r = start(row.input, row.env);
    // context_of records a failure for empty output, and a start that says nothing is allowed
    // here, so that case is handled first.
    std::string context = r.out.empty() ? "" : context_of(r);
    EXPECT_EQ(context.find("drumvale-reorientation"), std::string::npos);
    EXPECT_EQ(context.find("kdt-live-auto-pick"), std::string::npos);
    // An agent-mode session is no user's Self: no who-am-I either.
    bool agent = std::string(row.name) == "agent session";
    EXPECT_EQ(context.starts_with("<yav-active-perch id=\"self\" live=\"false\">\n"), !agent) << context;
  }
}

TEST_F(SessionStartE2E, AnAttachedLivePerchGetsItsBlocksAndNoProposal) {
  // The perch is live but BUSY names no listener process, which brings the orphan warning. The
  // start carries the recorded id, so no change of session is involved.
  add_attached("self", PerchState::Live, PidValue::Text("BUSY"), kOld);
  test_support::write_file(home() / "primer-offered", "");
  std::string context = context_of(start(input("startup", kOld)));
  EXPECT_TRUE(context.starts_with("<yav-active-perch id=\"self\" live=\"true\">\n")) << context;
  EXPECT_EQ(context.find("kdt-live-auto-pick"), std::string::npos);
  EXPECT_NE(context.find("<yav_orphan_warning id=\"self\">\n"), std::string::npos);
  EXPECT_EQ(count(context, "$LIVE revive self\n"), 1u);

  auto history = common::json::parse_file(project() / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->value["version"], 2);
  EXPECT_EQ(history->value["last_used"], "");
  EXPECT_NE(history->value.dump().find("\"self\""), std::string::npos);
}

TEST_F(SessionStartE2E, SessionResumeShowsOnlyPerchesBoundToThisHost) {
  const std::uint32_t host = host_of_child();
  // dir and id are separate so that a record can disagree with the directory it lies in. The
  // session defaults to "s", which is not the resumed one, so such perches must qualify by their
  // host or by having no parent on record.
  auto record = [&](const std::string& dir, const std::string& id, PerchState state, PidValue pid,
                    std::optional<std::uint32_t> parent, const std::string& session = "s") {
    InfoJson info = InfoJson::make(id, "listen", 0, session, state, parent, std::nullopt);
    info.pid = pid;
    test_support::write_file(perch(dir) / "info.json", info.to_json());
  };
  // Shown as "ab", which means the directory's name counts and not the id inside the record.
  record("ab", "cd", PerchState::Listener, PidValue::Text("BUSY"), std::nullopt);
  record("ab-w3", "ab-w3", PerchState::Listener, PidValue::Text("BUSY"), std::nullopt);
  record("cd-W3", "cd-W3", PerchState::Working, PidValue::Text("BUSY"), host);  // another name: file names may ignore case
  record("ab-w", "ab-w", PerchState::Capsule, PidValue::Number(me()), std::nullopt);
  record("live1", "live1", PerchState::Live, PidValue::Number(me()), host);
  record("dead", "dead", PerchState::Listener, PidValue::Number(e2e::kDeadPid), std::nullopt);
  // Another host and another session together keep this one out. The "mine" perches below share
  // its foreign host but carry the resumed session's id, and that is enough to show them.
  record("elsewhere", "elsewhere", PerchState::Listener, PidValue::Text("BUSY"), host + 1);
  record("mind-psyche", "mind-psyche", PerchState::Psyche, PidValue::Text("BUSY"), std::nullopt);
  record("spine", "spine", PerchState::Spine, PidValue::Text("BUSY"), std::nullopt);
  // The directory's name would be shell code if it were put into a command, so this perch must not
  // be shown at all, harmless id or not.
  record("x;touch pwned", "x", PerchState::Listener, PidValue::Text("BUSY"), std::nullopt);
  // The resumed session's own perches, recorded by the host process it ran in before: a live one
  // whose listener went with that process, and a listener.
  record("mine-live", "mine-live", PerchState::Live, PidValue::Number(e2e::kDeadPid), host + 1, kNew);
  record("mine", "mine", PerchState::Listener, PidValue::Text("BUSY"), host + 1, kNew);
  // Live agents that run keep their ready marker.
  for (const char* live : {"live1", "mine-live"}) test_support::write_file(perch(live) / "ready", "");
  // The polls of the perches recorded with our own pid run.
  auto ab_w = hold_poll_lock("ab-w");
  auto live1 = hold_poll_lock("live1");
  // A directory without a record and a plain file among the perches: the scan has to pass over
  // both and go on.
  fs::create_directories(perch("empty"));
  test_support::write_file(yavery() / "loose-file", "{}");

  YavResult r = hook({"session-resume"}, input("resume"));
  EXPECT_EQ(r.status, 0);
  const std::string& out = r.out;
  for (const char* shown : {R"(<yav-active-perch id="ab" live="false">)", R"(<yav-active-perch id="cd-W3" live="false">)",
                            R"(<yav-active-perch id="ab-w" live="false">)", R"(<yav-active-perch id="live1" live="true">)",
                            R"(<yav-active-perch id="mine-live" live="true">)", R"(<yav-active-perch id="mine" live="false">)"}) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(count(out, shown), 1u) << out;
  }
  // With the six expected blocks found once each, a total of six proves that nothing else was
  // shown.
  EXPECT_EQ(count(out, "<yav-active-perch "), 6u) << out;
  // live1's listener runs: the one warning is the resumed live agent's.
  EXPECT_EQ(count(out, "<yav_orphan_warning "), 1u) << out;
  EXPECT_EQ(count(out, R"(<yav_orphan_warning id="mine-live">)"), 1u) << out;

  // Plain text, not a reply line; and nothing for a session that opts out.
  EXPECT_TRUE(out.starts_with("<yav-active-perch ")) << out;
  // Setting the variable is enough, even to an empty value.
  EXPECT_EQ(hook({"session-resume"}, "", {{"YAV_SKIP_RESUME", ""}}).out, "");
}

// A resumed session hears of its live agent only while that agent runs: one stopped with
// `live stop` is no active agent, whatever its record still says.
TEST_F(SessionStartE2E, SessionResumeTellsOfALiveAgentOnlyWhileItRuns) {
  struct Row {
    const char* name;
    PidValue listener;
    bool stopped;
    bool who_am_i, orphan_warning;
  };
  const Row rows[] = {
      {"running, listening", PidValue::Number(me()), false, true, false},
      {"running, listener gone", PidValue::Text("BUSY"), false, true, true},
      {"stopped", PidValue::Text("BUSY"), true, false, false},
      {"stopped, record naming a living process", PidValue::Number(me()), true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(yavery());
    // The history file is checked by its existence below, so one left by an earlier row has to go
    // first.
    fs::remove_all(project() / ".claude");
    add_attached("self", PerchState::Live, row.listener, kNew);
    // A listener recorded with our own pid runs: its perch's poll lock is held.
    std::optional<platform::file_lock::Lock> lock;
    // The optional keeps the lock until this pass ends, and stays empty for a BUSY listener, whose
    // lock must be free.
    if (row.listener.is_number()) lock.emplace(hold_poll_lock("self"));
    if (row.stopped) {
      // The stop goes through the real command, so the perch is left just as a user's stop would
      // leave it, stale record included.
      YavResult stopped = hook({"live", "stop", "self"}, "");
      ASSERT_EQ(stopped.status, 0) << stopped.err;
    }
    const std::string out = hook({"session-resume"}, input("resume")).out;
    if (row.who_am_i) {
      // The expected block comes from the same function the hooks' code provides, so a change of
      // wording there does not break this test.
      EXPECT_TRUE(out.starts_with(hooks::resume::active_perch_block("self", true))) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(out.find("You have an active live agent session") != std::string::npos, row.who_am_i) << out;
    EXPECT_EQ(out.find("$LIVE revive self") != std::string::npos, row.orphan_warning) << out;
    // Only an agent that runs is noted as active in the project's history.
    EXPECT_EQ(fs::exists(project() / ".claude" / "LIVE_AGENT_IDS.json"), row.who_am_i);
  }
}

TEST_F(SessionStartE2E, IdleNotificationLeavesTheSentinelForTheSessionsPsyche) {
  // The notification carries the id recorded for self, while the Psyche's own record says "psy".
  // The hook can reach the right Psyche only by way of the perch that holds the session.
  add_perch("self", true, PidValue::Text("BUSY"), PerchState::Live, kNew);
  add_perch("self-psyche", true, PidValue::Text("BUSY"), PerchState::Psyche, "psy");
  fs::path sentinel = perch("self-psyche") / ".more-done";
  auto note = [](const std::string& type, const std::string& session = kNew) {
    return R"({"session_id":")" + session + R"(","hook_event_name":"Notification","message":"m","notification_type":")" +
           type + R"("})";
  };
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"permission prompt", note("permission_prompt")},
           {"another session", note("idle_prompt", kOld)},
           {"no type", R"({"session_id":")" + kNew + R"("})"},
           {"garbage", "not json"}}) {
    SCOPED_TRACE(name);
    YavResult r = hook({"hook-idle"}, text);
    EXPECT_EQ(r.status, 0);
    // Both streams are checked at once: the idle hook must stay silent even on input it cannot
    // parse.
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(sentinel));
  }
  // The sentinel is there beforehand with other content, so its existence would prove nothing.
  // Finding it empty shows that the hook wrote it anew.
  test_support::write_file(sentinel, "old content");
  YavResult r = hook({"hook-idle"}, note("idle_prompt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(test_support::read_file(sentinel), "");
}

}  // namespace
