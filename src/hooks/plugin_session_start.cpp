#include "hooks/plugin_session_start.hpp"

#include <cstdio>
#include <exception>

#include "common/diagnostics.hpp"
#include "common/hook_input.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "hooks/auto_pick.hpp"
#include "hooks/env_file.hpp"
#include "hooks/primer.hpp"
#include "hooks/resume.hpp"
#include "hooks/session_start_io.hpp"
#include "hooks/settings_sync.hpp"
#include "hooks/version_changelog.hpp"
#include "hooks/version_trampoline.hpp"
#include "live/picker.hpp"
#include "platform/process.hpp"

namespace hooks::plugin_session_start {

namespace {

std::optional<std::string> input_session_id(std::string_view input) {
  if (input.empty()) return std::nullopt;
  auto parsed = session_start_io::SessionInput::parse(input);
  if (!parsed) return std::nullopt;
  return parsed->session_id;
}

std::string compact_spec() {
  try {
    return live::pick_spec::build_spec(std::nullopt).dump();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void write_env_vars() {
  if (auto exe = platform::process::current_exe()) write_env_vars_for(*exe);
}

void write_env_vars_for(const std::filesystem::path& exe) {
  auto file = env_file::path();
  if (!file) return;
  std::string text = session_start_io::slashed(exe);
  // Nothing inside the quotes is escaped, so a quote, `$`, a backquote or a line break in the
  // path would run as shell code in every later command of the session.
  if (!env_file::is_safe_path_value(text)) {
    common::diagnostics::err_line(
        "[yav] environment file: executable path holds characters the shell would interpret; YAV and LIVE "
        "not written");
    return;
  }
  (void)env_file::append(*file, env_file::yav_line(text) + env_file::live_line(text));
}

void write_session_id(std::string_view input) {
  auto id = input_session_id(input);
  if (!id) return;
  auto file = env_file::path();
  if (!file) return;
  if (!env_file::is_safe_session_id(*id)) {
    common::diagnostics::err_line(
        "[yav] environment file: session id is no UUID or agent id; YAV_SESSION_ID not written");
    return;
  }
  (void)env_file::append(*file, env_file::session_id_line(*id));
}

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
  if (!input_session_id(input)) return std::nullopt;
  // Through the host process only: the session lookup would adopt the perch for the new id and
  // overwrite the very value read here.
  auto perch = common::session_perch::find_perch_by_parent_pid();
  if (!perch) return std::nullopt;
  auto info = common::types::read_info(*perch);
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

std::optional<std::string> refresh_info_json_session_id(std::string_view input) {
  auto id = input_session_id(input);
  if (!id || !common::session_perch::usable_session_id(*id)) return std::nullopt;
  // The lookup falls back to the host process itself.
  auto perch = common::session_perch::find_perch_by_session(*id);
  if (!perch) return std::nullopt;
  common::session_perch::patch_session_id(*perch, *id);
  return perch;
}

void run() {
  write_env_vars();
  std::string input = common::hook_input::read_stdin();
  write_session_id(input);
  auto prior = snapshot_prior_session_id(input);
  auto perch = refresh_info_json_session_id(input);
  // The session's other perches follow it to its new id.
  if (auto id = input_session_id(input); prior && perch && id) common::session_perch::move_session_perches(*prior, *id);
  version_trampoline::version_trampoline();
  settings_sync::sync_settings_json();
  // The notice waits in the perch's spool as an informational message; the next tool call's hook
  // shows it. Without a perch there is no spool, and the check waits for a session that has one.
  if (perch) (void)version_changelog::version_prompt(*perch);

  if (auto_pick::inject_reorientation_if_needed(input, prior)) return;

  // The host reads the hook's output as one JSON reply only when it is exactly one: everything
  // this start has to say goes into a single line.
  std::string context;
  auto add = [&context](std::string_view piece) {
    if (piece.empty()) return;
    if (!context.empty() && !context.ends_with('\n')) context += '\n';
    context += piece;
  };
  auto env = auto_pick::AutoPickEnvSnapshot::capture();
  auto src = auto_pick::parse_auto_pick_source_input(input);
  bool attached = common::session_perch::find_perch_by_parent_pid().has_value();
  if (auto_pick::should_emit_auto_pick(env, src, attached)) add(auto_pick::auto_pick_block(compact_spec()));
  // The primer is for a user's own fresh start only: an automated session would spend the one
  // offer where nobody sees it.
  if (auto_pick::should_emit_auto_pick(env, src, false)) {
    if (auto primer = primer::offer_primer_once()) add(*primer);
  }
  add(resume::context_for_input(input));
  if (!context.empty()) (void)common::diagnostics::out(session_start_io::output_line(context));
}

}  // namespace hooks::plugin_session_start
