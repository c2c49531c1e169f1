/*
 * Tests the move from a running version directory to a newer sibling that the host's manifest
 * names. Version parsing and path splitting are tested alone, then the whole step runs against
 * real files in a temporary directory. The fixture lays out a running 1.10.14, a test adds further
 * versions and a manifest, and run() gives back what was written to stderr. Outcomes are read from
 * the environment file, the running executable and its hooks.json, so a switch and a refusal are
 * both judged by file contents. Tests that loop over rows clear the cache and call SetUp() again,
 * because their rows share one fixture object.
 */
#include "hooks/version_trampoline.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "support/other_user.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace vt = hooks::version_trampoline;
using test_support::read_file;
using test_support::write_file;

// A piece is decimal digits with at most one leading plus, and it must fit in 32 bits: 4294967295
// parses, 4294967296 gives nullopt. Leading zeros carry no meaning, so "01.11.0" equals 1.11.0. A
// wrong number of pieces, an empty piece, a space, a minus sign or a suffix such as "-rc1" makes
// the whole text fail.
TEST(ParseVersion, ThreePiecesOfDigitsWithOptionalPlus) {
  struct Row {
    const char* text;
    std::optional<vt::Version> version;
  };
  const Row rows[] = {
      {"1.10.14", vt::Version{1, 10, 14}},
      {"01.11.0", vt::Version{1, 11, 0}},
      {"1.02.3", vt::Version{1, 2, 3}},
      {"+1.+2.+3", vt::Version{1, 2, 3}},
      {"4294967295.0.0", vt::Version{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.11", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"", std::nullopt},
      {"1.11.0-rc1", std::nullopt},
      {"v1.11.0", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.++2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1. 2.3", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(vt::parse_version(row.text), row.version);
  }
  // Pieces compare as numbers from the left. As text "1.9.0" would sort after "1.10.0", because
  // '9' is greater than '1'.
  EXPECT_LT(*vt::parse_version("1.9.0"), *vt::parse_version("1.10.0"));
  EXPECT_LT(*vt::parse_version("1.10.14"), *vt::parse_version("1.10.15"));
  EXPECT_LT(*vt::parse_version("1.10.15"), *vt::parse_version("2.0.0"));
}

// The last slash sets off the executable's name and the one before it the version directory; the
// rest is the plugin directory. "1.10.14/yav" has a single slash, which leaves no plugin
// directory, so the result is empty.
TEST(SplitExePath, CutsAtTheLastTwoSlashes) {
  auto p = vt::split_exe_path("/c/kdt/1.10.14/yav");
  // ASSERT rather than EXPECT, because the next lines dereference p.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->plugin_dir, "/c/kdt");
  EXPECT_EQ(p->version_name, "1.10.14");
  EXPECT_EQ(p->exe_name, "yav");
  EXPECT_FALSE(vt::split_exe_path("yav"));
  EXPECT_FALSE(vt::split_exe_path("1.10.14/yav"));
}

// A plugin cache with a running version directory and the host's manifest (CLAUDE_CONFIG_DIR).
class TrampolineTest : public ::testing::Test {
 public:
  // Row tests call this again between rows, so it holds only steps that can be repeated. It writes
  // neither a manifest nor an environment file; a test that needs them adds its own. The members
  // are public because the row lambdas reach them through a TrampolineTest&, which protected
  // access would not allow from a derived test class.
  void SetUp() override {
    env_.set("CLAUDE_CONFIG_DIR", common::utf8::from_path(dir_.path() / "config"));
    env_.set("CLAUDE_ENV_FILE", common::utf8::from_path(env_file()));
    write_file(exe("1.10.14"), "old-binary");
    write_file(dir_dir("1.10.14") / "hooks" / "hooks.json", "old-hooks");
  }
  fs::path cache() const { return dir_.path() / "cache" / "kdt"; }
  fs::path dir_dir(const std::string& version) const { return cache() / version; }
  fs::path exe(const std::string& version) const { return dir_dir(version) / "yav"; }
  fs::path env_file() const { return dir_.path() / "session.env"; }
  // Gives the path with forward slashes, the form used in the manifest and expected in the
  // environment file, also where the platform's own separator is a backslash.
  std::string fwd(const fs::path& p) const {
    std::string s = common::utf8::from_path(p);
    for (char& c : s)
      if (c == '\\') c = '/';
    return s;
  }
  // The contents carry the version, so reading the running files later shows which version they
  // were copied from.
  void install(const std::string& version, bool with_hooks = true) {
    write_file(exe(version), "binary-" + version);
    if (with_hooks) write_file(dir_dir(version) / "hooks" / "hooks.json", "hooks-" + version);
  }
  // Writes a manifest with one plugin whose value is a one-element array of installs, hence the
  // extra braces. The "version" field is "x", which does not parse, so a switch to 1.11.0 shows
  // that the target is not taken from that field.
  void manifest_names(const fs::path& install_dir) {
    nlohmann::ordered_json m = {{"plugins", {{"kdt@morvik", {{{"installPath", fwd(install_dir)}, {"version", "x"}}}}}}};
    write_file(dir_.path() / "config" / "plugins" / "installed_plugins.json", m.dump());
  }
  // Acts as the 1.10.14 executable and returns its stderr text; an empty string means that no
  // switch was announced and no copy failure reported.
  std::string run() {
    testing::internal::CaptureStderr();
    vt::version_trampoline_for(exe("1.10.14"));
    return testing::internal::GetCapturedStderr();
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

// Both installed versions are newer than the running one. The message and the copied contents must
// be those of 1.11.0, which the manifest names, and not those of 1.10.15.
TEST_F(TrampolineTest, SwitchesToTheManifestsNewerVersionAndCopiesBothFilesBack) {
  install("1.10.15");
  install("1.11.0");
  manifest_names(dir_dir("1.11.0"));
  // A line of another variable, with a CR LF ending, which the rewrite has to keep byte for byte.
  const std::string other = "export OTHER_PLUGIN=\"keep me\"\r\n";
  write_file(env_file(), "export YAV=\"/old/yav\"\r\n" + other + "export LIVE=\"/old/yav live\"\r\n" +
                             "export YAV_SESSION_ID=\"abc\"\r\nexport YAV=\"/older/yav\"\n");

  EXPECT_EQ(run(), "[yav] version trampoline: upgrading from 1.10.14 to 1.11.0\n");
  std::string now = fwd(exe("1.11.0"));
  // Both YAV lines and the LIVE line get the new path and end in a bare LF, and LIVE keeps its "
  // live" argument. YAV_SESSION_ID keeps its value and its CR LF although its name begins with
  // YAV, so matching on the start of the name alone would break this.
  EXPECT_EQ(read_file(env_file()), "export YAV=\"" + now + "\"\n" + other + "export LIVE=\"" + now + " live\"\n" +
                                       "export YAV_SESSION_ID=\"abc\"\r\nexport YAV=\"" + now + "\"\n");
  EXPECT_EQ(read_file(exe("1.10.14")), "binary-1.11.0");
  EXPECT_EQ(read_file(dir_dir("1.10.14") / "hooks" / "hooks.json"), "hooks-1.11.0");
  // Nothing else is left in the running directory: no temporary files.
  std::size_t entries = 0;
  // The two entries expected are yav and the hooks directory.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_dir("1.10.14"))) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Each row breaks one condition for a switch. Silence on stderr, an untouched environment file and
// the old executable together show that nothing was done.
TEST_F(TrampolineTest, DoesNothingWithoutANewerSiblingTheManifestNames) {
  struct Row {
    const char* name;
    std::function<fs::path(TrampolineTest&)> setup;  // gives the manifest's install path
  };
  const Row rows[] = {
      {"older", [](TrampolineTest& t) { t.install("1.9.9"); return t.dir_dir("1.9.9"); }},
      {"a newer sibling, but the manifest names the running one",
       [](TrampolineTest& t) {
         // A scan of the cache would find 1.11.0 here, but the manifest's answer, the running
         // version, has to win.
         t.install("1.11.0");
         return t.dir_dir("1.10.14");
       }},
      {"orphaned",
       [](TrampolineTest& t) {
         t.install("1.11.0");
         // Newer, complete and named by the manifest: the .orphaned_at file alone holds this
         // version back.
         write_file(t.dir_dir("1.11.0") / ".orphaned_at", "1");
         return t.dir_dir("1.11.0");
       }},
      {"without the executable",
       [](TrampolineTest& t) {
         // The directory exists and bears a newer version's name, but there is no yav in it to
         // switch to.
         write_file(t.dir_dir("1.11.0") / "hooks" / "hooks.json", "h");
         return t.dir_dir("1.11.0");
       }},
      {"no version name", [](TrampolineTest& t) { t.install("1.11.0-rc1"); return t.dir_dir("1.11.0-rc1"); }},
      {"not a sibling",
       [](TrampolineTest& t) {
         // Newer by name and with an executable, but its parent is not the directory that holds
         // the running version.
         fs::path elsewhere = t.dir_.path() / "elsewhere" / "2.0.0";
         write_file(elsewhere / "yav", "binary");
         return elsewhere;
       }},
      {"a relative install path",
       [](TrampolineTest& t) {
         // The sibling 1.11.0 does exist, so judging the relative path by its last component alone
         // would lead to a switch.
         t.install("1.11.0");
         return fs::path("relative/1.11.0");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Versions added by the row before would otherwise still be there. The manifest and the
    // environment file lie outside the cache and are overwritten below.
    fs::remove_all(cache());
    SetUp();
    write_file(env_file(), "export YAV=\"/old/yav\"\n");
    // The row's setup runs first, as the argument, and the manifest is then written with the path
    // it returns.
    manifest_names(row.setup(*this));
    EXPECT_EQ(run(), "");
    EXPECT_EQ(read_file(env_file()), "export YAV=\"/old/yav\"\n");
    EXPECT_EQ(read_file(exe("1.10.14")), "old-binary");
  }
}

// Every way another user could have planted a program among the versions: nothing is switched to
// and nothing is copied.
TEST_F(TrampolineTest, RefusesANewerVersionAnotherUserCouldHavePlanted) {
  using Skip = std::optional<std::string>;
  struct Row {
    const char* name;
    std::function<Skip(TrampolineTest&)> plant;  // a reason when this system cannot do it
  };
  // Adds the write bit for others and keeps the remaining permission bits. An empty result means
  // that the condition is in place and the row can be checked.
  auto others_write = [](const fs::path& at) -> Skip {
    if (test_support::windows_binaries()) return "no write bit for others on Windows";
    fs::permissions(at, fs::perms::others_write, fs::perm_options::add);
    return std::nullopt;
  };
  const Row rows[] = {
      {"the executable a link to another program",
       [](TrampolineTest& t) -> Skip {
         write_file(t.dir_.path() / "elsewhere" / "id", "someone else's program");
         // The installed executable has to go first, because a link cannot be created under a name
         // that is taken. With ec, a system that refuses links gives a reason to skip instead of
         // an exception.
         fs::remove(t.exe("1.11.0"));
         std::error_code ec;
         fs::create_symlink(t.dir_.path() / "elsewhere" / "id", t.exe("1.11.0"), ec);
         if (ec) return "no symbolic links here: " + ec.message();
         return std::nullopt;
       }},
      {"the executable writable by others", [&](TrampolineTest& t) { return others_write(t.exe("1.11.0")); }},
      {"the version directory writable by others", [&](TrampolineTest& t) { return others_write(t.dir_dir("1.11.0")); }},
      {"the directory of versions writable by others", [&](TrampolineTest& t) { return others_write(t.cache()); }},
      {"the executable another user's",
       [](TrampolineTest& t) { return test_support::give_to_other_user(t.exe("1.11.0")); }},
      {"the version directory another user's",
       [](TrampolineTest& t) { return test_support::give_to_other_user(t.dir_dir("1.11.0")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache());
    SetUp();
    // Before the row's change this version meets the conditions for a switch: newer, complete and
    // named by the manifest. The refusal must therefore come from the one thing that plant()
    // alters.
    install("1.11.0");
    manifest_names(dir_dir("1.11.0"));
    write_file(env_file(), "export YAV=\"/old/yav\"\n");
    // Leaves out this row only; GTEST_SKIP() would end the test and drop the rows after it.
    if (auto skip = row.plant(*this)) {
      std::cout << "skipped: " << row.name << ": " << *skip << "\n";
      continue;
    }
    EXPECT_EQ(run(), "");
    EXPECT_EQ(read_file(env_file()), "export YAV=\"/old/yav\"\n");
    EXPECT_EQ(read_file(exe("1.10.14")), "old-binary");
    EXPECT_EQ(read_file(dir_dir("1.10.14") / "hooks" / "hooks.json"), "old-hooks");
  }
}

// A hooks.json that is a link, or another user's, is never copied in; the executable still is.
TEST_F(TrampolineTest, RefusesAHooksJsonAnotherUserCouldHavePlanted) {
  using Skip = std::optional<std::string>;
  struct Row {
    const char* name;
    std::function<Skip(TrampolineTest&)> plant;
    // The expected end of the failure message, after the part that the rows have in common.
    const char* why;
  };
  const Row rows[] = {
      {"a link to a file elsewhere",
       [](TrampolineTest& t) -> Skip {
         write_file(t.dir_.path() / "passwd", "root:x:0:0");
         fs::path hooks = t.dir_dir("1.11.0") / "hooks" / "hooks.json";
         fs::remove(hooks);
         std::error_code ec;
         fs::create_symlink(t.dir_.path() / "passwd", hooks, ec);
         if (ec) return "no symbolic links here: " + ec.message();
         return std::nullopt;
       },
       "hooks/hooks.json: a link"},
      {"another user's",
       [](TrampolineTest& t) { return test_support::give_to_other_user(t.dir_dir("1.11.0") / "hooks" / "hooks.json"); },
       "hooks/hooks.json: owned by another user"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(cache());
    SetUp();
    install("1.11.0");
    manifest_names(dir_dir("1.11.0"));
    if (auto skip = row.plant(*this)) {
      std::cout << "skipped: " << row.name << ": " << *skip << "\n";
      continue;
    }
    std::string err = run();
    // The message can hold a path with backslashes, while the expected endings are written with
    // forward slashes.
    for (char& c : err)
      if (c == '\\') c = '/';
    // The switch is still announced, and only the copy of hooks.json is reported as failed. The
    // text between this prefix and the row's ending is left open.
    EXPECT_TRUE(err.starts_with("[yav] version trampoline: upgrading from 1.10.14 to 1.11.0\n"
                                "[yav] version trampoline: backfill hooks.json failed: "))
        << err;
    EXPECT_TRUE(err.ends_with(std::string(row.why) + "\n")) << err;
    EXPECT_EQ(read_file(exe("1.10.14")), "binary-1.11.0");
    EXPECT_EQ(read_file(dir_dir("1.10.14") / "hooks" / "hooks.json"), "old-hooks");
  }
}

// The executable is copied back first, and when that fails hooks.json is not attempted, so new
// hooks never end up beside the old executable.
TEST_F(TrampolineTest, HooksJsonWaitsForTheExecutablesCopy) {
  install("1.11.0");
  manifest_names(dir_dir("1.11.0"));
  // A running "executable" that cannot be replaced: a directory with something in it.
  fs::remove(exe("1.10.14"));
  write_file(exe("1.10.14") / "inside", "x");
  std::string err = run();
  // Searched for instead of compared whole, because the reason that follows "failed: " is not
  // fixed here.
  EXPECT_NE(err.find("[yav] version trampoline: upgrading from 1.10.14 to 1.11.0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[yav] version trampoline: backfill binary failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("hooks.json"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir_dir("1.10.14") / "hooks" / "hooks.json"), "old-hooks");
}

TEST_F(TrampolineTest, AVersionWithoutHooksJsonCopiesOnlyTheExecutable) {
  install("1.11.0", false);
  manifest_names(dir_dir("1.11.0"));
  // With the running version's hooks directory gone as well, the last check can tell that none is
  // created when there is nothing to copy.
  fs::remove_all(dir_dir("1.10.14") / "hooks");
  EXPECT_EQ(run(), "[yav] version trampoline: upgrading from 1.10.14 to 1.11.0\n");
  EXPECT_EQ(read_file(exe("1.10.14")), "binary-1.11.0");
  EXPECT_FALSE(fs::exists(dir_dir("1.10.14") / "hooks"));
}

TEST_F(TrampolineTest, WithoutAnEnvironmentFileTheCopiesStillHappen) {
  // SetUp() has set this variable. Without it there is no file to rewrite, which must neither stop
  // the copies nor add a message to stderr.
  env_.unset("CLAUDE_ENV_FILE");
  install("1.11.0");
  manifest_names(dir_dir("1.11.0"));
  EXPECT_EQ(run(), "[yav] version trampoline: upgrading from 1.10.14 to 1.11.0\n");
  EXPECT_EQ(read_file(exe("1.10.14")), "binary-1.11.0");
}

}  // namespace
