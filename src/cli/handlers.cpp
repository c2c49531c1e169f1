// Handlers wired to their owners. Each adapts one parsed record to its owner's call.
#include <cstdio>
#include <string_view>

#include "cli/handlers.hpp"
#include "common/diagnostics.hpp"
#include "hooks/version_changelog.hpp"
#include "yav/new_alarm.hpp"

namespace cli::handlers {

namespace {

// Nothing of these two is defined beyond their command lines; say so rather than pretend.
int not_supported(std::string_view command) {
  common::diagnostics::err_line("error: " + std::string(command) + ": not supported");
  return 1;
}

}  // namespace

int run(const commands::GsdSetup&) { return not_supported("gsd-setup"); }
int run(const commands::Reboot&) { return not_supported("reboot"); }

int run(const commands::NewAlarm& command) {
  return yav::new_alarm::run(command.self_id, command.time_spec, command.message_file, command.message);
}

int run(const commands::VersionRemind& command) {
  return hooks::version_changelog::run_version_remind(command.old);
}

}  // namespace cli::handlers
