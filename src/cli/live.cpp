/*
 * Describes the `live` subcommands to the parser and turns its matches back into typed records. A
 * single table holds, for each command, its name, help text, arguments and a lambda that builds
 * the record. The parser gets its Command from that table, the conversion goes through the same
 * table, and the name lookup goes by position in the LiveCommands variant. The ids in an argument
 * list and those read in its lambda are plain strings, so both must be changed together.
 */
#include "cli/live.hpp"

#include <limits>

#include "cli/command_table.hpp"
#include "common/fatal.hpp"

namespace cli::live {

namespace {

using parser::Arg;
using parser::Kind;
using parser::Matches;

using parser::positional;
using parser::trailing_words;
using parser::flag;
using parser::option;

using command_table::opt;
using command_table::u64;

// The one table of the group. Never taken apart: a run ends without freeing it.
const command_table::Table<LiveCommands>& table() {
  // Built once, on the first call, and shared by later calls. The order of the add calls must
  // match the order of alternatives in LiveCommands, because live_command_name uses the variant
  // index as the row number: Start is index 0 and the first row, PickSpec is index 15 and the
  // last.
  static const auto& entries = *new command_table::Table<LiveCommands>([] {
    command_table::Table<LiveCommands> t;
    t.add("start", "Start a live agent",
          {positional("id", "ID", Kind::Text, true), option("period", "period", "PERIOD", Kind::U64)},
          [](const Matches& m) -> LiveCommands { return Start{m.text("id"), m.number("period")}; });
    // ID and --all are both optional and have no declared conflict, so the record can hold both or
    // neither; what that means is left to the code the handler calls.
    t.add("stop", "Stop a live agent or all live agents", {positional("id", "ID", Kind::Text, false), flag("all", "all")},
          [](const Matches& m) -> LiveCommands { return Stop{opt(m, "id"), m.has("all")}; });
    // --offline names "all" as a conflict, and the parser checks conflicts from both sides, so one
    // declaration refuses the pair in either order.
    t.add("list",
          "List live agents. Default: shows only online agents. Use --all to include offline, --offline for "
          "offline-only, --here to filter by current repo",
          {flag("all", "all", "Include offline live agents alongside online ones"),
           flag("offline", "offline", "Show only offline live agents (mutually exclusive with --all)", {"all"}),
           flag("here", "here", "Filter live agents by current-cwd repo-name overlap (project_history)")},
          [](const Matches& m) -> LiveCommands { return List{m.has("all"), m.has("offline"), m.has("here")}; });
    t.add("commune", "Send a communal update (reads message body from stdin)",
          {positional("self_id", "SELF_ID", Kind::Text, false)},
          [](const Matches& m) -> LiveCommands { return Commune{opt(m, "self_id")}; });
    t.add("pulse-wait", "Wait for a pulse", {positional("seconds", "SECONDS", Kind::U64, true)},
          [](const Matches& m) -> LiveCommands { return PulseWait{u64(m, "seconds")}; });
    t.add("list-psyches", "List psyche processes", {},
          [](const Matches&) -> LiveCommands { return ListPsyches{}; });
    // The trailing argument takes all words after SELF_ID, so it has to be declared last. With no
    // words the vector is empty, and the handler then reads the summary from standard input.
    t.add("context-save", "Save context for a live agent",
          {positional("self_id", "SELF_ID", Kind::Text, true), trailing_words("summary", "SUMMARY")},
          [](const Matches& m) -> LiveCommands { return ContextSave{m.text("self_id"), m.words("summary")}; });
    t.add("psyche-download", "Download psyche state", {positional("self_id", "SELF_ID", Kind::Text, false)},
          [](const Matches& m) -> LiveCommands { return PsycheDownload{opt(m, "self_id")}; });
    t.add("clear-psyche", "Clear psyche state", {positional("self_id", "SELF_ID", Kind::Text, false)},
          [](const Matches& m) -> LiveCommands { return ClearPsyche{opt(m, "self_id")}; });
    t.add("suppress-drift",
          "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip "
          "the same-project drift directive (D-09 \"Don't ask again\" option)",
          {positional("self_id", "SELF_ID", Kind::Text, true), positional("project", "PROJECT", Kind::Text, true)},
          [](const Matches& m) -> LiveCommands { return SuppressDrift{m.text("self_id"), m.text("project")}; });
    // An absent --period stays nullopt instead of becoming a number here, which keeps it distinct
    // from a given 0.
    t.add("revive", "Revive a live agent",
          {positional("id", "ID", Kind::Text, true), option("period", "period", "PERIOD", Kind::U64)},
          [](const Matches& m) -> LiveCommands { return Revive{m.text("id"), m.number("period")}; });
    t.add("boot-spine", "Start the Spine supervisor", {positional("id", "ID", Kind::Text, true)},
          [](const Matches& m) -> LiveCommands { return BootSpine{m.text("id")}; });
    {
      Arg message = option("message", "message", "MESSAGE", Kind::Text,
                           "Optional final commune message bundled with signoff");
      // The option builder takes no short name, so it is set on the result. This makes `-m text`,
      // `-mtext` and `--message=text` equivalent.
      message.short_name = 'm';
      t.add("signoff", "Graceful signoff with INIT_SIGNOFF",
            {positional("id", "ID", Kind::Text, true), positional("has_psyche", "HAS_PSYCHE", Kind::Text, false), message},
            [](const Matches& m) -> LiveCommands {
              return Signoff{m.text("id"), opt(m, "has_psyche"), opt(m, "message")};
            });
    }
    t.add("amend-signoff", "Amend Psyche context after signoff with additional notes",
          {positional("self_id", "SELF_ID", Kind::Text, true), trailing_words("message", "MESSAGE")},
          [](const Matches& m) -> LiveCommands { return AmendSignoff{m.text("self_id"), m.words("message")}; });
    t.add("fork",
          "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
          "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
          "id_validate regex",
          {positional("src", "SRC", Kind::Text, true,
               "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
           positional("new_id", "NEW_ID", Kind::Text, true, "New agent ID \u2014 must not already have an yavery perch"),
           option("period", "period", "PERIOD", Kind::U64)},
          [](const Matches& m) -> LiveCommands { return Fork{m.text("src"), m.text("new_id"), m.number("period")}; });
    t.add("pick-spec",
          "Build an AskUserQuestion-ready JSON spec for /kdt:live no-arg picker. Without --resolve, emits an "
          "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
          "`resolve` spec describing cross-repo collision state for that name",
          {option("resolve", "resolve", "RESOLVE", Kind::Text,
                  "Resolve a user-typed agent name against project + yavery state. When set, output kind is "
                  "\"resolve\" instead of auto/pick/prompt-new")},
          [](const Matches& m) -> LiveCommands { return PickSpec{opt(m, "resolve")}; });
    return t;
  }());
  return entries;
}

}  // namespace

parser::Command build_live_command() {
  parser::Command live;
  live.name = "live";
  live.about = "Live agent subcommands";
  // These two settings cover different inputs: a bare `live` ends in the help page through
  // help_on_empty, while `live --` has a word to read and so gets as far as the missing-subcommand
  // error.
  live.subcommand_required = true;
  live.help_on_empty = true;
  live.subcommands = table().commands();
  return live;
}

LiveCommands live_commands_from_matches(const parser::Matches& matches) {
  // The matches passed in belong to `live`, so the chosen command is one level down; for `live
  // stop --all` that nested level is named stop and holds the flag.
  const Matches* sub = matches.sub();
  if (sub != nullptr)
    if (auto command = table().convert(*sub)) return std::move(*command);
  // Only reachable when called with matches the parser never produced.
  common::fatal("live: no live command in the parsed command line");
}

std::string_view live_command_name(const LiveCommands& command) {
  // A ListPsyches record, for example, has index 5 and so gets the sixth row, list-psyches.
  return table().name_at(command.index());
}

}  // namespace cli::live
