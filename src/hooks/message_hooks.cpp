#include "hooks/message_hooks.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/hook_input.hpp"
#include "common/hook_output.hpp"
#include "common/session_perch.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"

namespace hooks::message_hooks {

namespace {

namespace hook_output = common::hook_output;
namespace session_perch = common::session_perch;

int deliver(std::string_view event) {
  std::string input = common::hook_input::read_stdin();
  auto keys = common::hook_input::read_text_keys(input, {"session_id", "agent_id"});
  if (!keys) return 0;
  // A subagent's tool call carries the main session's id and its own agent_id: the messages are
  // the main agent's, and wait for its next tool call or prompt.
  if ((*keys)[1]) return 0;
  std::optional<std::string_view> session;
  if ((*keys)[0]) session = *(*keys)[0];
  auto perch = session_perch::resolve_hook_perch(session);
  if (!perch) return 0;
  auto root = common::yavery::yavery_dir();
  // Nothing stored since the last delivery: no database is opened at all.
  if (!common::spool::has_messages_marker(*perch, root)) return 0;
  // The session waits for its hook: a spool that another process holds is given up on as a hook's
  // store gives up on it, its messages left waiting with their marker for the next hook.
  const int busy_ms = static_cast<int>(common::spool::kBriefWait.count());
  // What a session was shown of a long message is its own: another session that takes the perch
  // over is given the message from its first byte.
  const std::string_view viewer = session.value_or(std::string_view());
  auto taken = common::spool::hand_out_waiting(*perch, root, viewer, [&](const std::vector<common::spool::SpooledMessage>& rows) {
    std::vector<hook_output::WaitingMessage> waiting;
    waiting.reserve(rows.size());
    for (const auto& row : rows)
      waiting.push_back({row.id, row.from_id, row.body, row.shown > 0 ? static_cast<std::size_t>(row.shown) : 0});
    auto block = hook_output::fit_yav_messages(waiting);
    common::spool::HandedOut handed;
    // Valid text makes a reply line always; a stray byte must not hold the messages back.
    auto line = hook_output::output_line(event, common::utf8::sanitize(block.text));
    if (!line || !common::diagnostics::out(*line)) return handed;
    // Only what was printed is handed on: the rest of a cut message waits for the next hook.
    handed.ended = std::move(block.ended);
    if (block.piece)
      handed.part = common::spool::HandedOut::Part{block.piece->index, static_cast<std::int64_t>(block.piece->shown)};
    return handed;
  }, busy_ms);
  // A busy spool is the normal case of a poll or a send at work: nothing to report.
  if (!taken && !common::sqlite::is_contention(taken.error())) common::diagnostics::err_line("error: " + taken.error());
  return 0;
}

}  // namespace

int run_hook_check() { return deliver("PreToolUse"); }

int run_hook_prompt() { return deliver("UserPromptSubmit"); }

int run_subagent_hook() {
  (void)common::hook_input::read_stdin();
  return 0;
}

int run_whoami() {
  auto perch = session_perch::resolve_session_perch(std::nullopt);
  if (!perch) {
    common::diagnostics::err_line(
        "error: no active perch belongs to this session; get one with `$YAV setup <id>`, or `$LIVE start <id>` for "
        "a live agent");
    return 1;
  }
  (void)common::diagnostics::out_line(*perch);
  return 0;
}

}  // namespace hooks::message_hooks
