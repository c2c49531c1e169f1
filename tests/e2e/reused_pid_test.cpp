// A perch record names its poll only while the process at the recorded id is the one recorded:
// once the id has passed to a newer process, even one of this program, the perch is offline and
// nothing ends that process in the perch's name.
#include "common/types.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/background_yav.hpp"
#include "support/recorded_process.hpp"

namespace e2e {
namespace {

using ReusedPidTest = PerchHomeTest;

TEST_F(ReusedPidTest, ARecordNamesItsPollOnlyWhileTheIdIsStillItsOwn) {
  for (const auto& c : test_support::recorded_processes()) {
    // Without the perch's poll lock held no process is its poll, whatever the record says.
    for (const bool polled : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (polled ? ", the perch's poll lock held" : ", no poll lock held"));
      const bool names_it = c.names_it && polled;
      // What `list`, `stop` and `cleanup-session` make of the record: each on a process of its
      // own, named as this program is.
      for (const char* command : {"list", "stop", "cleanup-session"}) {
        SCOPED_TRACE(command);
        fs::remove_all(perch("alice"));
        const std::uint32_t later = sleeper("yav");
        ASSERT_NE(later, 0u);
        InfoJson info = InfoJson::make("alice", "listen", later, "s", PerchState::Listener, std::nullopt, std::nullopt);
        info.pid_start = test_support::kept_start(c, later);
        test_support::write_file(perch("alice") / "info.json", info.to_json());
        test_support::write_file(perch("alice") / "ready", "");
        ASSERT_TRUE(test_support::date_record(c, perch("alice") / "info.json"));
        std::optional<platform::file_lock::Lock> lock;
        if (polled) lock.emplace(hold_poll_lock("alice"));
        const std::string which = command;
        if (which == "list") {
          auto r = yav({"list"});
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.out.find("alice") != std::string::npos, names_it) << r.out;
          EXPECT_EQ(yav({"list", "--offline"}).out.find("alice") != std::string::npos, !names_it);
          continue;
        }
        auto r = which == "stop" ? yav({"stop", "alice"}) : yav({"cleanup-session", "s"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(perch("alice") / "ready"));
        if (names_it) EXPECT_TRUE(ended_within(later, std::chrono::seconds(120)));
        else EXPECT_TRUE(platform::process::is_alive(later)) << "a process merely at the id is left alone";
      }
    }
  }
}

// The issue's own steps: a poll killed, and its id then held by another process.
TEST_F(ReusedPidTest, APollKeepsItsOwnStartBesideItsPid) {
  test_support::YavRun how;
  how.home = home();
  how.cwd = home();
  test_support::BackgroundYav poll({"poll", "alice", "listen"}, how);
  ASSERT_TRUE(poll.started());
  std::optional<InfoJson> info;
  ASSERT_TRUE(test_support::eventually([&] {
    info = common::types::read_info_file(perch("alice") / "info.json");
    return info && info->pid.number() == poll.pid() && fs::exists(perch("alice") / "ready");
  }));
  EXPECT_EQ(info->pid_start, platform::process::start_stamp(poll.pid()));
  if (info->parent_pid) {
    EXPECT_EQ(info->parent_pid_start, platform::process::start_stamp(*info->parent_pid));
  }
  EXPECT_NE(yav({"list"}).out.find("alice"), std::string::npos);
  poll.kill();
  (void)poll.finish();
  EXPECT_EQ(yav({"list"}).out.find("alice"), std::string::npos);

  // A newer process at the dead poll's id, as after a reuse; the record keeps the poll's start.
  const std::uint32_t later = sleeper("yav");
  ASSERT_NE(later, 0u);
  info->pid = PidValue::Number(later);
  info->parent_pid.reset();
  test_support::write_file(perch("alice") / "info.json", info->to_json());
  EXPECT_EQ(yav({"list"}).out.find("alice"), std::string::npos);
  EXPECT_NE(yav({"list", "--offline"}).out.find("alice"), std::string::npos);
}

}  // namespace
}  // namespace e2e
