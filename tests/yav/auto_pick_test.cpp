/*
 * Checks the gate that decides whether an auto pick is emitted. The first test takes the one input
 * that passes and spoils a single condition at a time, so each refusal has one cause. The second
 * goes through the real process environment, where capture turns variables into the snapshot's
 * flags.
 */
#include "yav/auto_pick.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace ap = yav::auto_pick;

TEST(AutoPickGate, OnlyAUsersFreshStartWithNothingAttachedPasses) {
  const ap::AutoPickEnvSnapshot clean;
  const ap::AutoPickSourceInput startup{"startup", std::nullopt};
  EXPECT_TRUE(ap::should_emit_auto_pick(clean, startup, false));
  EXPECT_FALSE(ap::should_emit_auto_pick(clean, startup, true));

  for (const char* source : {"clear", "compact", "resume", "", "STARTUP"}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(ap::should_emit_auto_pick(clean, {source, std::nullopt}, false));
  }
  EXPECT_FALSE(ap::should_emit_auto_pick(clean, {}, false));
  // The empty agent is refused as well: being present counts, not the content.
  for (const char* agent : {"psyche", "haiku", ""}) {
    SCOPED_TRACE(agent);
    EXPECT_FALSE(ap::should_emit_auto_pick(clean, {"startup", agent}, false));
  }

  // Each flag is raised alone in a new snapshot, which proves that it blocks by itself. A flag
  // added to the snapshot needs an entry here to be covered.
  bool ap::AutoPickEnvSnapshot::*flags[] = {
      &ap::AutoPickEnvSnapshot::handoff_child, &ap::AutoPickEnvSnapshot::trampoline_guard,
      &ap::AutoPickEnvSnapshot::echo_commune, &ap::AutoPickEnvSnapshot::skip_resume,
      &ap::AutoPickEnvSnapshot::team_name};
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
  // The suite may itself run with some of these set, which would fail the passing case below.
  for (const char* name : names) env.unset(name);
  // Variables of other concerns play no part.
  env.set("YAV_SESSION_ID", "");
  env.set("CLAUDE_PLUGIN_ROOT", "/p");
  EXPECT_TRUE(ap::should_emit_auto_pick(ap::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    env.set(name, "");
    EXPECT_FALSE(ap::should_emit_auto_pick(ap::AutoPickEnvSnapshot::capture(), {"startup", std::nullopt}, false));
    // Unset again, so that the next name is tested alone.
    env.unset(name);
  }
}

}  // namespace
