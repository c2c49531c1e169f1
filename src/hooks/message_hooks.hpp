#pragma once
// The agent-host hook commands that carry spooled messages to the model, the subagent hooks, and
// whoami. A hook never fails the session: each ends with status 0 and at most one line on
// standard error, whatever its input, home or spool look like.
namespace hooks::message_hooks {

// PreToolUse: the undelivered messages of the session's perch as one hook reply line; a call made
// for a subagent (its input has agent_id) delivers nothing and leaves every message waiting.
int run_hook_check();
// UserPromptSubmit: the same delivery, so a session that uses no tool still gets its messages.
int run_hook_prompt();
// SubagentStart and SubagentStop: reads the input, prints nothing.
int run_subagent_hook();
// Prints the calling session's perch id (status 0), or one line on standard error (status 1).
int run_whoami();

}  // namespace hooks::message_hooks
