// The Psyche wrapper handing itself over to a newer executable, with the built binary, the fake
// host command on PATH and a plugin manifest that names the newer install.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "e2e/perch_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/wait.hpp"

namespace e2e {
namespace {

// True when `pid` has left the process table before the hang bound. Wine keeps a process object
// that exited openable for a while after a hand-off, so the table is asked as well.
bool left(std::uint32_t pid) {
  return test_support::eventually([&] {
    if (!platform::process::is_alive(pid)) return true;
    auto table = platform::process::snapshot();
    return table && std::none_of(table->begin(), table->end(), [&](const auto& e) { return e.pid == pid; });
  });
}

class WrapperHandoffTest : public PerchHomeTest {
 protected:
  void SetUp() override {
    PerchHomeTest::SetUp();
    fake_.script({}, test_support::FakeReply::answer(""));
    // The manifest names the directory a newer executable would be installed in.
    nlohmann::json manifest = {
        {"plugins", {{"kdt@morvik", {{{"installPath", common::utf8::from_path(newer_dir())}}}}}}};
    test_support::write_file(config_.path() / "plugins" / "installed_plugins.json", manifest.dump());
    fs::create_directories(newer_dir());
  }
  void TearDown() override {
    yav({"live", "stop", "scout"});
    PerchHomeTest::TearDown();
  }
  fs::path newer_dir() const { return config_.path() / "install"; }
  fs::path newer_exe() const { return newer_dir() / test_support::sibling_executable("yav").filename(); }
  fs::path state_file() const { return perch("scout-psyche") / "wrapper-state.json"; }
  std::string log_text() const {
    return test_support::read_file(home() / "logs" / "psyche-wrapper-scout.log").value_or("");
  }
  test_support::YavResult run(const std::vector<std::string>& args, std::string input = "") {
    test_support::YavRun how;
    how.stdin_text = std::move(input);
    how.home = home();
    how.cwd = project_.path();
    how.path_prepend = {fake_.bin_dir()};
    how.env = fake_.env();
    how.env.emplace_back("CLAUDE_CONFIG_DIR", common::utf8::from_path(config_.path()));
    return test_support::run_yav(args, how);
  }
  std::optional<std::uint32_t> pid_file_value() const {
    auto text = test_support::read_file(home() / ".psyche-wrapper-scout.pid");
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(*text));
  }
  template <class F>
  bool eventually(F done) {
    return test_support::eventually(done);
  }
  bool logged(const std::string& line) const { return log_text().find("] " + line + "\n") != std::string::npos; }

  // Starts the agent and waits for its primed session; the wrapper's pid and the session id.
  std::pair<std::uint32_t, std::string> start() {
    auto started = run({"live", "start", "scout", "--period", "600"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(eventually([&] { return log_text().find("init_session: session ") != std::string::npos; }))
        << log_text();
    auto calls = fake_.calls();
    EXPECT_EQ(calls.size(), 1u);
    std::string session = calls.empty() ? "" : calls[0].after("--session-id").value_or("");
    return {pid_file_value().value_or(0), session};
  }

  test_support::FakeClaude fake_;
  test_support::TempDir config_, project_;
};

TEST_F(WrapperHandoffTest, SuccessorContinuesTheSameSession) {
  auto [first, session] = start();
  ASSERT_NE(first, 0u);
  ASSERT_FALSE(session.empty());

  // Put in place whole, as an installer would: a half-copied file is no program yet.
  fs::copy_file(test_support::sibling_executable("yav"), newer_dir() / "staging");
  fs::rename(newer_dir() / "staging", newer_exe());
  ASSERT_TRUE(eventually([&] { return pid_file_value() && *pid_file_value() != first; })) << log_text();
  const std::uint32_t successor = *pid_file_value();
  EXPECT_TRUE(left(first));
  EXPECT_TRUE(platform::process::is_alive(successor));
  ASSERT_TRUE(eventually([&] { return logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"); }))
      << log_text();
  EXPECT_NE(log_text().find(" handoff_hydrated=true\n"), std::string::npos) << log_text();
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(fs::exists(perch("scout-psyche") / "ready"));

  // A message now reaches the same session, resumed by the successor; there was no second priming.
  auto sent = run({"send", "scout-psyche", "alice"}, "hello psyche");
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(eventually([&] { return fake_.calls().size() >= 2; })) << log_text();
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].after("--resume"), session);
  EXPECT_FALSE(calls[1].has("--session-id"));
  EXPECT_TRUE(calls[1].stdin_text.starts_with("<EVENT type=\"msg\" from=\"alice\">hello psyche")) << calls[1].stdin_text;
}

TEST_F(WrapperHandoffTest, SuccessorThatCannotStartLeavesTheWrapperRunning) {
  auto [first, session] = start();
  ASSERT_NE(first, 0u);

  // Something at the newer path that is no program.
  test_support::write_file(newer_exe(), "not a program\n");
  fs::permissions(newer_exe(), fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_TRUE(eventually([&] { return logged("HANDOFF wrapper: spawn_detached returned err"); })) << log_text();
  ASSERT_TRUE(eventually([&] {
    const std::string text = log_text();
    return text.find("spawn failed, continuing as self") != std::string::npos;
  })) << log_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(platform::process::is_alive(first));
  EXPECT_EQ(pid_file_value(), first);
  EXPECT_TRUE(fs::exists(perch("scout-psyche") / "ready"));
  EXPECT_EQ(fake_.calls().size(), 1u) << "no new session for a failed hand-off";
}

}  // namespace
}  // namespace e2e
