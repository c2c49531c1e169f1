/*
 * Checks what surrounds the launch of a wrapper: the session name and argument list it is given,
 * the log moved aside, and the pid file that names the running process. The file cases work in the
 * fixture's project and home directories and judge by what is left on disk.
 */
#include "live/start.hpp"

#include <gtest/gtest.h>

#include "live/lifecycle_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

TEST(WrapperCommandLine, SessionNameAndArguments) {
  platform::clock::LocalTime at;
  // Hour and minute are padded to two digits, so 3:07 ends the name as 03-07, while the number
  // before them stays unpadded.
  at.hour = 3;
  at.minute = 7;
  EXPECT_EQ(live::start::session_name("scout", 3, at), "scout-psyche-3-03-07");
  at.hour = 14;
  at.minute = 30;
  EXPECT_EQ(live::start::session_name("scout", 0, at), "scout-psyche-0-14-30");
  EXPECT_EQ(live::start::wrapper_args("scout", 1200, 3, "scout-psyche-3-14-30"),
            (std::vector<std::string>{"_psyche-wrapper", "scout", "1200", "3", "scout-psyche-3-14-30"}));
}

class RelocateLogTest : public live_test::ProjectHomeTest {};

TEST_F(RelocateLogTest, MovesContentAndEmptiesTheSource) {
  const fs::path source = project() / "agent.log";
  write_file(source, "one\ntwo\n");
  live::start::relocate_log_file(source, project() / "logs" / "old", "agent-1.log");
  EXPECT_EQ(read_file(project() / "logs" / "old" / "agent-1.log"), "one\ntwo\n");
  // The source has to survive at zero length under its old name, not vanish as a plain rename
  // would make it.
  ASSERT_TRUE(fs::exists(source));
  EXPECT_EQ(fs::file_size(source), 0u);
}

TEST_F(RelocateLogTest, MissingOrEmptySourceCreatesNothing) {
  write_file(project() / "empty.log", "");
  for (const char* name : {"missing.log", "empty.log"}) {
    SCOPED_TRACE(name);
    live::start::relocate_log_file(project() / name, project() / "dest", "x.log");
    EXPECT_FALSE(fs::exists(project() / "dest"));
  }
}

class WrapperPidFileTest : public live_test::ProjectHomeTest {};

TEST_F(WrapperPidFileTest, OnlyDigitsNameAPid) {
  ASSERT_TRUE(live::start::write_wrapper_pid("scout", 4242));
  const fs::path file = home() / ".psyche-wrapper-scout.pid";
  EXPECT_EQ(live::start::psyche_wrapper_pid_file("scout"), file);
  EXPECT_EQ(read_file(file), "4242");
  EXPECT_EQ(live::start::read_wrapper_pid("scout"), 4242u);
  // The whole file must be digits, so even a trailing newline is refused. Zero names no process,
  // and 4294967296 is 2^32, one more than 32 bits hold.
  for (const char* text : {"", "42\n", " 42", "-1", "0", "4294967296", "12ab"}) {
    SCOPED_TRACE(text);
    write_file(file, text);
    EXPECT_EQ(live::start::read_wrapper_pid("scout"), std::nullopt);
  }
  // Removal only while the file still names that pid: a successor's file stays.
  write_file(file, "77");
  live::start::remove_wrapper_pid_if("scout", 4242);
  EXPECT_TRUE(fs::exists(file));
  live::start::remove_wrapper_pid_if("scout", 77);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
