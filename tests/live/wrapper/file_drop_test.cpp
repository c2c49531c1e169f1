/*
 * Follows a file_drop message through its two stages. handle_file_drop_arm checks the sender, the
 * agent and the project and hands an accepted Drop to a Dispatcher; process_file_drop then reads
 * the file and gives its text to a DropSession. The outcome steers the calling loop: Miss lets the
 * text go on as an ordinary message, Continue keeps the loop running and BreakLoop ends it.
 * Dispatcher and session are lambdas here, while the drops are real files in a temporary project.
 * A drop that cannot be read or whose run fails stays on disk.
 */
#include "live/wrapper/file_drop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "support/other_user.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace live::wrapper::file_drop;

// A home where Self "alpha" records `project` as its cwd, whose .claude holds the drops; no git on
// PATH, so stamps carry machine and project only.
class FileDropTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    // home() and env_ belong to the base fixture, so its setup has to run before they are used.
    TempHomeTest::SetUp();
    fs::create_directories(home() / "empty-bin");
    env_.set("PATH", common::utf8::from_path(home() / "empty-bin"));
    fs::create_directories(project() / ".claude");
    // The last argument is the cwd that recorded_cwd("alpha") has to give back; the arm accepts a
    // drop only in that directory's .claude.
    auto info = common::types::InfoJson::make("alpha", "live", 0, "s", common::types::PerchState::Live, std::nullopt,
                                              common::utf8::from_path(project()));
    fs::create_directories(home() / "yavery" / "alpha");
    ASSERT_TRUE(common::types::write_info("alpha", info));
  }
  fs::path project() const { return project_.path(); }
  fs::path drop(const std::string& kind) const { return project() / ".claude" / ("alpha-" + kind + ".md"); }
  // Values are pasted in without escaping, so a path given here must hold no quote or other markup
  // character.
  std::string line(const std::string& kind, const std::string& path, const std::string& from = "alpha") const {
    return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + path + "\" from=\"" + from + "\"></EVENT>";
  }
  std::string fwd(const fs::path& p) const { return common::yavery::to_forward_slash(p); }

  std::function<void(std::string_view)> logger() {
    return [this](std::string_view l) { log.emplace_back(l); };
  }
  std::vector<std::string> log;
  test_support::TempDir project_;
};

TEST_F(FileDropTest, ArmDispatchesOnlySelfsOwnDropFile) {
  test_support::TempDir elsewhere;
  fs::create_directories(elsewhere.path() / ".claude");
  struct Row {
    const char* name;
    std::string output;
    std::optional<Drop> dispatched;
  };
  // Only the first two rows are accepted; the others each break one condition. The last path
  // begins with the right project and ends with the right file name, but its two ".." steps lead
  // from .claude to the project's parent and then into a sibling directory x, so a comparison of
  // text alone would let it pass.
  const std::vector<Row> rows = {
      {"commune", line("commune", fwd(drop("commune"))), Drop{"commune", project() / ".claude" / "alpha-commune.md"}},
      {"signoff", line("signoff", fwd(drop("signoff"))), Drop{"signoff", project() / ".claude" / "alpha-signoff.md"}},
      {"outside any .claude", line("commune", "/etc/passwd"), std::nullopt},
      {"another sender", line("commune", fwd(drop("commune")), "mallory"), std::nullopt},
      {"another agent's drop", line("commune", fwd(project() / ".claude" / "beta-commune.md")), std::nullopt},
      {"another project", line("commune", fwd(elsewhere.path() / ".claude" / "alpha-commune.md")), std::nullopt},
      {"climbing out", line("commune", fwd(project()) + "/.claude/../../x/.claude/alpha-commune.md"), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    std::vector<Drop> seen;
    // The answer depends on the kind, so the checks below can see that the arm passes the
    // dispatcher's outcome through unchanged.
    Dispatcher d{[&](const Drop& drop) {
                   seen.push_back(drop);
                   return drop.kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
                 },
                 logger()};
    auto outcome = handle_file_drop_arm(row.output, "alpha", recorded_cwd("alpha"), d);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "[FILE-DROP] received file_drop control message");
    if (row.dispatched) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].kind, row.dispatched->kind);
      // Both sides are resolved, so a temporary directory reached through a link still compares
      // equal. The weak form is needed because no drop file is written in this test.
      EXPECT_EQ(fs::weakly_canonical(seen[0].path), fs::weakly_canonical(row.dispatched->path));
      EXPECT_EQ(outcome, row.dispatched->kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue);
    } else {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(outcome, FileDropOutcome::Miss);
      EXPECT_TRUE(log[1].ends_with("); falling through to MSG dispatch")) << log[1];
      // The path comes from the message, so the refusal must not repeat it in the log.
      EXPECT_EQ(log[1].find("passwd"), std::string::npos);
    }
  }
}

