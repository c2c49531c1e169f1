// Handlers of the session-start hooks, the idle hook and the agent picker.
#include "cli/handlers.hpp"
#include "live/pick_spec.hpp"
#include "yav/hook_idle.hpp"
#include "yav/plugin_session_start.hpp"
#include "yav/resume.hpp"

namespace cli::handlers {

int run(const live::PickSpec& command) { return ::live::pick_spec::run(command.resolve); }

int run(const commands::PluginSessionStart&) {
  yav::plugin_session_start::run();
  return 0;
}

int run(const commands::SessionResume&) {
  yav::resume::run();
  return 0;
}

int run(const commands::HookIdle&) { return yav::hook_idle::run(); }

}  // namespace cli::handlers
