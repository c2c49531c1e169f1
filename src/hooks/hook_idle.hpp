#pragma once
// The Notification (idle_prompt) hook: tells the Psyche wrapper's echo commune gate that its
// Self has gone idle, by leaving the empty sentinel `.more-done` in the Psyche's perch.
#include <string_view>

namespace hooks::hook_idle {

// Creates or empties `.more-done` in the perch "<self_id>-psyche" when YAV_ECHO_COMMUNE is unset
// or empty, the Self record reads, is live and has a session id, and the Psyche is ready. Writes
// nothing otherwise; never fails, never prints.
void write_more_done_sentinel(std::string_view self_id);

// `hook-idle`: for an `idle_prompt` notification, the sentinel for the Self perch of the input's
// session (resolved as the other hooks resolve it). Prints nothing; status 0 whatever happens.
int run();

}  // namespace hooks::hook_idle