TEST_F(FileDropTest, ArmMissesSilentlyOnOtherTextAndWithoutARecordedCwd) {
  int dispatched = 0;
  Dispatcher d{[&](const Drop&) {
                 ++dispatched;
                 return FileDropOutcome::Continue;
               },
               logger()};
  EXPECT_EQ(handle_file_drop_arm("<EVENT type=\"msg\" from=\"alpha\">hi</EVENT>", "alpha", project(), d),
            FileDropOutcome::Miss);
  EXPECT_TRUE(log.empty());
  // This message would be accepted with the project given; without a recorded cwd there is nothing
  // to compare the path with.
  EXPECT_EQ(handle_file_drop_arm(line("commune", fwd(drop("commune"))), "alpha", std::nullopt, d),
            FileDropOutcome::Miss);
  EXPECT_EQ(dispatched, 0);
  EXPECT_FALSE(recorded_cwd("nobody").has_value());
}

TEST_F(FileDropTest, CommuneIsDeletedOnlyAfterTheSessionTookIt) {
  // The newline, the ampersand and the angle brackets are there to exercise the escaping checked
  // below.
  test_support::write_file(drop("commune"), "hello\nworld & <more>");
  std::vector<std::string> fed;
  int exit_code = 1;
  DropSession session{[&](const std::string& envelope) {
                        // The envelope is recorded before the exit code is returned, so the failed
                        // run counts too. The code is read by reference, and the test turns it
                        // from 1 to 0 for the second attempt.
                        fed.push_back(envelope);
                        return exit_code;
                      },
                      [&](const std::string&) { ADD_FAILURE() << "no final session for a commune"; }};
  Drop d{"commune", drop("commune")};

  // A failed run also gives Continue, so only the log and the file show that the drop was kept,
  // with its name and text unchanged.
  EXPECT_EQ(process_file_drop(d, "alpha", session, logger()), FileDropOutcome::Continue);
  EXPECT_EQ(test_support::read_file(drop("commune")), "hello\nworld & <more>");
  EXPECT_EQ(log.back(), "[FILE-DROP] retained kind=commune path=" + common::utf8::from_path(drop("commune")) +
                            " exit=1 (will retry on next consume)");

  exit_code = 0;
  EXPECT_EQ(process_file_drop(d, "alpha", session, logger()), FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_TRUE(fs::is_empty(project() / ".claude"));  // no claim left beside it
  EXPECT_EQ(log.back(), "[FILE-DROP] consumed kind=commune path=" + common::utf8::from_path(drop("commune")) +
                            " (deleted)");
  ASSERT_EQ(fed.size(), 2u);
  EXPECT_TRUE(fed[1].starts_with("<EVENT type=\"commune\" timestamp=\"")) << fed[1];
  EXPECT_NE(fed[1].find(" machine=\""), std::string::npos);
  // Markup is escaped first and the newline replaced after that; in the other order the inserted
  // <br> would itself come out as &lt;br&gt;.
  EXPECT_TRUE(fed[1].ends_with(">hello<br>world &amp; &lt;more&gt;</EVENT>")) << fed[1];
  for (const auto& l : log) EXPECT_EQ(l.find("hello"), std::string::npos) << l;
}

TEST_F(FileDropTest, SignoffRunsTheFinalSessionDeletesAndEndsTheLoop) {
  test_support::write_file(drop("signoff"), "wrap it up");
  std::vector<std::string> finals;
  DropSession session{[&](const std::string&) {
                        ADD_FAILURE() << "a signoff is no commune";
                        return 0;
                      },
                      [&](const std::string& envelope) { finals.push_back(envelope); }};
  EXPECT_EQ(process_file_drop({"signoff", drop("signoff")}, "alpha", session, logger()), FileDropOutcome::BreakLoop);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_TRUE(finals[0].starts_with("<EVENT type=\"init_signoff\" timestamp=\"")) << finals[0];
  // The file's text follows a fixed preamble, and the line breaks between them are written as
  // <br>, not as newlines.
  EXPECT_TRUE(finals[0].ends_with(">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>wrap it up</EVENT>"))
      << finals[0];
  EXPECT_FALSE(fs::exists(drop("signoff")));
}

TEST_F(FileDropTest, UnreadableDropsStayAndReachNoSession) {
  int runs = 0;
  // Both callbacks count, and the first reports success, so a drop that wrongly reached a commune
  // session would be deleted as well and fail the file checks too.
  DropSession session{[&](const std::string&) { return ++runs, 0; }, [&](const std::string&) { ++runs; }};
  // Already consumed.
  EXPECT_EQ(process_file_drop({"commune", drop("commune")}, "alpha", session, logger()), FileDropOutcome::Continue);
  EXPECT_EQ(log.back(), "[FILE-DROP] read failed kind=commune path=" + common::utf8::from_path(drop("commune")) +
                            " err=not found; retaining");
  // Over the 1 MiB limit, and a link to a file elsewhere: both left exactly where they are.
  test_support::write_file(drop("commune"), std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(process_file_drop({"commune", drop("commune")}, "alpha", session, logger()), FileDropOutcome::Continue);
  // 1,048,577 bytes, a single byte past the limit; the unchanged size shows that nothing was cut
  // or removed.
  EXPECT_EQ(fs::file_size(drop("commune")), 1024u * 1024u + 1u);
  EXPECT_TRUE(log.back().ends_with("err=larger than 1 MiB; retaining")) << log.back();

  test_support::write_file(project() / "secret", "s");
  std::error_code ec;
  // Creating a link can need a special right, on Windows for example, so a failure here only
  // leaves out the link case.
  fs::create_symlink(project() / "secret", drop("signoff"), ec);
  if (!ec) {
    EXPECT_EQ(process_file_drop({"signoff", drop("signoff")}, "alpha", session, logger()), FileDropOutcome::Continue);
    // is_symlink looks at the link itself, so this shows that the link was neither followed nor
    // replaced.
    EXPECT_TRUE(fs::is_symlink(drop("signoff")));
    EXPECT_TRUE(log.back().ends_with("err=a link; retaining")) << log.back();
  }
  EXPECT_EQ(runs, 0);
}

// Another user's signoff in a .claude they can write does not end the agent.
TEST_F(FileDropTest, AnotherUsersSignoffEndsNothing) {
  test_support::write_file(drop("signoff"), "goodbye");
  // Changing a file's owner normally needs extra rights; when the helper returns a reason, the
  // test is skipped with it.
  if (auto why = test_support::give_to_other_user(drop("signoff"))) GTEST_SKIP() << *why;
  int runs = 0;
  DropSession session{[&](const std::string&) { return ++runs, 0; }, [&](const std::string&) { ++runs; }};
  // Continue keeps the loop alive, where the same drop owned by the agent's own user gives
  // BreakLoop.
  EXPECT_EQ(process_file_drop({"signoff", drop("signoff")}, "alpha", session, logger()), FileDropOutcome::Continue);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(log.back().ends_with("err=owned by another user; retaining")) << log.back();
  EXPECT_EQ(test_support::read_file(drop("signoff")), "goodbye");
}

}  // namespace
