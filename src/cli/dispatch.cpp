#include "cli/dispatch.hpp"

#include <variant>

#include "cli/handlers.hpp"

namespace cli::dispatch {

namespace {

struct Call {
  int operator()(const commands::Live& live) const {
    return std::visit([](const auto& command) { return handlers::run(command); }, live.command);
  }
  template <class Command>
  int operator()(const Command& command) const {
    return handlers::run(command);
  }
};

}  // namespace

int run(const commands::Commands& command) { return std::visit(Call{}, command); }

}  // namespace cli::dispatch
