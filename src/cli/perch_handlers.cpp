// Handlers of the perch and messaging commands.
#include "cli/handlers.hpp"
#include "yav/cleanup.hpp"
#include "yav/stop.hpp"

namespace cli::handlers {

int run(const commands::Stop& command) { return yav::stop::run(command.id, command.all); }

int run(const commands::CleanupSession& command) {
  yav::cleanup::cleanup_session(command.session_id);
  return 0;
}

}  // namespace cli::handlers
