/*
 * Builds the texts that tell a session which perch it holds and how to use it, on resume and after
 * a clear or compact. Each function puts its arguments into one fixed template and returns a new
 * string; nothing is stored, read or printed here, and no function calls another. Where a live
 * perch and a plain listener need different wording, is_live picks the template. The id goes in
 * exactly as given, both in the opening tag and inside the commands the session is told to run.
 */
#include "yav/resume.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace yav::resume {

namespace {

// The single argument fills every {0}, so the id is passed once. A literal brace added to this
// text must be doubled, or fmt would take it for a field.
constexpr std::string_view kListenerBlock =
    "<yav-active-perch id=\"{0}\" live=\"false\">\n"
    "You have an active yav listener running as \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook). Bash "
    "+ --once fallback also supported. Process and reply with $YAV reply.\n"
    "- Send messages: $YAV deliver <target> {0} or $YAV send <target> {0}\n"
    "- List active agents: $YAV list\n"
    "- Stop listening: /kdt:force-stop {0}\n"
    "\n"
    "DO NOT run /kdt:listen -- your listener is already active.\n"
    "</yav-active-perch>\n";

// The Psyche's name is made here by adding a suffix to the id: "ada" gives "ada-psyche".
constexpr std::string_view kLiveBlock =
    "<yav-active-perch id=\"{0}\" live=\"true\">\n"
    "You have an active live agent session running as \"{0}\".\n"
    "\n"
    "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: $LIVE commune {0} <message>\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook). Bash "
    "+ --once fallback also supported. Process and reply with $YAV reply.\n"
    "- Send messages: $YAV deliver <target> {0} or $YAV send <target> {0}\n"
    "- Schedule reminders: $YAV new-alarm {0} <time> -- <message>\n"
    "- Save context: $LIVE context-save {0} <summary>\n"
    "- Stop session: /kdt:force-stop {0}\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /kdt:live or /kdt:listen -- your session is already active.\n"
    "</yav-active-perch>\n";

// The command carries --live because the perch being restored is a live one. The quotation marks
// around the description are written as escapes, so they do not depend on the encoding of this
// source file.
constexpr std::string_view kOrphanWarning =
    "<yav_orphan_warning id=\"{0}\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until you "
    "re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
    "\u00ab kdt event \u00bb:\n"
    "$YAV poll {0} listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive {0}\n"
    "</yav_orphan_warning>\n";

// Unlike the blocks above, both re-orientation texts end without a line break; text placed after
// one needs its own.
constexpr std::string_view kReorientLive =
    "<drumvale-reorientation id=\"{0}\" live=\"true\">\n"
    "Your conversation was cleared or compacted, but this session is still the live agent \"{0}\".\n"
    "You are Self. Your Psyche ({0}-psyche) keeps your long-term context and is being briefed on the session "
    "that just ended.\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook).\n"
    "- Poll for messages: $YAV poll {0} listen --live (via the Monitor tool with persistent: true)\n"
    "- Send messages: $YAV send <target> {0}\n"
    "- Reply to a message: $YAV send <sender> --reply-to {0}\n"
    "- Send context updates: $LIVE commune {0} <message>\n"
    "- Fetch your Psyche's context: $LIVE psyche-download {0}\n"
    "\n"
    "DO NOT run /kdt:live or /kdt:listen -- your session is already active.\n"
    "</drumvale-reorientation>";

// The poll command must stay without --live here, as that flag is what sets it apart from the live
// form.
constexpr std::string_view kReorientListener =
    "<drumvale-reorientation id=\"{0}\" live=\"false\">\n"
    "Your conversation was cleared or compacted, but this session still owns the yav listener \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML (PreToolUse hook).\n"
    "- Poll for messages: $YAV poll {0} listen (via the Monitor tool with persistent: true)\n"
    "- Send messages: $YAV send <target> {0}\n"
    "- Reply to a message: $YAV send <sender> --reply-to {0}\n"
    "- List active agents: $YAV list\n"
    "\n"
    "DO NOT run /kdt:listen -- your listener is already active.\n"
    "</drumvale-reorientation>";

}  // namespace

std::string active_perch_block(std::string_view id, bool is_live) {
  // The template is chosen at run time, hence fmt::runtime: a malformed one throws
  // fmt::format_error on the call instead of failing the build.
  return fmt::format(fmt::runtime(is_live ? kLiveBlock : kListenerBlock), id);
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
  // The trimmed view must point into payload, since its end is used to measure how much to keep.
  // For two spaces, "a" and a line break, it starts at offset 2 with size 1, so the first 3
  // characters stay. An all-blank payload is handled apart and becomes empty.
  std::string_view kept = common::utf8::trim(payload);
  // Only the end is cut: the payload's own leading indentation stays.
  payload = kept.empty() ? std::string_view() : payload.substr(0, kept.data() + kept.size() - payload.data());
  // The payload is an argument, not part of the format, so braces in it are harmless. With its
  // trailing line breaks cut, the closing tag follows on the payload's last line.
  return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, payload);
}

std::string orphan_warning(std::string_view id) { return fmt::format(fmt::runtime(kOrphanWarning), id); }

std::string reorientation_text(std::string_view id, bool is_live) {
  return fmt::format(fmt::runtime(is_live ? kReorientLive : kReorientListener), id);
}

}  // namespace yav::resume
