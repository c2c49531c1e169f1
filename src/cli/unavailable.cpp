// Placeholders for handlers that are not built yet. Each reached command says so and fails.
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

}  // namespace

int run(const commands::SpineWrapper&) { return not_available("_spine-wrapper"); }
int run(const commands::TouchWrapper&) { return not_available("_touch-wrapper"); }
int run(const commands::EchoCommune&) { return not_available("_echo-commune"); }

int run(const live::BootSpine&) { return not_available("live boot-spine"); }
int run(const live::Fork&) { return not_available("live fork"); }

}  // namespace cli::handlers
