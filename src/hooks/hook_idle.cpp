#include "hooks/hook_idle.hpp"

#include <fstream>
#include <string>
#include <system_error>

#include "common/hook_input.hpp"
#include "common/id_validate.hpp"
#include "common/session_perch.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace hooks::hook_idle {

namespace fs = std::filesystem;
using common::types::PerchState;

void write_more_done_sentinel(std::string_view self_id) {
  if (auto guard = platform::env::get("YAV_ECHO_COMMUNE"); guard && !guard->empty()) return;
  std::string psyche_id = common::id_validate::psyche_id(self_id);
  // Ids become path components; an id that cannot be one has no perch.
  if (!common::yavery::is_path_component(self_id)) return;
  auto info = common::types::read_info(self_id);
  if (!info || info->state != PerchState::Live || info->session_id.empty()) return;
  std::error_code ec;
  if (!fs::exists(common::yavery::ready_file(psyche_id), ec)) return;
  // Truncated in place, never removed: the gate reads the file's times, and a removal would let
  // it see no sentinel at all for a moment.
  (void)platform::fs::touch_marker(common::yavery::perch_dir(psyche_id) / ".more-done");
}

int run() {
  std::string input = common::hook_input::read_stdin();
  auto keys = common::hook_input::read_text_keys(input, {"session_id", "notification_type"});
  if (!keys || (*keys)[1] != "idle_prompt") return 0;
  std::optional<std::string_view> session;
  if ((*keys)[0]) session = *(*keys)[0];
  if (auto perch = common::session_perch::resolve_session_perch(session)) write_more_done_sentinel(*perch);
  return 0;
}

}  // namespace hooks::hook_idle
