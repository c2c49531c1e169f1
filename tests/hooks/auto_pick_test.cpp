/*
 * Pins when a session start may emit the auto-pick block and how the hook's texts look. The gate
 * tests start from a case that passes and change one condition at a time in the environment
 * snapshot, the hook input or the final flag, so a failure points at a single cause. The remaining
 * tests cover the input parser, the echo commune line and the wrapper around the picker's JSON.
 */
#include "hooks/auto_pick.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace ap = hooks::auto_pick;

TEST(AutoPickGate, OnlyAUsersFreshStartWithNothingAttachedPasses) {
  const ap::AutoPickEnvSnapshot clean;
  const ap::AutoPickSourceInput startup{"startup", std::nullopt};
  EXPECT_TRUE(ap::should_emit_auto_pick(clean, startup, false));
  EXPECT_FALSE(ap::should_emit_auto_pick(clean, startup, true));

  // The match is exact: "STARTUP" fails on case, and an empty source is not taken for a default.
  for (const char* source : {"clear", "compact", "resume", "", "STARTUP"}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(ap::should_emit_auto_pick(clean, {source, std::nullopt}, false));
  }
  // Default input carries no source at all, which refuses as well.
  EXPECT_FALSE(ap::should_emit_auto_pick(clean, {}, false));
  // Presence decides, not content: even an empty agent type blocks the pick.
  for (const char* agent : {"psyche", "haiku", ""}) {
    SCOPED_TRACE(agent);
    EXPECT_FALSE(ap::should_emit_auto_pick(clean, {"startup", agent}, false));
  }

  // Pointers to members let one loop set each flag alone on a fresh snapshot, proving that it
  // blocks without help from the others. A flag added to the snapshot needs an entry here to be
  // covered.
  bool ap::AutoPickEnvSnapshot::*flags[] = {
      &ap::AutoPickEnvSnapshot::handoff_child, &ap::AutoPickEnvSnapshot::trampoline_guard,
      &ap::AutoPickEnvSnapshot::echo_commune, &ap::AutoPickEnvSnapshot::skip_resume,
      &ap::AutoPickEnvSnapshot::team_name, &ap::AutoPickEnvSnapshot::unattended};
  for (auto flag : flags) {
    ap::AutoPickEnvSnapshot env;
    env.*flag = true;
    EXPECT_FALSE(ap::should_emit_auto_pick(env, startup, false));
  }
}

TEST(AutoPickGate, CaptureCountsASetButEmptyVariable) {
  test_support::ScopedEnv env;
  const char* names[] = {"YAV_HANDOFF_CHILD", "KDT_TRAMPOLINE_GUARD", "YAV_ECHO_COMMUNE", "YAV_SKIP_RESUME",
                         "CLAUDE_CODE_TEAM_NAME"};
  // The tests may themselves run inside a host session that sets these, so they are cleared before
  // the passing case.
  for (const char* name : names) env.unset(name);
  env.unset("CLAUDE_CODE_SESSION_ATTENDED");
  // Variables of other concerns play no part.
  env.set("YAV_SESSION_ID", "");
  env.set("CLAUDE_PLUGIN_ROOT", "/p");
  EXPECT_TRUE(ap::should_emit_auto_pick(ap::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    env.set(name, "");
    EXPECT_FALSE(ap::should_emit_auto_pick(ap::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
    // Cleared again so that the next name is tested alone.
    env.unset(name);
  }
  // The host's mark of a headless run counts only as "0": a user's session has "1".
  for (const char* value : {"1", ""}) {
    SCOPED_TRACE(value);
    env.set("CLAUDE_CODE_SESSION_ATTENDED", value);
    EXPECT_TRUE(ap::should_emit_auto_pick(ap::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
  }
  env.set("CLAUDE_CODE_SESSION_ATTENDED", "0");
  EXPECT_FALSE(ap::should_emit_auto_pick(ap::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
}

}  // namespace

namespace {

TEST(AutoPickSourceInput, ReadsOnlyAnObjectsTwoKeys) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::string> source, agent_type;
  };
  // A repeated key voids the input: with source given as startup and then clear, neither value is
  // taken. Unrelated keys such as the numeric session_id are passed over.
  const Row rows[] = {
      {"empty", "", std::nullopt, std::nullopt},
      {"not json", "not json", std::nullopt, std::nullopt},
      {"startup", R"({"source":"startup","session_id":7})", "startup", std::nullopt},
      {"agent", R"({"source":"startup","agent_type":"psyche"})", "startup", "psyche"},
      {"source twice", R"({"source":"startup","source":"clear"})", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto src = ap::parse_auto_pick_source_input(row.text);
    EXPECT_EQ(src.source, row.source);
    EXPECT_EQ(src.agent_type, row.agent_type);
  }
}

TEST(FireEchoCommune, OnlyAUuidShapedPriorSessionMakesABody) {
  EXPECT_EQ(ap::build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true source=clear");
  // Upper-case hex digits are accepted and copied unchanged.
  EXPECT_EQ(ap::build_fire_echo_commune_body("ABCDEF12-3456-7890-ABCD-EF0123456789", "compact"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=ABCDEF12-3456-7890-ABCD-EF0123456789 forward_to_self=true "
            "source=compact");
  // After the empty and the shapeless text come a last group of 11 digits, one of 13, a wrong
  // separator, letters outside hex and a piece of a path.
  for (const char* bad : {"", "not-a-uuid", "12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123",
                          "12345678X1234-1234-1234-123456789012", "ZZZZZZZZ-1234-1234-1234-123456789012",
                          "path/trav-1234-1234-1234-123456789012"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ap::build_fire_echo_commune_body(bad, "clear"));
  }
}

TEST(AutoPickBlock, WrapsThePickerJsonEvenWhenItIsEmpty) {
  EXPECT_EQ(ap::auto_pick_block(R"({"kind":"auto","id":"x"})"),
            "<kdt-live-auto-pick>\n{\"kind\":\"auto\",\"id\":\"x\"}\n</kdt-live-auto-pick>");
  // The empty body still has its own line, hence the two newlines in a row.
  EXPECT_EQ(ap::auto_pick_block(""), "<kdt-live-auto-pick>\n\n</kdt-live-auto-pick>");
}

}  // namespace
