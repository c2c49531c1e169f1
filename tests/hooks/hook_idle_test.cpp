/*
 * Checks when write_more_done_sentinel leaves its marker in the perch of the matching psyche. The
 * fixture builds the conditions under a temporary home: a record for me, a ready file for
 * me-psyche and an environment guard. One test supplies them and expects the file; the other
 * spoils them in a different way per row and expects none.
 */
#include "hooks/hook_idle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/types.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using test_support::read_file;
using test_support::write_file;

// The helpers are public because the setup lambdas in the rows call them through a MoreDoneTest
// reference.
class MoreDoneTest : public test_support::TempHomeTest {
 public:
  void SetUp() override {
    TempHomeTest::SetUp();
    // A value inherited from the shell that runs the tests would block the writes that should
    // happen.
    env_.unset("YAV_ECHO_COMMUNE");
  }
  fs::path perch(const std::string& id) const { return home() / "yavery" / id; }
  fs::path sentinel() const { return perch("me-psyche") / ".more-done"; }
  // The defaults give a record that passes with PerchState::Live; a row changes the state or
  // empties the session to break it.
  void self(PerchState state, const std::string& session = "s-1") {
    write_file(perch("me") / "info.json",
               InfoJson::make("me", "live", 1, session, state, std::nullopt, std::nullopt).to_json());
  }
  void psyche_ready() { write_file(perch("me-psyche") / "ready", ""); }
  void echo_commune(const std::string& value) { env_.set("YAV_ECHO_COMMUNE", value); }
};

TEST_F(MoreDoneTest, ALiveSelfWithAReadyPsycheGetsAnEmptySentinelInPlace) {
  self(PerchState::Live);
  psyche_ready();
  hooks::hook_idle::write_more_done_sentinel("me");
  EXPECT_EQ(read_file(sentinel()), "");

  // Old content must go: the sentinel is emptied, not merely left in place.
  write_file(sentinel(), "leftover");
  hooks::hook_idle::write_more_done_sentinel("me");
  EXPECT_EQ(read_file(sentinel()), "");

  // An empty guard value does not count as set.
  env_.set("YAV_ECHO_COMMUNE", "");
  // The file from the call before would satisfy the check below, so it is removed first.
  fs::remove(sentinel());
  hooks::hook_idle::write_more_done_sentinel("me");
  EXPECT_TRUE(fs::exists(sentinel()));
}

TEST_F(MoreDoneTest, EveryFailedCheckWritesNothing) {
  struct Row {
    const char* name;
    std::function<void(MoreDoneTest&)> setup;
    std::string id = "me";
  };
  const Row rows[] = {
      {"no record", [](MoreDoneTest& t) { t.psyche_ready(); }},
      {"malformed record",
       [](MoreDoneTest& t) {
         write_file(t.perch("me") / "info.json", "{");
         t.psyche_ready();
       }},
      {"listener", [](MoreDoneTest& t) { t.self(PerchState::Listener); t.psyche_ready(); }},
      {"working", [](MoreDoneTest& t) { t.self(PerchState::Working); t.psyche_ready(); }},
      {"no session id", [](MoreDoneTest& t) { t.self(PerchState::Live, ""); t.psyche_ready(); }},
      {"psyche not ready", [](MoreDoneTest& t) { t.self(PerchState::Live); }},
      {"echo commune run",
       [](MoreDoneTest& t) {
         t.self(PerchState::Live);
         t.psyche_ready();
         t.echo_commune("1");
       }},
      {"an id that is no path component", [](MoreDoneTest& t) { t.psyche_ready(); }, "../me"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one home, so files and the guard from the row before are cleared; otherwise a
    // leftover could be the reason that nothing is written.
    fs::remove_all(home() / "yavery");
    env_.unset("YAV_ECHO_COMMUNE");
    row.setup(*this);
    hooks::hook_idle::write_more_done_sentinel(row.id);
    EXPECT_FALSE(fs::exists(sentinel()));
  }
}

}  // namespace
