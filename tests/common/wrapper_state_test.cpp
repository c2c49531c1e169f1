/*
 * Checks the small state file that is written once and consumed by its reader. write_atomic puts
 * the state into a target path, and load_and_delete hands it back and removes the file, so a
 * second load finds nothing. The tests give the reader good, malformed and undecodable contents
 * and check both the result and whether the file is still there.
 */
#include "common/wrapper_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace {

using common::wrapper_state::WrapperHandoffState;
namespace ws = common::wrapper_state;
namespace fs = std::filesystem;

TEST(WrapperStateFile, WritesTheFiveLinesAndReadsThemBackOnce) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "wrapper-state.json";
  WrapperHandoffState state{"abc-123", 42, 1714000000};
  ASSERT_TRUE(ws::write_atomic(target, state).has_value());
  // The text is compared byte for byte, including the two-space indent and the missing line end
  // after the brace.
  EXPECT_EQ(test_support::read_file(target),
            "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";

  EXPECT_EQ(ws::load_and_delete(target), state);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ws::load_and_delete(target), std::nullopt);
  EXPECT_FALSE(fs::exists(target)) << "reading a missing file creates nothing";
}

TEST(WrapperStateFile, ParsesOnlyTheThreeMembersOnceEach) {
  struct Row {
    const char* name;
    const char* text;
    bool parses;
  };
  // Members may come in any order, and an array is read by position. The gen member is an unsigned
  // 32-bit integer, so 4294967295 passes and 4294967296 fails. The epoch is signed, so -5 passes,
  // while 9223372036854775808 is one past the largest 64-bit value.
  const Row rows[] = {
      {"other order, extra member", R"({"gen": 1, "x": [1], "last_fresh_launch_epoch": -5, "session_uuid": "u"})", true},
      {"array form", R"(["u", 7, 1714000000])", true},
      {"gen at its maximum", R"({"session_uuid": "u", "gen": 4294967295, "last_fresh_launch_epoch": 0})", true},
      {"not json", "not json", false},
      {"gen missing", R"({"session_uuid": "u", "last_fresh_launch_epoch": 0})", false},
      {"gen negative", R"({"session_uuid": "u", "gen": -1, "last_fresh_launch_epoch": 0})", false},
      {"gen too large", R"({"session_uuid": "u", "gen": 4294967296, "last_fresh_launch_epoch": 0})", false},
      {"gen fractional", R"({"session_uuid": "u", "gen": 1.5, "last_fresh_launch_epoch": 0})", false},
      {"gen twice", R"({"session_uuid": "u", "gen": 1, "gen": 2, "last_fresh_launch_epoch": 0})", false},
      {"epoch beyond 64 bits", R"({"session_uuid": "u", "gen": 1, "last_fresh_launch_epoch": 9223372036854775808})",
       false},
      {"uuid not a text", R"({"session_uuid": 5, "gen": 1, "last_fresh_launch_epoch": 0})", false},
      {"array too short", R"(["u", 7])", false},
  };
  test_support::TempDir dir;
  fs::path target = dir.path() / "wrapper-state.json";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file has to be written again for each row, since the load before it removed the last
    // one.
    test_support::write_file(target, row.text);
    EXPECT_EQ(ws::load_and_delete(target).has_value(), row.parses);
    EXPECT_FALSE(fs::exists(target)) << "a read file is removed, parsed or not";
  }
}

TEST(WrapperStateFile, AnUnreadableFileStays) {
  test_support::TempDir dir;
  fs::path target = dir.path() / "wrapper-state.json";
  // The byte FF makes the contents invalid UTF-8. This case differs from malformed JSON, which is
  // still removed: here the load gives nothing and leaves the file in place.
  test_support::write_file(target, "{\"session_uuid\": \"\xff\", \"gen\": 1, \"last_fresh_launch_epoch\": 0}");
  EXPECT_EQ(ws::load_and_delete(target), std::nullopt);
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
