// Handlers of the commands that keep a perch listening: setup, poll and ring.
#include "cli/handlers.hpp"
#include "yav/poll.hpp"
#include "yav/ring.hpp"

namespace cli::handlers {

int run(const commands::Setup& command) { return yav::poll::run_setup(command.id, command.mode); }

int run(const commands::Poll& command) {
  yav::poll::Options options;
  options.id = command.id;
  options.mode = command.mode;
  options.setup = command.setup;
  options.live = command.live;
  options.psyche = command.psyche;
  options.timeout_ms = command.timeout;
  options.session_id = command.session_id;
  options.pulse_interval_secs = command.pulse_interval;
  options.once = command.once;
  return yav::poll::run(options);
}

int run(const commands::Ring& command) { return yav::ring::run(command.target, command.from); }

}  // namespace cli::handlers
