#pragma once
// A temporary home and a temporary project directory that is the current directory, for the live
// lifecycle commands that write under both.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/types.hpp"
#include "support/temp_home.hpp"

namespace live_test {

namespace fs = std::filesystem;

class ProjectHomeTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(project_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  fs::path project() const { return project_.path(); }
  fs::path perch(const std::string& id) const { return home() / "yavery" / id; }

  // A perch record with `pid`, and its ready marker when `ready`.
  void add_perch(const std::string& id, bool ready, common::types::PidValue pid,
                 common::types::PerchState state = common::types::PerchState::Listener) {
    auto info = common::types::InfoJson::make(id, "listen", 0, "sess", state, std::nullopt, std::nullopt);
    info.pid = pid;
    test_support::write_file(perch(id) / "info.json", info.to_json());
    if (ready) test_support::write_file(perch(id) / "ready", "");
  }

 private:
  test_support::TempDir project_;
  fs::path old_cwd_;
};

}  // namespace live_test
