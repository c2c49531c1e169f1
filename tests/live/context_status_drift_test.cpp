/*
 * Checks two small stores under the home: the status record of a Psyche and the markers that
 * suppress drift. The status tests hold the parser to exact types and ranges, then pass a record
 * through the writer and back through the reader. The drift tests create markers for pairs of id
 * and project and ask for them again. Both stores build file names from ids, so both are given ids
 * that would lead out of their directory.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "live/context.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using live::context::PsycheStatus;

TEST(PsycheStatusRecord, StrictReading) {
  struct Row {
    const char* name;
    const char* text;
    // The generation must fit 32 unsigned bits: 4294967295 is accepted, and 4294967296 is refused
    // rather than wrapped round to 0. An unset value means the whole text is refused.
    std::optional<std::uint32_t> generation;
  };
  const Row rows[] = {
      {"object with a further member", R"({"generation":7,"session_name":"s","last_started":"t","x":[1]})", 7},
      {"array form", R"([9,"s","t"])", 9},
      {"largest generation", R"({"generation":4294967295,"session_name":"s","last_started":"t"})", 4294967295u},
      {"lacks last_started", R"({"generation":7,"session_name":"s"})", std::nullopt},
      {"repeated member", R"({"generation":7,"generation":8,"session_name":"s","last_started":"t"})", std::nullopt},
      {"generation too large", R"({"generation":4294967296,"session_name":"s","last_started":"t"})", std::nullopt},
      {"negative generation", R"({"generation":-1,"session_name":"s","last_started":"t"})", std::nullopt},
      {"fractional generation", R"({"generation":7.0,"session_name":"s","last_started":"t"})", std::nullopt},
      {"text generation", R"({"generation":"7","session_name":"s","last_started":"t"})", std::nullopt},
      {"session_name not text", R"({"generation":7,"session_name":1,"last_started":"t"})", std::nullopt},
      {"trailing text", R"({"generation":7,"session_name":"s","last_started":"t"} x)", std::nullopt},
      {"short array", R"([9,"s"])", std::nullopt},
      {"not JSON", "generation: 7", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = live::context::parse_psyche_status(row.text);
    if (row.generation) {
      // Stops the test here, because the next line reads through the optional.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->generation, *row.generation);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

class StatusHomeTest : public test_support::TempHomeTest {};

TEST_F(StatusHomeTest, WriterAndReaderAgree) {
  PsycheStatus status{3, "alpha-psyche-3-14-30", "2026-05-15T08:00:00Z"};
  ASSERT_TRUE(live::context::write_psyche_status("alpha", status).has_value());
  // Compared as exact text, so the order of the members and the absence of blanks are part of what
  // is fixed here.
  EXPECT_EQ(test_support::read_file(home() / "status" / "alpha.json"),
            R"({"generation":3,"session_name":"alpha-psyche-3-14-30","last_started":"2026-05-15T08:00:00Z"})");
  EXPECT_EQ(live::context::read_psyche_status("alpha"), status);
  EXPECT_EQ(live::context::read_psyche_status("beta"), std::nullopt) << "no record";

  auto refused = live::context::write_psyche_status("../x", status);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}");
  // From the status directory "../x" leads to this very file. Since it holds a valid record,
  // nullopt shows that the id was refused and not just that no file was found.
  test_support::write_file(home() / "x.json", R"({"generation":5,"session_name":"s","last_started":"t"})");
  EXPECT_EQ(live::context::read_psyche_status("../x"), std::nullopt) << "never read outside the status directory";
}

class DriftTest : public test_support::TempHomeTest {
 protected:
  fs::path dir() const { return home() / "suppressions"; }
  // A missing directory counts as empty, because a refusal may come before anything is created.
  bool dir_is_empty() const { return !fs::exists(dir()) || fs::is_empty(dir()); }
};

TEST_F(DriftTest, RefusesNamesOutsideTheIdRule) {
  struct Row {
    std::string self_id, project, error;
  };
  // The error repeats the offending name, so an empty one leaves nothing after the colon. self_id
  // is judged first: with both names bad, the error carries "bad id". The last row is 65
  // characters long, one above the limit of 64.
  const Row rows[] = {
      {"", "p", "INVALID_ID:"},
      {"a", "", "INVALID_ID:"},
      {"a", "foo/bar", "INVALID_ID:foo/bar"},
      {"a", "a b", "INVALID_ID:a b"},
      {"../etc", "p", "INVALID_ID:../etc"},
      {"bad id", "bad/project", "INVALID_ID:bad id"},
      {"a", std::string(65, 'p'), "INVALID_ID:" + std::string(65, 'p')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    auto r = live::context::suppress_drift_result(row.self_id, row.project);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
    EXPECT_TRUE(dir_is_empty());
  }
}

TEST_F(DriftTest, MarkerPerPair) {
  using live::context::is_suppressed;
  EXPECT_FALSE(is_suppressed("a", "p"));
  // Asking about a pair must not create its marker.
  EXPECT_FALSE(fs::exists(dir() / "a__p.marker"));
  ASSERT_TRUE(live::context::suppress_drift_result("a", "p").has_value());
  ASSERT_TRUE(live::context::suppress_drift_result("a", "p").has_value()) << "twice is fine";
  // The marker has no content, so its existence is the whole record.
  EXPECT_EQ(test_support::read_file(dir() / "a__p.marker"), "");
  // Counts the directory's entries: the repeated call added no second marker and no temporary file
  // was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
  EXPECT_TRUE(is_suppressed("a", "p"));
  EXPECT_FALSE(is_suppressed("a", "q"));
  EXPECT_FALSE(is_suppressed("b", "p"));
  EXPECT_FALSE(is_suppressed("a", "my.project")) << "answered without building a path";
  EXPECT_TRUE(live::context::suppression_marker_path("a", "p").filename() == "a__p.marker");
}

TEST_F(DriftTest, UnwritableDirectoryIsReported) {
  // A regular file under the directory's name makes its creation fail, and this must come back as
  // an error value.
  test_support::write_file(dir(), "a file where the directory goes");
  auto r = live::context::suppress_drift_result("a", "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to create suppression dir: ")) << r.error();
}

}  // namespace
