/*
 * Checks the hand-off from a running program to a newer installed copy of itself: comparing paths,
 * reading the install path from the plugin manifest, starting the successor, and deciding whether
 * one may be offered. The fixture points the configuration directory at a manifest of its own and
 * builds a matching install directory. Offers are tested one condition at a time, because a
 * refusal says nothing of its reason. The last test covers clearing the session cache, which needs
 * the fixture's temporary home.
 */
#include "common/handoff.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "common/session_perch.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "support/other_user.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace common::handoff;
using test_support::TempDir;
using test_support::write_file;

// The expected names are written out because they are an agreement between processes: a program
// and its successor find each other's markers in the environment by exact spelling.
TEST(Handoff, MarkerNames) {
  EXPECT_STREQ(UNDER_WRAPPER_ENV, "YAV_UNDER_WRAPPER");
  EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "KDT_WRAPPER_HANDOFF");
  EXPECT_STREQ(TRAMPOLINE_GUARD_ENV, "KDT_TRAMPOLINE_GUARD");
  EXPECT_STREQ(HANDOFF_CHILD_ENV, "YAV_HANDOFF_CHILD");
}

TEST(Handoff, IsSameFileTable) {
  TempDir tmp;
  fs::path file = tmp.path() / "f.txt";
  write_file(file, "x");
  fs::create_directories(tmp.path() / "sub");
  struct Row {
    const char* name;
    fs::path a, b;
    bool same;
  };
  // Asking the file system whether two paths are the same file fails when neither exists, so
  // missing paths have to be compared by their text once dots are resolved. That is why "./nope"
  // equals "nope" but "nope1" does not equal "nope2".
  const Row rows[] = {
      {"missing path with itself", tmp.path() / "nope", tmp.path() / "nope", true},
      {"inner dot, missing file", tmp.path() / "." / "nope", tmp.path() / "nope", true},
      {"two missing paths", tmp.path() / "nope1", tmp.path() / "nope2", false},
      {"existing through dot", file, tmp.path() / "." / "f.txt", true},
      {"existing through sub/..", file, tmp.path() / "sub" / ".." / "f.txt", true},
      {"existing and missing", file, tmp.path() / "g.txt", false},
      {"directory and file", tmp.path() / "sub", file, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_same_file(row.a, row.b), row.same);
  }
}

