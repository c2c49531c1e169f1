/*
 * Pins the texts given to a resumed session and the check that decides whether a perch's listener
 * is alive. The block tests compare whole strings, or look for the commands a text must name, in
 * the plain and the live form. The listener test writes a record and holds the poll lock before it
 * calls listener_alive, which must say yes only while the lock is held and the record names the
 * running process.
 */
#include "hooks/resume.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types.hpp"
#include "common/yavery.hpp"
#include "platform/file_lock.hpp"
#include "support/recorded_process.hpp"
#include "support/stale_claims.hpp"
#include "support/temp_home.hpp"

namespace {

namespace rs = hooks::resume;

// Each item gets a newline, the last one too, so an empty item makes a blank line and {"a", ""}
// gives "a\n\n".
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

TEST(ResumeBlocks, WhoAmIFormsAreExact) {
  // Neighbouring literals with no comma between them join into one line of the block; a comma
  // added or lost there changes the expected text.
  EXPECT_EQ(rs::active_perch_block("ab", false),
            lines({"<yav-active-perch id=\"ab\" live=\"false\">",
                   "You have an active yav listener running as \"ab\".",
                   "",
                   "Key commands:",
                   "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML "
                   "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $YAV reply.",
                   "- Send messages: $YAV deliver <target> ab or $YAV send <target> ab",
                   "- List active agents: $YAV list",
                   "- Stop listening: /kdt:force-stop ab",
                   "",
                   "DO NOT run /kdt:listen -- your listener is already active.",
                   "</yav-active-perch>"}));
  // The live form introduces the Psyche and adds the commune, new-alarm and context-save commands,
  // which the plain form must not offer.
  EXPECT_EQ(rs::active_perch_block("ab", true),
            lines({"<yav-active-perch id=\"ab\" live=\"true\">",
                   "You have an active live agent session running as \"ab\".",
                   "",
                   "You are Self. Your Psyche (ab-psyche) monitors you in the background.",
                   "",
                   "Key commands:",
                   "- Send context updates: $LIVE commune ab <message>",
                   "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML "
                   "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $YAV reply.",
                   "- Send messages: $YAV deliver <target> ab or $YAV send <target> ab",
                   "- Schedule reminders: $YAV new-alarm ab <time> -- <message>",
                   "- Save context: $LIVE context-save ab <summary>",
                   "- Stop session: /kdt:force-stop ab",
                   "",
                   "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.",
                   "Wait for user input or a background task to complete.",
                   "",
                   "DO NOT run /kdt:live or /kdt:listen -- your session is already active.",
                   "</yav-active-perch>"}));
}

TEST(ResumeBlocks, OrphanWarningAndContextBlockAreExact) {
  // The escapes are the UTF-8 bytes of the guillemets « and ». A hex escape runs on over following
  // hex digits, so the space or colon after each pair also ends it.
  EXPECT_EQ(rs::orphan_warning("ab"),
            lines({"<yav_orphan_warning id=\"ab\">",
                   "Your live perch exists but has no active poll listener. Messages will be queued but not "
                   "delivered until you re-poll.",
                   "",
                   "To resume listening (primary): run this via the Monitor tool with persistent: true and "
                   "description \xC2\xAB kdt event \xC2\xBB:",
                   "$YAV poll ab listen --live",
                   "Fallback (Bash): append --once and run with run_in_background: true; re-register after each "
                   "message.",
                   "",
                   "Or revive the full live session (restarts Psyche too):",
                   "$LIVE revive ab",
                   "</yav_orphan_warning>"}));
  // Trimming is at the end only: the two leading spaces stay, the newlines and spaces after text
  // go, and the closing tag follows on the same line.
  EXPECT_EQ(rs::psyche_context_block("ab", "  text\n\n  "), "<psyche-context id=\"ab\">\n  text</psyche-context>\n");
  // E2 80 83 is U+2003, the em space, so trimming must know Unicode white space and remove the
  // three bytes together.
  EXPECT_EQ(rs::psyche_context_block("ab", "x\xE2\x80\x83\r\n"), "<psyche-context id=\"ab\">\nx</psyche-context>\n");
  // A body of white space alone shrinks to nothing, which leaves the two tags on neighbouring
  // lines.
  EXPECT_EQ(rs::psyche_context_block("ab", " \n"), "<psyche-context id=\"ab\">\n</psyche-context>\n");
}

TEST(ResumeBlocks, ReorientationNamesThePerchAndHowToUseIt) {
  for (bool live : {true, false}) {
    SCOPED_TRACE(live);
    std::string text = rs::reorientation_text("ab", live);
    EXPECT_TRUE(text.starts_with(std::string("<drumvale-reorientation id=\"ab\" live=\"") + (live ? "true" : "false") +
                                 "\">\n"));
    // Unlike the blocks above, this text ends at its closing tag with no newline after it.
    EXPECT_TRUE(text.ends_with("</drumvale-reorientation>"));
    for (const char* command : {"$YAV poll ab listen", "$YAV send <target> ab", "--reply-to ab"})
      EXPECT_NE(text.find(command), std::string::npos) << command;
    // Comparing with live covers both directions: the commune command must be there for a live
    // perch and absent for a plain one.
    EXPECT_EQ(text.find("$LIVE commune ab") != std::string::npos, live);
  }
}

}  // namespace

namespace {

// Resume's orphan warning comes once the listener's id names a newer process.
class ResumeListenerTest : public test_support::TempHomeTest {};

TEST_F(ResumeListenerTest, AListenerWhoseIdPassedOnIsNotAlive) {
  // This process runs through all the cases, so a check that merely asked whether the pid exists
  // would call each listener alive.
  test_support::RunningChild later;
  ASSERT_NE(later.pid(), 0u);
  const auto record = common::yavery::info_file("self");
  // The directory has to exist before the lock file and the record can be created in it.
  std::filesystem::create_directories(record.parent_path());
  for (const auto& c : test_support::recorded_processes()) {
    SCOPED_TRACE(c.name);
    // Its listener's poll runs, by its lock: the record alone decides.
    auto lock = platform::file_lock::acquire_exclusive(record.parent_path() / ".poll-lock");
    // The lock belongs to this pass of the loop and is released at its end, so the next pass can
    // take it again.
    ASSERT_TRUE(lock) << lock.error();
    auto info = common::types::InfoJson::make("self", "live", later.pid(), "s", common::types::PerchState::Live,
                                              std::nullopt, std::nullopt);
    // The pid is the same in each case; what varies is the start kept with it and the date of the
    // record, which must show whether the id still means the same process.
    info.pid_start = test_support::kept_start(c, later.pid());
    test_support::write_file(record, info.to_json());
    // Dating comes after the write, because writing gives the file a new modification time.
    ASSERT_TRUE(test_support::date_record(c, record));
    EXPECT_EQ(rs::listener_alive("self"), c.names_it);
  }
  // The record of the last case is still there, but its lock went with the loop, and without a
  // lock the answer is no whatever the record says.
  EXPECT_FALSE(rs::listener_alive("self")) << "no poll runs";
}

}  // namespace
