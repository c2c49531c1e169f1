#pragma once
// The seam between the command line and the command handlers: one overload per parsed record.
// Each takes the record unchanged and returns the process's exit status (0 success, 1 a failure
// the handler has reported itself, 2 only from an inner poll deferring a hand-off).
#include "cli/commands.hpp"
#include "cli/live.hpp"

namespace cli::handlers {

int run(const commands::Setup& command);  // yav setup
int run(const commands::Poll& command);  // yav poll
int run(const commands::Send& command);  // yav send
int run(const commands::Ring& command);  // yav ring
int run(const commands::List& command);  // yav list
int run(const commands::Whoami& command);  // yav whoami
int run(const commands::Stop& command);  // yav stop
int run(const commands::CleanupSession& command);  // yav cleanup-session
int run(const commands::GsdSetup& command);  // yav gsd-setup
int run(const commands::Reboot& command);  // yav reboot
int run(const commands::Signoff& command);  // yav signoff
int run(const commands::Stash& command);  // yav stash
int run(const commands::Reply& command);  // yav reply
int run(const commands::SessionResume& command);  // yav session-resume
int run(const commands::PluginSessionStart& command);  // yav plugin-session-start
int run(const commands::NewAlarm& command);  // yav new-alarm
int run(const commands::VersionRemind& command);  // yav version-remind
int run(const commands::HookSubagentStart& command);  // yav hook-subagent-start
int run(const commands::HookSubagentStop& command);  // yav hook-subagent-stop
int run(const commands::ListWorking& command);  // yav list-working
int run(const commands::PsycheWrapper& command);  // yav _psyche-wrapper
int run(const commands::SpineWrapper& command);  // yav _spine-wrapper
int run(const commands::TouchWrapper& command);  // yav _touch-wrapper
int run(const commands::HookCheck& command);  // yav hook-check
int run(const commands::HookIdle& command);  // yav hook-idle
int run(const commands::HookPrompt& command);  // yav hook-prompt
int run(const commands::Doctor& command);  // yav doctor
int run(const commands::EchoCommune& command);  // yav _echo-commune

int run(const live::Start& command);  // yav live start
int run(const live::Stop& command);  // yav live stop
int run(const live::List& command);  // yav live list
int run(const live::Commune& command);  // yav live commune
int run(const live::PulseWait& command);  // yav live pulse-wait
int run(const live::ListPsyches& command);  // yav live list-psyches
int run(const live::ContextSave& command);  // yav live context-save
int run(const live::PsycheDownload& command);  // yav live psyche-download
int run(const live::ClearPsyche& command);  // yav live clear-psyche
int run(const live::SuppressDrift& command);  // yav live suppress-drift
int run(const live::Revive& command);  // yav live revive
int run(const live::BootSpine& command);  // yav live boot-spine
int run(const live::Signoff& command);  // yav live signoff
int run(const live::AmendSignoff& command);  // yav live amend-signoff
int run(const live::Fork& command);  // yav live fork
int run(const live::PickSpec& command);  // yav live pick-spec

}  // namespace cli::handlers
