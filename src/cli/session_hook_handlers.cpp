// Handlers of the session-start hooks, the idle hook and the agent picker.
#include "cli/handlers.hpp"
#include "hooks/hook_idle.hpp"
#include "hooks/plugin_session_start.hpp"
#include "hooks/resume.hpp"
#include "live/picker.hpp"

namespace cli::handlers {

int run(const live::PickSpec& command) { return ::live::pick_spec::run(command.resolve); }

int run(const commands::PluginSessionStart&) {
  hooks::plugin_session_start::run();
  return 0;
}

int run(const commands::SessionResume&) {
  hooks::resume::run();
  return 0;
}

int run(const commands::HookIdle&) { return hooks::hook_idle::run(); }

}  // namespace cli::handlers