TEST(Handoff, ExtractInstallPathTable) {
  struct Row {
    const char* name;
    const char* json;
    std::optional<std::string> want;
  };
  // Only the first element of the plugin's array counts. Each other row is valid JSON with one
  // level of the wrong type or missing, and must give no value instead of an exception.
  const Row rows[] = {
      {"first element",
       R"({"version":2,"plugins":{"kdt@morvik":[{"version":"1.0","installPath":"/path/to/kdt"},{"installPath":"/b"}]}})",
       "/path/to/kdt"},
      {"empty array", R"({"plugins":{"kdt@morvik":[]}})", std::nullopt},
      {"other plugin only", R"({"plugins":{"other@x":[{"installPath":"/o"}]}})", std::nullopt},
      {"plugins is text", R"({"plugins":"kdt@morvik"})", std::nullopt},
      {"no installPath", R"({"plugins":{"kdt@morvik":[{"version":"1"}]}})", std::nullopt},
      {"installPath not text", R"({"plugins":{"kdt@morvik":[{"installPath":7}]}})", std::nullopt},
      {"plugin not array", R"({"plugins":{"kdt@morvik":{"installPath":"/p"}}})", std::nullopt},
      {"element not object", R"({"plugins":{"kdt@morvik":["/p"]}})", std::nullopt},
      {"top not object", R"([1,2])", std::nullopt},
      {"no plugins", R"({})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(extract_install_path(nlohmann::ordered_json::parse(row.json)), row.want);
  }
}

TEST(Handoff, EnvKeyEqExactForSameCase) {
  EXPECT_TRUE(env_key_eq("YAV_UNDER_WRAPPER", "YAV_UNDER_WRAPPER"));
  EXPECT_FALSE(env_key_eq("YAV_UNDER_WRAPPER", "YAV_UNDER_WRAPPE"));
  EXPECT_FALSE(env_key_eq("A", "B"));
  EXPECT_EQ(env_key_eq("Path", "PATH"), test_support::windows_binaries()) << "Windows folds case";
}

TEST(Handoff, SpawnAndWaitSharesStreamsAndGivesTheStatus) {
  auto probe = test_support::sibling_executable("child_probe");
  EXPECT_EQ(spawn_and_wait_inherit_stdio(probe, {"exit", "3"}, {}), 3);
  TempDir tmp;
  // A program that cannot be started gives an error with a text, so it cannot be mistaken for a
  // successor that ran and returned some exit status.
  auto missing = spawn_and_wait_inherit_stdio(tmp.path() / "no-such-successor", {}, {{"YAV_HANDOFF_CHILD", "1"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().empty());
}

// A CLAUDE_CONFIG_DIR whose manifest points at an install directory we control.
class HandoffAvailableTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    // The base class goes first: it prepares the temporary home and the environment that the next
    // line adds to.
    TempHomeTest::SetUp();
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(config_.path()));
    self_ = *platform::process::current_exe();
  }
  void point_at(const std::string& install_path) {
    // The braces decide the JSON type: a list of pairs that each start with a text becomes an
    // object, and the extra pair of braces around the two fields makes the array of one element
    // that the manifest has.
    nlohmann::json m = {{"plugins", {{"kdt@morvik", {{{"installPath", install_path}, {"version", "9.9.9"}}}}}}};
    write_file(config_.path() / "plugins" / "installed_plugins.json", m.dump());
  }
  // A version directory in a directory of versions, as the host's plugin cache keeps them.
  fs::path install_dir() const { return install_.path() / "1.2.3"; }
  fs::path newer_exe() {
    // Takes the file name of the running test program, because that is the name looked for in the
    // install directory.
    fs::path p = install_dir() / self_.filename();
    write_file(p, "newer");
    // Sets the permissions outright instead of adding to them, so the file can be run by its owner
    // and no write bit for others is left from the process's default.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  TempDir config_, install_;
  fs::path self_;
};

TEST_F(HandoffAvailableTest, OffersNewerExecutable) {
  fs::path newer = newer_exe();
  point_at(common::utf8::from_path(install_dir()));
  auto got = handoff_available();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(is_same_file(*got, newer));
}

TEST_F(HandoffAvailableTest, NothingForRunningExecutableOrMissingPieces) {
  EXPECT_FALSE(handoff_available().has_value()) << "no manifest";
  // An offer here would hand the program over to itself.
  point_at(common::utf8::from_path(self_.parent_path()));
  EXPECT_FALSE(handoff_available().has_value()) << "install dir holds the running executable";
  point_at(common::utf8::from_path(install_dir()));
  EXPECT_FALSE(handoff_available().has_value()) << "no executable in the install dir";
  // From here on a good executable exists, so the relative path, and after it the broken manifest,
  // is the only reason left to refuse.
  newer_exe();
  point_at("relative/dir");
  EXPECT_FALSE(handoff_available().has_value()) << "relative install path";
  write_file(config_.path() / "plugins" / "installed_plugins.json", "{not json");
  EXPECT_FALSE(handoff_available().has_value()) << "malformed manifest";
}

// Every way another user could have planted the program a hand-off would start: none is offered.
TEST_F(HandoffAvailableTest, RefusesAnExecutableAnotherUserCouldHavePlanted) {
  using Skip = std::optional<std::string>;
  // plant makes one change to a good installation. It returns a reason when this machine or user
  // cannot make that change, and nothing when the change is in place.
  struct Row {
    const char* name;
    std::function<Skip(const fs::path& exe)> plant;
  };
  auto others_write = [](const fs::path& at) -> Skip {
    if (test_support::windows_binaries()) return "no write bit for others on Windows";
    fs::permissions(at, fs::perms::others_write, fs::perm_options::add);
    return std::nullopt;
  };
  const Row rows[] = {
      {"a link to another program",
       [this](const fs::path& exe) -> Skip {
         // The link's target is an ordinary file that this user owns, so the refusal has to come
         // from the link itself.
         write_file(config_.path() / "id", "someone else's program");
         fs::remove(exe);
         std::error_code ec;
         fs::create_symlink(config_.path() / "id", exe, ec);
         if (ec) return "no symbolic links here: " + ec.message();
         return std::nullopt;
       }},
      {"writable by the group",
       [](const fs::path& exe) -> Skip {
         if (test_support::windows_binaries()) return "no write bit for the group on Windows";
         fs::permissions(exe, fs::perms::group_write, fs::perm_options::add);
         return std::nullopt;
       }},
      {"its directory writable by others", [&](const fs::path&) { return others_write(install_dir()); }},
      {"the directory of versions writable by others",
       [&](const fs::path&) { return others_write(install_.path()); }},
      {"another user's", [](const fs::path& exe) { return test_support::give_to_other_user(exe); }},
      {"its directory another user's",
       [this](const fs::path&) { return test_support::give_to_other_user(install_dir()); }},
  };
  point_at(common::utf8::from_path(install_dir()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes the previous row. The directory of versions is not created anew, so its permissions
    // are put back by hand to read and enter for all, write for the owner only; otherwise a write
    // bit left there would make the later rows pass for the wrong reason.
    fs::remove_all(install_dir());
    fs::permissions(install_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    fs::path exe = newer_exe();
    // Shows that the installation is offered before the change, so the refusal below can only be
    // due to what this row planted.
    ASSERT_TRUE(handoff_available()) << "the user's own is offered";
    // A row that cannot be set up is reported and passed over, and the remaining rows still run.
    if (auto skip = row.plant(exe)) {
      std::cout << "skipped: " << row.name << ": " << *skip << "\n";
      continue;
    }
    EXPECT_FALSE(handoff_available());
  }
}

TEST_F(HandoffAvailableTest, SessionCacheRemovalIsSilent) {
  fs::path cache = common::session_perch::session_cache_path();
  EXPECT_EQ(cache, home() / "yavery" / ".session-cache");
  common::session_perch::clear_session_cache();  // nothing there: no effect, no report
  write_file(cache, "x");
  // The first call found nothing to remove; this one has a file to delete, so both outcomes are
  // covered.
  common::session_perch::clear_session_cache();
  EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
