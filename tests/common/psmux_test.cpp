/*
 * Checks that the psmux executable is found only once its file exists under the home, and that
 * messages are framed with a sender header.
 */
#include "common/psmux.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "support/temp_home.hpp"

namespace {

class PsmuxTest : public test_support::TempHomeTest {};

TEST_F(PsmuxTest, LocatesTheExecutableInTheHomesBin) {
  auto missing = common::psmux::Psmux::create();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().first, std::errc::no_such_file_or_directory);
  auto path = home() / "bin" / "psmux.exe";
  EXPECT_EQ(missing.error().second, "psmux.exe not found at " + common::utf8::from_path(path));
  EXPECT_TRUE(std::filesystem::is_directory(home() / "bin"));

  // An empty file is enough: create() succeeds without looking for valid contents.
  test_support::write_file(path, "");
  auto found = common::psmux::Psmux::create();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path(), path);
}

TEST(PsmuxFrame, HeaderLineThenTheBodyUnchanged) {
  EXPECT_EQ(common::psmux::frame_message("agent-a", "hello world"),
            "--- [INCOMING] message from agent-a ---\nhello world");
  // 39 header characters, 1 newline and 11 of body make 51, so no terminator is added.
  EXPECT_EQ(common::psmux::frame_message("agent-a", "hello world").size(), 51u);
  EXPECT_EQ(common::psmux::frame_message("b", " two\nlines \n"), "--- [INCOMING] message from b ---\n two\nlines \n");
}

}  // namespace
