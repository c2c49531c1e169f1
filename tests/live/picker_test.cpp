/*
 * Pins the JSON that live::pick_spec builds for choosing an agent to launch, together with its
 * sorting and naming helpers. build_spec takes the project's history from the current directory
 * and the perches from the home, then settles on prompt-new, auto, pick or all-live, or on resolve
 * when it is given a name. The fixture tests therefore enter a repo directory before they write
 * history or perches. Whole specs are compared as dumped ordered_json, so key order counts as much
 * as content.
 */
#include "live/picker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ps = live::pick_spec;
using common::types::InfoJson;
using common::types::PerchState;

// Runs in a fresh directory named `name` inside the temporary home, and returns afterwards.
class InDirectory {
 public:
  // saved_ is filled in the initializer list, before the body moves away; saving later would
  // record the new directory instead of the one to return to.
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  // Also runs when a failed ASSERT returns early, and before the fixture is torn down, so the
  // process is no longer inside the temporary home by then.
  ~InDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Writes the two inputs that build_spec combines: perch records under the home and the project
// history. An InDirectory must be in place before history() is called, because the history path
// belongs to the current directory.
class PickSpecTest : public test_support::TempHomeTest {
 protected:
  // A perch whose record is registered as `yav_id`; online gives it `ready` and a text pid.
  void perch(const std::string& dir, std::optional<std::string> cwd, bool online = false, std::string yav_id = "") {
    // Without a yav_id the directory name doubles as the registered id. Passing one lets several
    // directories claim the same agent, as away-copy does for away.
    auto info = InfoJson::make(yav_id.empty() ? dir : yav_id, "live", 1, "s", PerchState::Live, std::nullopt,
                               std::move(cwd));
    // The text pid together with the ready marker is enough for the specs to report the agent as
    // live, so no process has to be started.
    if (online) info.pid = common::types::PidValue::Text("BUSY");
    test_support::write_file(home() / "yavery" / dir / "info.json", info.to_json());
    if (online) test_support::write_file(home() / "yavery" / dir / "ready", "");
  }
  // The project's history in the current directory, one entry per id.
  void history(const std::vector<std::pair<std::string, std::string>>& entries) {
    common::agent_ids::AgentIdsState state;
    // The time strings go in unchecked, which lets a test store "not a date" and see how the
    // reader copes.
    for (const auto& [id, when] : entries) state.ids.push_back({id, when});
    ASSERT_TRUE(common::agent_ids::write_to(common::agent_ids::project_agent_ids_path(), state));
  }
  std::string here() const { return common::utf8::from_path(home() / "repo"); }
};

TEST(SanitizeRepoPrefix, KeepsIdCharactersAndCutsAt52) {
  struct Row {
    std::string name;
    std::optional<std::string> prefix;
  };
  // Unwanted characters are dropped, not replaced: "my.project" becomes "myproject", and both
  // UTF-8 bytes of the accented letter vanish. When nothing remains the result is nullopt and not
  // an empty prefix, so a label never starts with a bare hyphen.
  const Row rows[] = {
      {"traceable-reqs", "traceable-reqs"}, {"my.project", "myproject"}, {"foo bar", "foobar"},
      {"repo(1)", "repo1"},                 {"caf\xC3\xA9_x", "caf_x"},  {".", std::nullopt},
      {"...", std::nullopt},                {"", std::nullopt},          {std::string(60, 'a'), std::string(52, 'a')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ps::sanitize_repo_prefix(row.name), row.prefix);
  }
  // The cut at 52 leaves room for the longest starter: 52 + 1 for the hyphen + 11 for
  // "bug-handler" is 64, the most an agent id may have.
  EXPECT_EQ(ps::starter_label("repo", "runner"), "repo-runner");
  EXPECT_EQ(ps::starter_label(std::nullopt, "runner"), "runner");
}

TEST_F(PickSpecTest, PromptNewOffersPrefixedStarters) {
  // The directory name supplies the "repo-" prefix of the labels, and having no history here leads
  // to the starters.
  InDirectory in(home() / "repo");
  auto spec = ps::build_prompt_new_spec();
  const std::string body =
      "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
      "Full starter pool:\n"
      "- repo-bug-handler \u2014 starter: bug investigation specialist\n"
      "- repo-executor \u2014 starter: task execution\n"
      "- repo-planner \u2014 starter: planning and design\n"
      "- repo-reviewer \u2014 starter: code review\n"
      "- repo-architect \u2014 starter: system architecture\n"
      "- repo-debugger \u2014 starter: debugging deep-dives\n"
      "- repo-scout \u2014 starter: codebase exploration\n"
      "- repo-mapper \u2014 starter: dependency/structure mapping\n"
      "- repo-tester \u2014 starter: test authoring\n"
      "- repo-runner \u2014 starter: build/CI runs\n\n"
      "(Or type any other ID \u2014 must match [A-Za-z0-9_-]{1,64}.)";
  // Only the first three of the ten starters become options; the addendum carries the full pool.
  nlohmann::ordered_json want = {
      {"kind", "prompt-new"},
      {"header", "Agent"},
      {"question", "No agents in this repo's history yet. Pick a starter or type your own."},
      {"options",
       {{{"label", "repo-bug-handler"}, {"description", "starter: bug investigation specialist"}},
        {{"label", "repo-executor"}, {"description", "starter: task execution"}},
        {{"label", "repo-planner"}, {"description", "starter: planning and design"}}}},
      {"body_addendum", body}};
  EXPECT_EQ(spec.dump(), want.dump());
}

TEST(PickSpec, PickListsThreeOptionsByRecencyAndEveryCandidateInTheAddendum) {
  // A fixed clock keeps the ages stable. A candidate with time 0 is then 1,000,000,000 seconds
  // old, or about 11,574 days, which gives the "31y ago" below.
  const std::int64_t now = 1'000'000'000;
  std::vector<ps::Candidate> offline = {
      {"five-days", now - 5 * 86400}, {"never", 0},          {"three-hours", now - 3 * 3600},
      {"b-day", now - 86400},          {"a-day", now - 86400}, {"future", now + 50},
  };
  // Newest first, with ties broken by id. b-day and a-day share a time and b-day is listed first,
  // so sorting by time alone could leave them in the wrong order.
  ps::sort_candidates(offline);
  std::vector<std::string> order;
  for (const auto& c : offline) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::string>{"future", "three-hours", "a-day", "b-day", "five-days", "never"}));

  // Ages are cut to one whole unit, so 3 * 3600 seconds reads "3h ago". The time 50 seconds ahead
  // of now shows as "0s ago" and not as a negative age.
  auto spec = ps::build_pick_spec(offline, now);
  nlohmann::ordered_json want = {
      {"kind", "pick"},
      {"header", "Agent"},
      {"question", "Which agent to launch?"},
      {"options",
       {{{"label", "future"}, {"description", "0s ago"}},
        {{"label", "three-hours"}, {"description", "3h ago"}},
        {{"label", "a-day"}, {"description", "1d ago"}}}},
      {"body_addendum",
       "All known agents in this repo:\n- future \u2014 0s ago\n- three-hours \u2014 3h ago\n- a-day \u2014 1d ago\n"
       "- b-day \u2014 1d ago\n- five-days \u2014 5d ago\n- never \u2014 31y ago\n\n"
       "(Or type a different name as 'Other'.)"}};
  EXPECT_EQ(spec.dump(), want.dump());
  EXPECT_EQ(ps::build_auto_spec("solo").dump(), R"({"kind":"auto","id":"solo"})");
}

