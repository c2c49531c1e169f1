/*
 * Builds the one-time primer prompt and hands it out on the strength of a marker file.
 * offer_primer_once claims the marker first and only then calls build_primer_body, which puts
 * current_version() into the fixed text. The marker on disk is the only state the steps share, so
 * concurrent sessions settle who makes the offer through the file creation alone.
 */
#include "hooks/primer.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/yavery.hpp"
#include "hooks/version_changelog.hpp"
#include "platform/fs.hpp"

namespace hooks::primer {

namespace {

// Place: the current version.
constexpr std::string_view kPrimer =
    "<kdt-primer>\n"
    "  <version>{}</version>\n"
    "  <instructions>\n"
    "The KDT plugin was just installed on this machine. This is a one-time primer prompt.\n"
    "\n"
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):\n"
    "  1. \"Yes\" \u2014 show the primer\n"
    "  2. \"Skip\" \u2014 skip the primer\n"
    "\n"
    "Question wording (verbatim): \"The KDT plugin is installed! Do you want a brief primer?\"\n"
    "\n"
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` code block to "
    "preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the "
    "steps, do NOT change the slash command names:\n"
    "\n"
    "--- KDT Getting Started ---\n"
    "1. Start a live agent: Call `/live` in any session\n"
    "2. `/clear` whenever you want: Your live agent will retain the important details across sessions.\n"
    "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens "
    "routinely in the background, too\n"
    "4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have "
    "your live agent do it!\n"
    "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, the "
    "live agent's background \"psyche\" will capture everything from before the session ended\n"
    "\n"
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and continue with "
    "whatever the user does next.\n"
    "\n"
    "Either way, do NOT re-prompt the primer in this or any future session \u2014 the primer is suppressed forever "
    "after this invocation.\n"
    "  </instructions>\n"
    "</kdt-primer>";

}  // namespace

// fmt::runtime puts off the check of kPrimer until this call. A literal brace added to the text
// must be doubled, or fmt throws here, after offer_primer_once has already claimed the marker.
std::string build_primer_body() {
  return fmt::format(fmt::runtime(kPrimer), version_changelog::current_version());
}

std::filesystem::path primer_marker_path() { return common::yavery::primer_marker_path(); }

std::optional<std::string> offer_primer_once() {
  auto created = platform::fs::create_new_file(primer_marker_path());
  // The outer test catches a creation that failed, the inner one a marker that was there before.
  // Testing for the file and creating it in two steps would let two sessions both find none.
  if (!created || !*created) return std::nullopt;
  return build_primer_body();
}

}  // namespace hooks::primer
