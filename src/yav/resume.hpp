#pragma once
// Session resume: tells a session that starts in a process owning a perch who it is on the
// messaging network and how to use it, with a live perch's Psyche context and, when its
// listener is gone, how to restore one. Also the re-orientation after a clear or compact.
#include <string>
#include <string_view>

namespace yav::resume {

// The who-am-I block: the live form (eighteen lines) or the listener form (eleven lines).
std::string active_perch_block(std::string_view id, bool is_live);
// <psyche-context id="..."> with the payload, its trailing white space removed.
std::string psyche_context_block(std::string_view id, std::string_view payload);
// The warning for a live perch without a listener, with the commands that restore one.
std::string orphan_warning(std::string_view id);
// The context of the re-orientation line: which perch this is, whether it is live, and how to
// poll, send and reply.
std::string reorientation_text(std::string_view id, bool is_live);

}  // namespace yav::resume
