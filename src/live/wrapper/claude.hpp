#pragma once
// The Psyche's session in the agent host, driven through the host's command line: a fresh session
// primed with the Psyche's instructions and stored context, headless runs that resume it with one
// message each, the last run of a signoff, recovery when a pulse gets no answer, and the markers
// that an answer sends on.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/wrapper/state.hpp"

namespace live::wrapper::claude {

// The host command tried by the second recovery tier.
inline constexpr char FALLBACK_CLI_BINARY[] = "ccs";

// The Psyche's instructions, as compiled in.
std::string_view psyche_instructions();

// One marker of an answer.
struct Marker {
  std::string type;  // "REPLY" or "NOTIFY"
  std::string content;
  bool operator==(const Marker&) const = default;
};

// The `[REPLY]…[/REPLY]` and `[NOTIFY]…[/NOTIFY]` blocks in order of their opening; an opening
// without its closing is no marker. Content keeps its inner text, blank lines around it trimmed.
std::vector<Marker> parse_markers(std::string_view answer);

// A fresh random session id of the host's UUID shape (version 4, lower-case).
std::string new_session_uuid();

// The tools a Psyche run may use: Bash running this program's own commands, nothing else.
std::string allowed_tools(const std::filesystem::path& exe);
// Arguments of a priming run that creates session `uuid`.
std::vector<std::string> init_args(std::string_view uuid, const std::filesystem::path& exe);
// Arguments of a run that resumes session `uuid`.
std::vector<std::string> resume_args(std::string_view uuid, const std::filesystem::path& exe);

// The priming text: the instructions, who the Psyche is, and the stored context when there is one.
std::string priming_message(const state::WrapperState& s, std::uint32_t gen, std::string_view session_name,
                            const std::optional<std::string>& stored_context);

// Starts a fresh session primed with the instructions and the stored context. On success the
// state holds its id and the new generation, the status record says so and the context history
// is committed; on failure (logged) the state keeps the session it had.
void init_session(state::WrapperState& s);

// One run resuming the session with `message` and the passive context on standard input: the
// answer (none when empty, an error, from another session, or ended by the time limit) and the
// host's exit code (-1 when it did not start or was ended).
std::pair<std::optional<std::string>, int> resume_session_with_exit(state::WrapperState& s, std::string_view message);
// resume_session_with_exit without the exit code.
std::optional<std::string> resume_session_checked(state::WrapperState& s, std::string_view message);

// The last run for a signoff envelope; logs a failed run and "wrapper exiting". Always true: a
// wrapper in teardown never goes on as a live Psyche.
bool final_session(state::WrapperState& s, std::string_view message);

// After a pulse trigger got no answer: resume once more; then the same run with "ccs" when it is
// on PATH (staying with it once it answers); then a fresh session. Each tier is logged. The
// answer of a tier that got one, so its markers still go out.
std::optional<std::string> handle_pulse_trigger_recovery(state::WrapperState& s, std::string_view message);

}  // namespace live::wrapper::claude
