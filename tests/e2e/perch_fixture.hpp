#pragma once
// A temporary home with perches, registry rows and stand-in poll processes, for the end-to-end
// tests of the perch commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace e2e {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

// A pid no process has.
inline constexpr std::uint32_t kDeadPid = 4000000000u;

class PerchHomeTest : public test_support::TempHomeTest {
 protected:
  fs::path yavery() const { return home() / "yavery"; }
  fs::path perch(const std::string& id) const { return yavery() / id; }

  // Whether `to` gets a spooled message from `from` holding `text` (a Psyche's answer) before the
  // hang bound.
  bool answered(const std::string& from, const std::string& to, const std::string& text) {
    return test_support::eventually([&] {
      auto rows = common::spool::peek_all(to, yavery());
      return rows && std::any_of(rows->begin(), rows->end(), [&](const auto& r) {
               return r.from_id == from && r.body.find(text) != std::string::npos;
             });
    });
  }

  // A perch record of `session` with `pid`, and its ready marker when `ready`.
  void add_perch(const std::string& id, bool ready, PidValue pid = PidValue::Text("BUSY"),
                 PerchState state = PerchState::Listener, const std::string& session = "sess",
                 std::vector<std::string> history = {}) {
    InfoJson info = InfoJson::make(id, "listen", 0, session, state, std::nullopt, std::nullopt);
    info.pid = pid;
    info.project_history = std::move(history);
    test_support::write_file(perch(id) / "info.json", info.to_json());
    if (ready) test_support::write_file(perch(id) / "ready", "");
  }

  // A registry row naming `pid`, as a listener that has since died would leave it.
  void add_row(const std::string& id, std::uint32_t pid, const std::string& address = "127.0.0.1:1") {
    auto db = common::registry::open_registry(yavery());
    ASSERT_TRUE(db) << db.error();
    auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(id)) && stmt->bind(2, std::string_view(address)) &&
                stmt->bind(3, static_cast<std::int64_t>(pid)));
    ASSERT_TRUE(stmt->run());
  }

  test_support::YavResult yav(const std::vector<std::string>& args, std::string input = "", fs::path cwd = {}) {
    test_support::YavRun how;
    how.home = home();
    how.cwd = cwd.empty() ? home() : cwd;
    how.stdin_text = std::move(input);
    return test_support::run_yav(args, how);
  }

  // The perch's poll lock, held by this test as a running poll holds it: while it is held, a
  // process recorded in the perch's record may count as its poll.
  platform::file_lock::Lock hold_poll_lock(const std::string& id) {
    fs::create_directories(perch(id));
    auto lock = platform::file_lock::acquire_exclusive(perch(id) / ".poll-lock");
    if (!lock) throw std::runtime_error(lock.error());
    return std::move(*lock);
  }

  // The probe program copied into the home as `name` (with our extension), sleeping a minute,
  // detached so that no handle of ours keeps it counted alive: named "yav" it passes for a poll
  // of ours, under another name for an unrelated process. Returns its pid.
  std::uint32_t sleeper(const std::string& name) { return probe_copy(name, {"sleep", "60000"}); }

  // The probe program copied as `name` and started detached with `args`; its pid (0 on failure).
  std::uint32_t probe_copy(const std::string& name, const std::vector<std::string>& args) {
    fs::path probe = test_support::sibling_executable("child_probe");
    fs::path copy = home() / "bin-copies" / name;
    copy += probe.extension();
    fs::create_directories(copy.parent_path());
    // Copied once: a copy still running cannot be written over.
    if (!fs::exists(copy)) fs::copy_file(probe, copy);
    auto pid = platform::process::spawn_detached(copy, args);
    if (!pid) {
      ADD_FAILURE() << pid.error();
      return 0;
    }
    sleepers_.push_back({*pid, platform::process::start_time(*pid)});
    return *pid;
  }

  // Only a sleeper that still runs is ended: once it has gone, its id may be another test's
  // process by now.
  void TearDown() override {
    for (const auto& [pid, began] : sleepers_)
      if (began) platform::process::terminate_if_began(pid, *began);
  }

 private:
  std::vector<std::pair<std::uint32_t, std::optional<std::chrono::system_clock::time_point>>> sleepers_;
};

// The status line of the perch commands as a pipe gets it: icon, message, line end (no colour).
inline std::string status_line(const std::string& icon, const std::string& message) {
  return icon + " " + message + "\n";
}

// True when `pid` is gone within `limit`.
inline bool ended_within(std::uint32_t pid, std::chrono::seconds limit) {
  return test_support::eventually([&] { return !platform::process::is_alive(pid); }, limit);
}

}  // namespace e2e
