#include "cli/dispatch.hpp"

#include <cstdio>
#include <exception>
#include <variant>

#include "cli/handlers.hpp"
#include "common/diagnostics.hpp"
#include "common/fatal.hpp"

namespace cli::dispatch {

namespace {

// A fatal stop, or an error nothing below expected, ends the command with one line instead of an
// abort, after the stack has unwound.
template <class Command>
int guarded(const Command& command) {
  try {
    return handlers::run(command);
  } catch (const common::FatalStop& stop) {
    common::diagnostics::err_line(stop.message());
    return commands::kIsHook<Command> ? 0 : stop.status();
  } catch (const std::exception& e) {
    common::diagnostics::err_line(std::string("error: ") + e.what());
  } catch (...) {
    common::diagnostics::err_line("error: unexpected error");
  }
  return commands::kIsHook<Command> ? 0 : 1;
}

struct Call {
  int operator()(const commands::Live& live) const {
    return std::visit([](const auto& command) { return guarded(command); }, live.command);
  }
  template <class Command>
  int operator()(const Command& command) const {
    return guarded(command);
  }
};

}  // namespace

int run(const commands::Commands& command) { return std::visit(Call{}, command); }

}  // namespace cli::dispatch
