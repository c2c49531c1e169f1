// Placeholders for handlers that are not built yet. Each reached command says so and fails;
// a hook command stays silent and succeeds, so an agent session never sees an error from it.
// To plug a real handler in, delete its line here and define the same overload elsewhere.
#include <cstdio>
#include <string_view>

#include "cli/handlers.hpp"
#include "common/diagnostics.hpp"

namespace cli::handlers {

namespace {

int not_available(std::string_view command) {
  common::diagnostics::err_line("yav: " + std::string(command) + ": not available yet");
  return 1;
}

int quiet_hook() { return 0; }

}  // namespace

int run(const commands::SessionResume&) { return quiet_hook(); }
int run(const commands::PluginSessionStart&) { return quiet_hook(); }
int run(const commands::SpineWrapper&) { return not_available("_spine-wrapper"); }
int run(const commands::TouchWrapper&) { return not_available("_touch-wrapper"); }
int run(const commands::HookIdle&) { return quiet_hook(); }
int run(const commands::EchoCommune&) { return not_available("_echo-commune"); }

int run(const live::BootSpine&) { return not_available("live boot-spine"); }
int run(const live::Fork&) { return not_available("live fork"); }

}  // namespace cli::handlers