TEST_F(PickSpecTest, AllLiveTellsThisRepoFromOthers) {
  InDirectory in(home() / "repo");
  fs::create_directories(home() / "other");
  perch("here", common::utf8::from_path(home() / "repo"));
  // A record without a cwd is counted as belonging to this repo, as the expected "Fork old" option
  // shows.
  perch("old", std::nullopt);
  perch("away", common::utf8::from_path(home() / "other"));
  std::vector<ps::Candidate> live = {{"here", 100}, {"old", 90}, {"away", 80}, {"fourth", 70}};
  // The ages are 7200, 7210 and 7220 seconds, and all three round down to 2h. The fourth candidate
  // gets no option because the list stops at three.
  auto spec = ps::build_all_live_spec(live, 100 + 7200, ps::project_root());
  nlohmann::ordered_json want = {
      {"kind", "all-live"},
      {"header", "Agent"},
      {"question", "All known agents in this repo are currently live. Fork one or type a fresh name in Other."},
      {"options",
       {{{"label", "Fork here"}, {"description", "live (2h ago, this repo)"}},
        {{"label", "Fork old"}, {"description", "live (2h ago, this repo)"}},
        {{"label", "Fork away"}, {"description", "live (2h ago, other repo)"}}}}};
  EXPECT_EQ(spec.dump(), want.dump());
}

