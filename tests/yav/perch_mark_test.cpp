// The perch mark as the writers of perch records move it, and as a hook of a session without a
// perch reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/listener.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "support/temp_home.hpp"
#include "yav/poll.hpp"

namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

class PerchMarkTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.unset("YAV_SESSION_ID");
    yavery_ = common::yavery::yavery_dir();
  }
  std::optional<std::string> mark() { return common::yavery::read_perch_mark(yavery_); }
  // A record made by hand, so that making it moves nothing.
  void hand_made(const std::string& id, const std::string& session, bool ready, std::uint32_t pid = 1) {
    InfoJson info = InfoJson::make(id, "listen", pid, session, PerchState::Listener, std::nullopt, std::nullopt);
    test_support::write_file(yavery_ / id / "info.json", info.to_json());
    if (ready) test_support::write_file(yavery_ / id / "ready", "");
  }
  fs::path yavery_;
};

TEST_F(PerchMarkTest, EveryWriterOfAPerchRecordMovesTheMark) {
  struct Row {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Row> rows = {
      {"setup", [] { ASSERT_TRUE(yav::poll::set_up_perch("made", "listen", PidValue::Text("BUSY"), "s", PerchState::Listener)); }},
      {"adopt by a start",
       [] {
         ASSERT_TRUE(yav::poll::adopt_perch("p", *common::types::read_info("p"), "new-session", PerchState::Live));
       }},
      {"record writer", [] { ASSERT_TRUE(common::types::write_info("p", *common::types::read_info("p"))); }},
      {"listener going away (stop)", [] { common::listener::mark_perch_busy(common::yavery::info_file("p"), 4242); }},
      {"project history", [] { common::yavery::append_project_history("p", {"another-repo"}); }},
      {"session patch (the hooks' adoption)", [] { common::session_perch::patch_session_id("p", "patched"); }},
      {"ready marker", [] { ASSERT_TRUE(common::yavery::touch_ready("p")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(yavery_ / "p" / "ready");
    hand_made("p", "old-session", false, 4242);
    auto before = common::yavery::move_perch_mark(yavery_);
    ASSERT_TRUE(before);
    row.write();
    auto after = mark();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
  }
}

// A session told once that it has no perch, then given one by a start that takes over a perch
// kept from an earlier session: its next hook finds it, also with every time set back.
TEST_F(PerchMarkTest, APerchTakenOverAfterARememberedAbsenceIsFoundAtTheNextHook) {
  hand_made("kept", "ended-session", false);
  hand_made("bystander", "other", true);
  // Times old enough for the absence to be remembered.
  ASSERT_TRUE(common::yavery::move_perch_mark(yavery_));
  bool times_set = test_support::set_times_back(yavery_);
  EXPECT_EQ(common::session_perch::resolve_hook_perches("this-session"), std::vector<std::string>{});
  ASSERT_TRUE(yav::poll::adopt_perch("kept", *common::types::read_info("kept"), "this-session", PerchState::Live));
  times_set = test_support::set_times_back(yavery_) && times_set;
  EXPECT_EQ(common::session_perch::resolve_hook_perches("this-session"), std::vector<std::string>{"kept"});
  if (!times_set) GTEST_SKIP() << "times cannot be set back here (wine): the rest passed without that";
}

// A hook that runs between a start's record write and its `ready` marker finds no perch and
// remembers that. The marker goes into a directory that is there already, which leaves the yavery
// directory's time as it was: only the mark that the marker moves tells the next hook.
TEST_F(PerchMarkTest, AReadyMarkerAfterARememberedAbsenceIsFoundAtTheNextHook) {
  hand_made("coming", "this-session", false);
  ASSERT_TRUE(common::types::write_info("coming", *common::types::read_info("coming")));
  if (!test_support::set_times_back(yavery_)) GTEST_SKIP() << "times cannot be set back here (wine)";
  EXPECT_EQ(common::session_perch::resolve_hook_perches("this-session"), std::vector<std::string>{});
  ASSERT_TRUE(common::yavery::touch_ready("coming"));
  EXPECT_EQ(common::session_perch::resolve_hook_perches("this-session"), std::vector<std::string>{"coming"});
}

}  // namespace
