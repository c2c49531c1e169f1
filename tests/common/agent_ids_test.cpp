/*
 * Runs the agent id store against real files in temporary directories: reading turns odd or broken
 * content into a normalised state, writing produces one exact layout, and a bump updates the
 * project's file. The project file is found from the current directory, so the bump tests first
 * move the process into a fresh one and go back afterwards. Times taken from the clock are checked
 * for their form only, since their value cannot be known beforehand.
 */
#include "common/agent_ids.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using common::agent_ids::AgentEntry;
using common::agent_ids::AgentIdsState;
using common::agent_ids::BumpKind;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Accepts the form `2026-05-10T14:32:00Z`, 20 characters long; the length is tested first so the
// indexing stays in range. iso_to_epoch gives 0 for text it cannot read, so `> 0` refuses such
// text, and with it the valid time 1970-01-01T00:00:00Z.
bool is_utc_z(const std::string& text) {
  return text.size() == 20 && text[4] == '-' && text[10] == 'T' && text.back() == 'Z' &&
         common::agent_ids::iso_to_epoch(text) > 0;
}

TEST(AgentIdsRead, LayoutsAreNormalisedMemberByMember) {
  // `fallback_time` and `times` run parallel to `ids` and are indexed with it, so a row needs as
  // many elements in them as it has ids.
  struct Case {
    const char* name;
    const char* text;
    std::uint32_t version;
    std::vector<std::string> ids;         // expected ids in order
    std::vector<bool> fallback_time;      // whether each entry got the file's own time
    std::vector<std::string> times;       // the other entries' times ("" where fallback)
    std::string last_used;
  };
  // 4294967298 is 2^32 + 2, so its low 32 bits give version 2. Among the bad elements only the
  // object with a usable id stays; its numeric `last_active` counts as missing and gets the file's
  // time. A `last_used` that is no string, or no valid id, becomes empty.
  const Case cases[] = {
      {"empty ids, no version", R"({"ids":[],"last_used":""})", 1, {}, {}, {}, ""},
      {"version 1 bare strings", R"({"ids":["a","b"],"last_used":"a"})", 1, {"a", "b"}, {true, true}, {"", ""}, "a"},
      {"entry without last_active", R"({"version":2,"ids":[{"id":"a"}],"last_used":""})", 2, {"a"}, {true}, {""}, ""},
      {"full entries read exactly",
       R"({"version":2,"ids":[{"id":"a","last_active":"2026-05-10T14:32:00Z"},{"id":"b","last_active":"x"}],"last_used":"b"})",
       2, {"a", "b"}, {false, false}, {"2026-05-10T14:32:00Z", "x"}, "b"},
      {"bad elements dropped",
       R"({"version":2,"ids":[1,null,true,[],{"id":""},{"id":5},{},{"id":"ok","last_active":7}],"last_used":5})", 2,
       {"ok"}, {true}, {""}, ""},
      {"ids not an array", R"({"version":3,"ids":{"id":"a"}})", 3, {}, {}, {}, ""},
      {"negative and float versions count as 1", R"({"version":-2,"ids":[]})", 1, {}, {}, {}, ""},
      {"float version", R"({"version":2.0})", 1, {}, {}, {}, ""},
      {"version low 32 bits", R"({"version":4294967298})", 2, {}, {}, {}, ""},
      {"not an object", R"(["a"])", 1, {}, {}, {}, ""},
      {"invalid ids from the repository are skipped",
       R"({"version":2,"ids":["../x","",{"id":"a b"},{"id":"good"}],"last_used":"../x"})", 2, {"good"}, {true},
       {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "ids.json";
    write_file(path, c.text);
    const AgentIdsState state = common::agent_ids::read_from(path);
    EXPECT_EQ(state.version, c.version);
    EXPECT_EQ(state.last_used, c.last_used);
    ASSERT_EQ(state.ids.size(), c.ids.size());
    // Reading leaves the modification time alone, so asking for it after read_from gives the same
    // time the entries were filled with.
    const std::string own_time = common::agent_ids::mtime_iso(path);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(state.ids[i].id, c.ids[i]);
      if (c.fallback_time[i]) {
        EXPECT_EQ(state.ids[i].last_active, own_time);
        EXPECT_TRUE(is_utc_z(own_time)) << own_time;
      } else {
        EXPECT_EQ(state.ids[i].last_active, c.times[i]);
      }
    }
  }
}

TEST(AgentIdsRead, MissingUnreadableAndMalformedFilesAreEmpty) {
  TempDir dir;
  const AgentIdsState empty;
  struct Case {
    const char* name;
    fs::path path;
    std::string stderr_text;
  };
  write_file(dir.path() / "bad.json", "{not valid json");
  // The byte E9 followed by a quote is not valid UTF-8. This file is passed over in silence,
  // whereas readable text that is not JSON, as in bad.json, is reported on stderr.
  write_file(dir.path() / "latin1.json", "{\"ids\":[\"\xe9\"]}");
  fs::create_directories(dir.path() / "a-directory");
  const Case cases[] = {
      {"missing", dir.path() / "none.json", ""},
      {"directory", dir.path() / "a-directory", ""},
      {"not UTF-8", dir.path() / "latin1.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest allows one stderr capture at a time, so each one is fetched before the next
    // begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(common::agent_ids::read_from(c.path), empty);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(common::agent_ids::read_from(dir.path() / "bad.json"), empty);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string prefix = "[agent_ids] malformed JSON at " + (dir.path() / "bad.json").string() + ": ";
  EXPECT_TRUE(err.starts_with(prefix)) << err;
  EXPECT_TRUE(err.ends_with(" \u2014 treating as empty\n")) << err;
  // The first newline is also the last character, so the message stays on one line, including the
  // part between the fixed beginning and end.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(AgentIdsWrite, ExactLayoutAndRoundTrip) {
  TempDir dir;
  // Neither `one` nor `two` exists yet, so the write has to create the parent directories itself.
  const fs::path path = dir.path() / "one" / "two" / "ids.json";
  AgentIdsState state;
  state.version = 1;  // always written as 2
  state.ids = {AgentEntry{"scout", "2026-05-10T14:32:00Z"}, AgentEntry{"b", "2026-05-11T00:00:00Z"}};
  state.last_used = "scout";
  ASSERT_TRUE(common::agent_ids::write_to(path, state));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"scout\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"last_active\": \"2026-05-11T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"scout\"\n"
            "}");
  // The file says 2 although the state said 1, so the state is brought in line before the two are
  // compared.
  state.version = 2;
  EXPECT_EQ(common::agent_ids::read_from(path), state);

  ASSERT_TRUE(common::agent_ids::write_to(path, AgentIdsState{}));
  EXPECT_EQ(read_file(path), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST(AgentIdsWrite, UnwritableParentIsReported) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // The parent is a regular file, so creating something below it fails whatever rights the test
  // runs with.
  EXPECT_FALSE(common::agent_ids::write_to(dir.path() / "file" / "ids.json", AgentIdsState{}));
}

// Gives each test an empty project by making a fresh directory the current one. The current
// directory belongs to the whole process, so these tests must not run side by side in threads.
class AgentIdsBump : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before `dir_` is destroyed, so the process has left the temporary directory by then.
  void TearDown() override { fs::current_path(old_); }
  AgentIdsState state() { return common::agent_ids::read_project(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : state().ids) out.push_back(e.id);
    return out;
  }

  TempDir dir_;
  fs::path old_;
};

TEST_F(AgentIdsBump, CreatesTheProjectFileBesideTheCurrentDirectory) {
  common::agent_ids::bump_project("scout", BumpKind::Start);
  const fs::path file = dir_.path() / ".claude" / "LIVE_AGENT_IDS.json";
  ASSERT_TRUE(fs::exists(file));
  const AgentIdsState s = state();
  EXPECT_EQ(s.version, 2u);
  ASSERT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(s.ids[0].id, "scout");
  EXPECT_TRUE(is_utc_z(s.ids[0].last_active)) << s.ids[0].last_active;
  EXPECT_EQ(s.last_used, "scout");
}

// Start and Revive set `last_used`; ReAttach, Commune and EchoCommune add or refresh an entry and
// leave it alone. The second bump of `c` keeps it in third place, so entries are not moved by
// recent use.
TEST_F(AgentIdsBump, KindsDecideLastUsedAndOrderIsKept) {
  common::agent_ids::bump_project("a", BumpKind::Start);
  common::agent_ids::bump_project("b", BumpKind::ReAttach);
  common::agent_ids::bump_project("c", BumpKind::Commune);
  common::agent_ids::bump_project("d", BumpKind::EchoCommune);
  EXPECT_EQ(state().last_used, "a");
  common::agent_ids::bump_project("c", BumpKind::Revive);
  EXPECT_EQ(state().last_used, "c");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(AgentIdsBump, RefreshesOnlyTheBumpedEntry) {
  AgentIdsState seeded;
  // The stamps lie years back, so a refreshed entry is sure to differ from its seeded one even
  // though the new time itself is unknown.
  seeded.ids = {AgentEntry{"a", "2020-01-01T00:00:00Z"}, AgentEntry{"b", "2020-01-02T00:00:00Z"},
                AgentEntry{"b", "2020-01-03T00:00:00Z"}};
  seeded.last_used = "a";
  ASSERT_TRUE(common::agent_ids::write_to(common::agent_ids::project_agent_ids_path(), seeded));
  common::agent_ids::bump_project("b", BumpKind::Commune);
  const AgentIdsState s = state();
  ASSERT_EQ(s.ids.size(), 3u);
  EXPECT_EQ(s.ids[0], seeded.ids[0]);
  EXPECT_EQ(s.ids[1].id, "b");
  EXPECT_NE(s.ids[1].last_active, "2020-01-02T00:00:00Z");
  EXPECT_EQ(s.ids[2], seeded.ids[2]);  // only the first of repeated ids is refreshed
  EXPECT_EQ(s.last_used, "a");
}

// The malformed file counts as empty, so the first bump starts a new list with `a` alone. The two
// bumps with invalid ids must then change neither the list nor `last_used`.
TEST_F(AgentIdsBump, MalformedFileIsReplacedAndInvalidIdsAreNotRecorded) {
  write_file(dir_.path() / ".claude" / "LIVE_AGENT_IDS.json", "{not valid json");
  testing::internal::CaptureStderr();
  common::agent_ids::bump_project("a", BumpKind::Start);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(".claude/LIVE_AGENT_IDS.json"), std::string::npos);
  common::agent_ids::bump_project("../evil", BumpKind::Start);
  common::agent_ids::bump_project("", BumpKind::Start);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(state().last_used, "a");
}

TEST_F(AgentIdsBump, UnwritableProjectIsIgnored) {
  write_file(dir_.path() / ".claude", "a file where the directory should be");
  common::agent_ids::bump_project("a", BumpKind::Start);  // no throw, no message needed
  EXPECT_EQ(read_file(dir_.path() / ".claude"), "a file where the directory should be");
}

TEST(AgentIdsTime, IsoToEpoch) {
  struct Case {
    const char* text;
    std::int64_t epoch;
  };
  // The first three rows are one moment: 07:32 at -07:00 and 16:32 at +02:00 are both 14:32 UTC,
  // and the fraction .250 is dropped. A missing zone, a day that does not exist or text after the
  // zone gives 0, the same number as the epoch itself, so a caller cannot tell these apart.
  const Case cases[] = {
      {"2026-05-10T14:32:00Z", 1778423520},
      {"2026-05-10T07:32:00-07:00", 1778423520},
      {"2026-05-10T16:32:00.250+02:00", 1778423520},
      {"1970-01-01T00:00:00Z", 0},
      {"not-a-timestamp", 0},
      {"", 0},
      {"2026-05-10T14:32:00", 0},
      {"2026-02-30T00:00:00Z", 0},
      {"2026-05-10T14:32:00Zjunk", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::agent_ids::iso_to_epoch(c.text), c.epoch);
  }
  EXPECT_TRUE(is_utc_z(common::agent_ids::now_iso()));
  // A missing file gives the epoch as text and not an empty string, so the result still has the
  // normal form and converts back to 0.
  EXPECT_EQ(common::agent_ids::mtime_iso("/no/such/file"), "1970-01-01T00:00:00Z");
}

}  // namespace