TEST_F(PickSpecTest, TheHistoryChoosesTheKind) {
  InDirectory in(home() / "repo");
  EXPECT_EQ(ps::build_spec(std::nullopt)["kind"], "prompt-new");

  history({{"solo", "2026-01-01T00:00:00Z"}});
  EXPECT_EQ(ps::build_spec(std::nullopt).dump(), R"({"kind":"auto","id":"solo"})");

  // The only agent in the history is now live, so there is nobody offline to launch and the spec
  // turns to forking.
  perch("solo", std::nullopt, true);
  auto all_live = ps::build_spec(std::nullopt);
  EXPECT_EQ(all_live["kind"], "all-live");
  EXPECT_EQ(all_live["options"][0]["label"], "Fork solo");
  // build_spec is given no clock here, so the age in the description varies and just the fixed
  // parts are checked.
  EXPECT_TRUE(all_live["options"][0]["description"].get<std::string>().starts_with("live ("));
  EXPECT_NE(all_live["options"][0]["description"].get<std::string>().find("this repo"), std::string::npos);
  EXPECT_FALSE(all_live.contains("body_addendum"));

  // One offline among live ones is proposed at once.
  history({{"solo", "2026-01-01T00:00:00Z"}, {"idle", "2025-01-01T00:00:00Z"}, {"busy", "2026-02-01T00:00:00Z"}});
  perch("busy", std::nullopt, true);
  // idle has the oldest time of the three, but solo and busy are live, so recency does not matter
  // and no question is asked.
  EXPECT_EQ(ps::build_spec(std::nullopt).dump(), R"({"kind":"auto","id":"idle"})");

  // Two offline: a question over them only.
  history({{"solo", "2026-01-01T00:00:00Z"}, {"idle", "2025-01-01T00:00:00Z"}, {"gone", "not a date"}});
  auto pick = ps::build_spec(std::nullopt);
  EXPECT_EQ(pick["kind"], "pick");
  ASSERT_EQ(pick["options"].size(), 2u);
  EXPECT_EQ(pick["options"][0]["label"], "idle");
  // An unreadable time does not drop the entry: gone is still offered, but after idle, which has a
  // real date.
  EXPECT_EQ(pick["options"][1]["label"], "gone");
}

TEST_F(PickSpecTest, ResolveTellsWhereANameIsInUse) {
  InDirectory in(home() / "repo");
  fs::create_directories(home() / "elsewhere" / "other-repo");
  const std::string other = common::utf8::from_path(home() / "elsewhere" / "other-repo");
  history({{"mine", "2026-01-01T00:00:00Z"}, {"quiet", "2026-01-01T00:00:00Z"}});
  // The perch's cwd is this repo, so mine is live and yet has no entry in other_repos.
  perch("mine", here(), true);
  perch("away", other, true);
  // A second, offline perch for away in the same directory. The expected result still says live
  // and names other-repo once, so one online perch is enough and repeated repos are merged.
  perch("away-copy", other, false, "away");
  perch("away-w1", common::utf8::from_path(home() / "worker"), true, "away");  // a worker perch never counts
  // Two perches with no cwd collapse into a single "<unknown>" entry.
  perch("nocwd1", std::nullopt, false, "anon");
  perch("nocwd2", std::nullopt, false, "anon");

  struct Row {
    const char* name;
    const char* json;
  };
  const Row rows[] = {
      {"mine", R"({"kind":"resolve","name":"mine","in_this_repo_history":true,"live":true,"other_repos":[]})"},
      {"quiet", R"({"kind":"resolve","name":"quiet","in_this_repo_history":true,"live":false,"other_repos":[]})"},
      {"away",
       R"({"kind":"resolve","name":"away","in_this_repo_history":false,"live":true,"other_repos":["other-repo"]})"},
      {"anon",
       R"({"kind":"resolve","name":"anon","in_this_repo_history":false,"live":false,"other_repos":["<unknown>"]})"},
      {"../etc/passwd",
       R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A malformed name still yields a resolve spec, with the reason under "error" and the other
    // fields at their negative values, so a reader finds the same keys either way.
    EXPECT_EQ(ps::build_spec(std::string(row.name)).dump(), row.json);
  }
}

}  // namespace
