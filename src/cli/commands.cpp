/*
 * Defines the top-level command line: one table pairs each command's description with a function
 * that turns parser matches into its record in the Commands variant. The table can be built whole,
 * once and kept for the process, or for a single named command and thrown away after use. Words go
 * through the parser against the root made from that table, and the matched subcommand then goes
 * back to the same table for conversion into a Cli. Rows must stand in the order of the variant's
 * alternatives, because a record's name is looked up by its index. Hook names come from kHook, and
 * the hook queries read that list without building a tree.
 */
#include "cli/commands.hpp"

#include <memory>
#include <utility>

#include "cli/command_table.hpp"
#include "common/utf8.hpp"

namespace cli::commands {

namespace {

using parser::Arg;
using parser::Kind;
using parser::Matches;

using parser::positional;
using parser::trailing_words;
using parser::flag;
using parser::option;
using parser::positional_default;

using command_table::opt;
using command_table::u64;
using Args = std::vector<Arg>;

// Passed by name as a callable, not called at the row, so it selects the add overload that
// describes arguments lazily.
Args no_args() { return {}; }

// The one table of top-level commands; with `only`, that command alone.
command_table::Table<Commands> entries(std::optional<std::string_view> only = std::nullopt) {
  {
    // The table copies the name it is given, so the view in `only` need not outlive this call.
    // With a name set, every row below is still visited, but add returns before calling the row's
    // argument lambda, so only the kept command's arguments are built.
    auto t = only ? command_table::Table<Commands>(*only) : command_table::Table<Commands>();
    // Gives a name to the bare true passed as add's `hidden` parameter in the rows below.
    constexpr bool hidden = true;

    t.add(
        "setup", "Register a perch (listener inbox)",
        [] { return Args{positional("id", "ID", Kind::Text, true), positional_default("mode", "MODE", "listen")}; },
        [](const Matches& m) -> Commands { return Setup{m.text("id"), m.text("mode")}; });
    // The timeout's default is written twice, as the parsed default and as words in the help text;
    // change both together.
    t.add(
        "poll", "Poll for incoming messages",
        [] {
          Arg timeout =
              option("timeout", "timeout", "TIMEOUT", Kind::U64, "TCP accept timeout in milliseconds (default: 500)");
          timeout.default_value = "500";
          return Args{
              positional("id", "ID", Kind::Text, true), positional_default("mode", "MODE", "listen"),
              flag("setup", "setup"), flag("live", "live"), flag("psyche", "psyche"), timeout,
              option("session_id", "session-id", "SESSION_ID", Kind::Text,
                     "Use this session ID instead of generating one (accepts Claude Code UUID)"),
              option("pulse_interval", "pulse-interval", "PULSE_INTERVAL", Kind::U64,
                     "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
              flag("once", "once",
                   "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
                   "behavior is stream mode (long-running, one <EVENT> line per delivery)")};
        },
        [](const Matches& m) -> Commands {
          // The values fill Poll's fields by position. Several neighbours are bools, so two
          // swapped ones would still compile and mix up the flags. The timeout becomes a plain
          // number, while pulse_interval stays optional so that "not given" remains distinct from
          // 0.
          return Poll{m.text("id"),         m.text("mode"),           m.has("setup"),
                      m.has("live"),        m.has("psyche"),          u64(m, "timeout"),
                      opt(m, "session_id"), m.number("pulse_interval"), m.has("once")};
        });
    // The false before the alias list is `hidden`, spelled out only to reach the next parameter.
    // With `only` set to "deliver" this row is kept through its alias, yet Table::convert compares
    // canonical names, so the matches must carry "send".
    t.add(
        "send", "Send a message to a target perch (fire-and-forget)",
        [] {
          return Args{positional("target", "TARGET", Kind::Text, true), positional("from", "FROM", Kind::Text, false),
                      option("reply_to", "reply-to", "REPLY_TO", Kind::Text,
                             "Reply to a sender (formerly standalone reply command)"),
                      flag("deferred", "deferred",
                           "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")};
        },
        [](const Matches& m) -> Commands {
          return Send{m.text("target"), opt(m, "from"), opt(m, "reply_to"), m.has("deferred")};
        },
        false, {"deliver"});
    t.add(
        "ring", "Send a message and wait for reply (alias: ask)",
        [] {
          return Args{positional("target", "TARGET", Kind::Text, true), positional("from", "FROM", Kind::Text, false)};
        },
        [](const Matches& m) -> Commands { return Ring{m.text("target"), opt(m, "from")}; }, false, {"ask"});
    // The trailing {"all"} in the offline flag holds the id of the flag it excludes, not its help
    // text, so it has to follow any renaming of that id.
    t.add(
        "list",
        "List active perches. Default: shows only online perches. Use --all to include offline, --offline for "
        "offline-only, --here to filter by current repo (matched via info.json.project_history overlap)",
        [] {
          return Args{flag("all", "all", "Include offline perches alongside online ones"),
                      flag("offline", "offline", "Show only offline perches (mutually exclusive with --all)", {"all"}),
                      flag("here", "here", "Filter perches by current-cwd repo-name overlap (project_history)")};
        },
        [](const Matches& m) -> Commands { return List{m.has("all"), m.has("offline"), m.has("here")}; });
    t.add("whoami", "Identify which active perch belongs to this session", no_args,
          [](const Matches&) -> Commands { return Whoami{}; });
    // No conflict is declared between the id and --all, and neither is required, so a Stop record
    // can hold both or neither; the code that runs it has to decide those cases.
    t.add(
        "stop", "Stop a perch or all perches",
        [] { return Args{positional("id", "ID", Kind::Text, false), flag("all", "all")}; },
        [](const Matches& m) -> Commands { return Stop{opt(m, "id"), m.has("all")}; });
    // The name comes from kHook, so the table and the list of hooks cannot drift apart. hook_name
    // fails to compile for a record that has no kHook entry.
    t.add(
        hook_name<CleanupSession>(), "Clean up a session",
        [] { return Args{positional("session_id", "SESSION_ID", Kind::Text, false)}; },
        [](const Matches& m) -> Commands { return CleanupSession{opt(m, "session_id")}; });
    t.add("gsd-setup", "Set up GSD workflow", no_args, [](const Matches&) -> Commands { return GsdSetup{}; });
    t.add(
        "reboot", "Reboot an agent", [] { return Args{positional("id", "ID", Kind::Text, false)}; },
        [](const Matches& m) -> Commands { return Reboot{opt(m, "id")}; });
    // Hidden commands still parse and convert like the others. has_psyche is an optional word kept
    // as text, not a flag, so its mere presence does not mean yes.
    t.add(
        "signoff", "Deprecated: use `live signoff` instead",
        [] {
          return Args{positional("id", "ID", Kind::Text, true),
                      positional("has_psyche", "HAS_PSYCHE", Kind::Text, false)};
        },
        [](const Matches& m) -> Commands { return Signoff{m.text("id"), opt(m, "has_psyche")}; }, hidden);
    t.add(
        "stash", "Deprecated: use signoff instead",
        [] {
          return Args{positional("id", "ID", Kind::Text, true),
                      positional("has_psyche", "HAS_PSYCHE", Kind::Text, false)};
        },
        [](const Matches& m) -> Commands { return Stash{m.text("id"), opt(m, "has_psyche")}; }, hidden);
    t.add(
        "reply", "Deprecated: use `send --reply-to` instead",
        [] {
          return Args{positional("sender", "SENDER", Kind::Text, true),
                      positional("my_id", "MY_ID", Kind::Text, false)};
        },
        [](const Matches& m) -> Commands { return Reply{m.text("sender"), opt(m, "my_id")}; }, hidden);
    t.add(hook_name<SessionResume>(), "Resume a session", no_args,
          [](const Matches&) -> Commands { return SessionResume{}; });
    t.add(hook_name<PluginSessionStart>(), "Plugin SessionStart hook handler (env var injection + session-resume)",
          no_args, [](const Matches&) -> Commands { return PluginSessionStart{}; });
    // The live description is built as an argument, before add_command could reject it. Asking
    // wants first keeps a table for another command from building the whole live group.
    if (t.wants("live"))
      t.add_command(live::build_live_command(),
                    [](const Matches& m) -> Commands { return Live{live::live_commands_from_matches(m)}; });
    t.add(
        "new-alarm",
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
        "$YAV because the Self listener owns firing. See Phase 18.7)",
        [] {
          return Args{positional("self_id", "SELF_ID", Kind::Text, true),
                      positional("time_spec", "TIME_SPEC", Kind::Text, true),
                      option("message_file", "message-file", "MESSAGE_FILE", Kind::Path,
                             "Optional path to a file whose contents are used as the alarm body. Takes precedence "
                             "over stdin when set. Positional message args still win over both (MSYS-safe "
                             "transports, D-14)"),
                      trailing_words("message", "MESSAGE")};
        },
        [](const Matches& m) -> Commands {
          // An absent option leaves the path empty as nullopt, distinct from a path with no
          // characters. File and message words are both recorded here; the precedence the help
          // text describes is not applied at this point.
          std::optional<std::filesystem::path> file;
          if (auto v = m.value("message_file")) file = common::utf8::to_path(*v);
          return NewAlarm{m.text("self_id"), m.text("time_spec"), std::move(file), m.words("message")};
        });
    t.add(
        "version-remind",
        "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop "
        "risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained for any "
        "in-flight invocations from older block payloads; do NOT advertise. Future cleanup: full removal in a "
        "later milestone",
        [] {
          return Args{positional(
              "old", "OLD", Kind::Text, true,
              "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` value from "
              "the <kdt-version-changelog> block Claude received \u2014 the subcommand has no way to infer it "
              "otherwise")};
        },
        [](const Matches& m) -> Commands { return VersionRemind{m.text("old")}; }, hidden);
    t.add(hook_name<HookSubagentStart>(), "Hidden: SubagentStart hook handler (reads stdin JSON)", no_args,
          [](const Matches&) -> Commands { return HookSubagentStart{}; }, hidden);
    t.add(hook_name<HookSubagentStop>(), "Hidden: SubagentStop hook handler (reads stdin JSON)", no_args,
          [](const Matches&) -> Commands { return HookSubagentStop{}; }, hidden);
    t.add(
        "list-working", "List active working perches",
        [] { return Args{positional("self_id", "SELF_ID", Kind::Text, false)}; },
        [](const Matches& m) -> Commands { return ListWorking{opt(m, "self_id")}; });
    // All four arguments are required positionals, so whoever spawns this command must pass them
    // in exactly this order.
    t.add(
        "_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
        [] {
          return Args{positional("self_id", "SELF_ID", Kind::Text, true),
                      positional("period", "PERIOD", Kind::U64, true), positional("gen", "GEN", Kind::U32, true),
                      positional("session_name", "SESSION_NAME", Kind::Text, true)};
        },
        [](const Matches& m) -> Commands {
          // The cast relies on Kind::U32 having bounded the argument. If the kind were widened to
          // U64, 4294967296 would silently become generation 0.
          return PsycheWrapper{m.text("self_id"), u64(m, "period"), static_cast<std::uint32_t>(u64(m, "gen")),
                               m.text("session_name")};
        },
        hidden);
    t.add(
        "_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
        [] {
          return Args{positional("spine_id", "SPINE_ID", Kind::Text, true),
                      positional("touch_id", "TOUCH_ID", Kind::Text, true)};
        },
        [](const Matches& m) -> Commands { return SpineWrapper{m.text("spine_id"), m.text("touch_id")}; }, hidden);
    // Takes the same two arguments as the row above; only the record type tells the two loops
    // apart once parsed.
    t.add(
        "_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
        [] {
          return Args{positional("spine_id", "SPINE_ID", Kind::Text, true),
                      positional("touch_id", "TOUCH_ID", Kind::Text, true)};
        },
        [](const Matches& m) -> Commands { return TouchWrapper{m.text("spine_id"), m.text("touch_id")}; }, hidden);
    t.add(hook_name<HookCheck>(), "Hidden: PreToolUse hook handler (reads stdin JSON)", no_args,
          [](const Matches&) -> Commands { return HookCheck{}; }, hidden);
    t.add(hook_name<HookIdle>(), "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", no_args,
          [](const Matches&) -> Commands { return HookIdle{}; }, hidden);
    t.add(hook_name<HookPrompt>(), "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", no_args,
          [](const Matches&) -> Commands { return HookPrompt{}; }, hidden);
    t.add(
        "doctor", "Run diagnostic checks on yav/kdt health",
        [] { return Args{flag("fix", "fix", "Auto-fix issues (clean stale perches, registry entries)")}; },
        [](const Matches& m) -> Commands { return Doctor{m.has("fix")}; });
    t.add(
        "_echo-commune", "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
        [] {
          return Args{
              flag("force", "force",
                   "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                   "`YAV_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                   "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay backward "
                   "compatible"),
              flag("forward_to_self", "forward-to-self",
                   "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
                   "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false "
                   "so cadence + Stop-hook fires stay Psyche-only"),
              positional("session_uuid", "SESSION_UUID", Kind::Text, true),
              positional("self_id", "SELF_ID", Kind::Text, true),
              positional("psyche_id", "PSYCHE_ID", Kind::Text, true)};
        },
        [](const Matches& m) -> Commands {
          // Flags come first because EchoCommune declares them first. The three ids after them are
          // all strings, so a wrong order here would compile unnoticed.
          return EchoCommune{m.has("force"), m.has("forward_to_self"), m.text("session_uuid"), m.text("self_id"),
                             m.text("psyche_id")};
        },
        hidden);
    return t;
  }
}

// The command tree and the table its commands come from.
struct Tree {
  parser::Command root;
  command_table::Table<Commands> table;
};

// The caller owns the result: cli_of_named_command frees it, while tree() keeps it for the life of
// the process.
Tree* make_tree(std::optional<std::string_view> only) {
  auto* t = new Tree{parser::Command{}, entries(only)};
  t->root.name = "yav";
  t->root.about = "Ridided yav messaging for Claude Code";
  t->root.version = std::string(kVersion);
  t->root.help_on_empty = true;
  // The root takes its subcommands from the table itself, so each command the parser can match has
  // a conversion under the same name.
  t->root.subcommands = t->table.commands();
  return t;
}

// Built once and never taken apart: a run ends without freeing it.
const Tree& tree() {
  // Binding a reference to the heap object means no destructor runs at exit, and views into the
  // tree stay valid until the process ends. The language makes this first initialisation happen
  // once, even with several threads.
  static const Tree& t = *make_tree(std::nullopt);
  return t;
}

}  // namespace

const parser::Command& build_cli_command() { return tree().root; }

// For the words "deliver", "bob", "alice" the table keeps only the send row, and the result is a
// Send with target bob and from alice. A first word such as --help keeps no row, so the table is
// empty and the caller gets nullopt without any parsing.
std::optional<Cli> cli_of_named_command(std::span<const std::string> words) {
  if (words.empty()) return std::nullopt;
  std::unique_ptr<Tree> alone(make_tree(words.front()));
  if (alone->table.commands().empty()) return std::nullopt;
  auto matches = parser::parse(alone->root, words);
  if (!matches || matches->sub() == nullptr) return std::nullopt;
  auto command = alone->table.convert(*matches->sub());
  if (!command) return std::nullopt;
  return Cli{std::move(*command)};
}

// Expects matches parsed against build_cli_command's root. The last return covers a subcommand
// name the table lacks, which cannot arise from that root, since both share one list.
Cli cli_from_matches(const parser::Matches& matches) {
  const Matches* sub = matches.sub();
  if (sub == nullptr) return Cli{};
  if (auto command = tree().table.convert(*sub)) return Cli{std::move(*command)};
  return Cli{};
}

// The first call builds the whole tree if nothing has built it yet.
bool is_known_subcommand(std::string_view name) {
  for (const parser::Command& c : tree().root.subcommands)
    if (c.name == name) return true;
  return false;
}

// The variant index doubles as the table row: Send is alternative 2, and the row at index 2 is
// "send". Adding or moving a row without the same change in Commands gives wrong names with no
// compile error. It must use the full table, as a single-command table has just index 0. A variant
// left valueless by an exception makes name_at throw.
std::string_view command_name(const Commands& command) { return tree().table.name_at(command.index()); }

std::vector<HookCommand> hook_commands() {
  std::vector<HookCommand> hooks;
  // Expands over every index of the variant at compile time. The comma fold runs the inner lambda
  // left to right, which gives the order of Commands: "cleanup-session" from index 7 comes first,
  // then "session-resume" from index 13. Alternatives whose kHook is empty add no code.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (..., [&] {
      if constexpr (constexpr auto hook = kHook<std::variant_alternative_t<I, Commands>>; hook.has_value())
        hooks.push_back(*hook);
    }());
  }(std::make_index_sequence<std::variant_size_v<Commands>>{});
  return hooks;
}

bool is_hook(const Commands& command) {
  // The decay matters: decltype(c) is a const reference, for which kHook has no specialisation, so
  // without it every command would count as no hook.
  return std::visit([](const auto& c) { return kIsHook<std::decay_t<decltype(c)>>; }, command);
}

}  // namespace cli::commands
