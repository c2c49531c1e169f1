// Placeholders for handlers that are not built yet. Each reached command says so and fails;
// a hook command stays silent and succeeds, so an agent session never sees an error from it.
// To plug a real handler in, delete its line here and define the same overload elsewhere.
#include <cstdio>
#include <string_view>

#include "cli/handlers.hpp"

namespace cli::handlers {

namespace {

int not_available(std::string_view command) {
  std::fprintf(stderr, "yav: %.*s: not available yet\n", static_cast<int>(command.size()), command.data());
  std::fflush(stderr);
  return 1;
}

int quiet_hook() { return 0; }

}  // namespace

int run(const commands::SessionResume&) { return quiet_hook(); }
int run(const commands::PluginSessionStart&) { return quiet_hook(); }
int run(const commands::HookIdle&) { return quiet_hook(); }

}  // namespace cli::handlers
