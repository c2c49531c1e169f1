// Handlers of the message hooks, the subagent hooks and whoami.
#include "cli/handlers.hpp"
#include "yav/hooks.hpp"

namespace cli::handlers {

int run(const commands::HookCheck&) { return yav::hooks::run_hook_check(); }

int run(const commands::HookPrompt&) { return yav::hooks::run_hook_prompt(); }

int run(const commands::HookSubagentStart&) { return yav::hooks::run_subagent_hook(); }

int run(const commands::HookSubagentStop&) { return yav::hooks::run_subagent_hook(); }

int run(const commands::Whoami&) { return yav::hooks::run_whoami(); }

}  // namespace cli::handlers
