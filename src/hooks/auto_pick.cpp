#include "hooks/auto_pick.hpp"

#include <cstdio>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "hooks/resume.hpp"
#include "hooks/session_start_io.hpp"
#include "live/wrapper/control.hpp"
#include "platform/env.hpp"

namespace hooks::auto_pick {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
  auto set = [](const char* name) { return platform::env::get(name).has_value(); };
  return AutoPickEnvSnapshot{set(common::handoff::HANDOFF_CHILD_ENV), set(common::handoff::TRAMPOLINE_GUARD_ENV),
                             set("YAV_ECHO_COMMUNE"),
                             set("YAV_SKIP_RESUME"),
                             set("CLAUDE_CODE_TEAM_NAME"),
                             platform::env::get("CLAUDE_CODE_SESSION_ATTENDED") == std::optional<std::string>("0")};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
  if (src.source != "startup") return false;
  if (src.agent_type) return false;
  if (env.handoff_child || env.trampoline_guard) return false;
  if (env.echo_commune) return false;
  if (env.skip_resume || env.team_name) return false;
  // Both the picker and the primer ask the user a question; in a `-p` run nobody is there.
  if (env.unattended) return false;
  // An attached agent gets its who-am-I block from session resume; the two must not both show.
  return !parent_pid_has_active_perch;
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view input) {
  auto raw = session_start_io::Raw::parse(input);
  if (!raw) return {};
  return AutoPickSourceInput{std::move(raw->source), std::move(raw->agent_type)};
}

std::string auto_pick_block(std::string_view spec_json) {
  return "<kdt-live-auto-pick>\n" + std::string(spec_json) + "\n</kdt-live-auto-pick>";
}

void emit_auto_pick(std::string_view spec_json) {
  std::string line = session_start_io::output_line(auto_pick_block(spec_json));
  (void)common::diagnostics::out(line);
}

bool inject_reorientation_if_needed(std::string_view input, const std::optional<std::string>& prior_session_id) {
  if (input.empty()) return false;
  auto src = session_start_io::SourceInput::parse(input);
  if (!src || src->agent_type) return false;
  if (platform::env::get("CLAUDE_CODE_TEAM_NAME")) return false;
  std::string_view token;
  if (src->source == "clear")
    token = "clear";
  else if (src->source == "compact")
    token = "compact";
  else
    return false;

  std::optional<std::string> session;
  if (auto in = session_start_io::SessionInput::parse(input)) session = in->session_id;
  auto perch = resolve_agent_id_for_reorientation(session);
  if (!perch) return false;
  auto info = common::types::read_info(*perch);
  bool is_live = info && info->state == common::types::PerchState::Live;
  resume::inject_reorientation(*perch, is_live);
  if (is_live && prior_session_id) dispatch_fire_echo_commune(*perch, *prior_session_id, token);
  return true;
}

std::optional<std::string> resolve_agent_id_for_reorientation(std::optional<std::string_view> hook_session_id) {
  return common::session_perch::resolve_session_perch(hook_session_id);
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session_id, std::string_view source) {
  if (!common::id_validate::is_claude_uuid_shape(prior_session_id)) return std::nullopt;
  return std::string(live::wrapper::control::FIRE_ECHO_COMMUNE_NOW_PREFIX) + std::string(prior_session_id) +
         " forward_to_self=true source=" + std::string(source);
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_session_id, std::string_view source) {
  auto body = build_fire_echo_commune_body(prior_session_id, source);
  if (!body) {
    common::diagnostics::err_line("[FIRE-EC] malformed prior_session, skipping");
    return;
  }
  // Never throws, and waits only a hook's limits. A trigger stored nowhere (the Psyche's spool held
  // throughout the brief wait) is dropped: no later trigger names the ended session, so what it did
  // since the Psyche's last commune goes uncondensed. The session start is not held up for that.
  common::delivery::deliver_body(common::id_validate::psyche_id(self_id), self_id, *body,
                                 common::delivery::kHookLimits);
}

}  // namespace hooks::auto_pick
