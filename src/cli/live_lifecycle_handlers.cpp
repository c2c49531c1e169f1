// Handlers of the live agent lifecycle: start, revive, stop, list, list-psyches, pulse-wait,
// fork, commune and signoff (with the deprecated top-level signoff and stash), the wrapper, and
// the Spine and Touch supervisors.
#include "cli/handlers.hpp"
#include "live/boot_spine.hpp"
#include "live/commune.hpp"
#include "live/fork.hpp"
#include "live/list.hpp"
#include "live/pulse_wait.hpp"
#include "live/signoff.hpp"
#include "live/start.hpp"
#include "live/touch_loop.hpp"
#include "live/wrapper/loop.hpp"

namespace cli::handlers {

// Inside cli::handlers a plain `live` means cli::live, the parsed records; the leading :: is
// needed to reach the global live namespace, where the work is done. A missing period is handed on
// as nullopt.
int run(const live::Start& command) { return ::live::start::run_start(command.id, command.period); }

int run(const live::Revive& command) { return ::live::start::run_revive(command.id, command.period); }

int run(const live::Stop& command) { return ::live::start::run_stop(command.id, command.all); }

// Three bools go by position, so a swap would still compile. The parser has already refused --all
// together with --offline.
int run(const live::List& command) { return ::live::list::run_list(command.all, command.offline, command.here); }

int run(const live::ListPsyches&) { return ::live::list::run_list_psyches(); }

int run(const live::PulseWait& command) { return ::live::pulse_wait::run(command.seconds); }

// Source first, then new id: both are strings, so the compiler would not notice them reversed.
int run(const live::Fork& command) { return ::live::fork::run(command.src, command.new_id, command.period); }

int run(const live::Commune& command) { return ::live::commune::run(command.self_id); }

// Unlike the two top-level forms below, this one can carry a final message and passes no command
// name.
int run(const live::Signoff& command) {
  return ::live::signoff::run(command.id, command.has_psyche, command.message);
}

// The record type, not the name, selects this overload: commands::Signoff is the top-level form
// and live::Signoff the grouped one. It passes no message, hence nullopt.
int run(const commands::Signoff& command) {
  return ::live::signoff::run(command.id, command.has_psyche, std::nullopt, "signoff");
}

int run(const commands::Stash& command) {
  return ::live::signoff::run(command.id, command.has_psyche, std::nullopt, "stash");
}

int run(const commands::PsycheWrapper& command) {
  return ::live::wrapper::loop::run_wrapper(command.self_id, command.period, command.gen, command.session_name);
}

int run(const live::BootSpine& command) { return ::live::boot_spine::run_boot(command.id); }

int run(const commands::SpineWrapper& command) {
  return ::live::boot_spine::run_spine(command.spine_id, command.touch_id);
}

int run(const commands::TouchWrapper& command) { return ::live::touch_loop::run(command.spine_id, command.touch_id); }

}  // namespace cli::handlers
