// Handlers of the message hooks, the subagent hooks and whoami.
#include "cli/handlers.hpp"
#include "hooks/message_hooks.hpp"

namespace cli::handlers {

int run(const commands::HookCheck&) { return hooks::message_hooks::run_hook_check(); }

int run(const commands::HookPrompt&) { return hooks::message_hooks::run_hook_prompt(); }

int run(const commands::HookSubagentStart&) { return hooks::message_hooks::run_subagent_hook(); }

int run(const commands::HookSubagentStop&) { return hooks::message_hooks::run_subagent_hook(); }

int run(const commands::Whoami&) { return hooks::message_hooks::run_whoami(); }

}  // namespace cli::handlers
