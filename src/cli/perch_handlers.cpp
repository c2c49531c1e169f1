// Handlers of the perch and messaging commands: send, reply, list, list-working, stop, doctor
// and cleanup-session.
#include "cli/handlers.hpp"
#include "yav/cleanup.hpp"
#include "yav/doctor.hpp"
#include "yav/perch_list.hpp"
#include "yav/send.hpp"
#include "yav/stop.hpp"

namespace cli::handlers {

int run(const commands::Send& command) {
  return yav::send::run(command.target, command.from, command.reply_to, command.deferred);
}

int run(const commands::Reply& command) { return yav::send::run_reply(command.sender, command.my_id); }

int run(const commands::List& command) { return yav::perch_list::run_list(command.all, command.offline, command.here); }

int run(const commands::ListWorking& command) { return yav::perch_list::run_list_working(command.self_id); }

int run(const commands::Stop& command) { return yav::stop::run(command.id, command.all); }

int run(const commands::Doctor& command) { return yav::doctor::run(command.fix); }

int run(const commands::CleanupSession& command) {
  yav::cleanup::cleanup_session(command.session_id);
  return 0;
}

}  // namespace cli::handlers
