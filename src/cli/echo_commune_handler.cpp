// yav _echo-commune: started by the psyche wrapper, never by hand.
#include "cli/handlers.hpp"
#include "live/wrapper/echo_commune.hpp"

namespace cli::handlers {

int run(const commands::EchoCommune& command) {
  return ::live::wrapper::echo_commune::run(
      {command.force, command.forward_to_self, command.session_uuid, command.self_id, command.psyche_id});
}

}  // namespace cli::handlers
