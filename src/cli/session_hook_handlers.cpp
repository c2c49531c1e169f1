// Handlers of the session-start hooks and the agent picker.
#include "cli/handlers.hpp"
#include "live/pick_spec.hpp"

namespace cli::handlers {

int run(const live::PickSpec& command) { return ::live::pick_spec::run(command.resolve); }

}  // namespace cli::handlers
