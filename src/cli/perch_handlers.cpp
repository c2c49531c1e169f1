// Handlers of the perch and messaging commands: send, reply, list, list-working, stop, doctor
// and cleanup-session.
#include "cli/handlers.hpp"
#include "live/context.hpp"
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

// The history check is the live room's; the doctor below it reports it with its own checks.
int run(const commands::Doctor& command) {
  return yav::doctor::run(command.fix, [](const std::filesystem::path& dir, bool fix)
                                           -> std::expected<std::vector<yav::doctor::Finding>, std::string> {
    auto faults = ::live::context::history_faults(dir, fix);
    if (!faults) return std::unexpected(faults.error());
    std::vector<yav::doctor::Finding> findings;
    for (const auto& fault : *faults) findings.push_back({fault.line, fault.fixable, fault.fixed});
    return findings;
  });
}

int run(const commands::CleanupSession& command) {
  yav::cleanup::cleanup_session(command.session_id);
  return 0;
}

}  // namespace cli::handlers
