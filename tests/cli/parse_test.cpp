// Argument vectors to the parsed record or the usage error, through the same start-up parse the
// executable uses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/commands.hpp"
#include "cli/startup.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace cli::commands;
namespace live = cli::live;

// One accepted command line. `args` leaves out the program name, which parse() adds, and
// `expected` is the whole record, with `{}` for a field that stays as it is when nothing was typed
// for it.
struct Accepted {
  const char* name;
  std::vector<std::string> args;
  Commands expected;
};

// Puts the program name in front, because the start-up parse takes the full argument vector. The
// list is taken by value, so the insertion leaves the row's own `args` unchanged; the loops below
// pass that same row to cli_of_named_command, which gets it without the program name.
std::expected<Cli, cli::parser::Exit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "yav");
  return cli::startup::parse_command_line(args);
}

// Records are compared whole, so a changed default also fails rows that never type the option:
// `poll p1` has to come out with mode `listen` and timeout 500.
TEST(ParseCommandLine, AcceptedCommandLinesGiveTheirRecords) {
  // Limits and odd forms among these rows: `--timeout=+010` gives 10, so a plus sign is allowed
  // and a leading zero does not mean octal. 18446744073709551615 and 4294967295 are the largest
  // 64-bit and 32-bit values. An attached value may start with a dash, as in `--session-id=-x`.
  // Once a trailing word list has begun it swallows options too, so `hello --message-file x` is
  // three message words. The first `--` is dropped and a later one is kept: `-- -x -- y` leaves
  // `-x`, `--`, `y`.
  const std::vector<Accepted> rows = {
      {"setup default mode", {"setup", "p1"}, cli::commands::Setup{"p1", "listen"}},
      {"setup mode", {"setup", "p1", "capsule"}, cli::commands::Setup{"p1", "capsule"}},
      {"poll defaults", {"poll", "p1"}, Poll{"p1", "listen", false, false, false, 500, {}, {}, false}},
      {"poll wrapper form",
       {"poll", "p1-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
       Poll{"p1-psyche", "listen", false, false, true, 500, {}, 1200, true}},
      {"poll options anywhere, attached values",
       {"poll", "--setup", "p1", "--timeout=+010", "--live", "--session-id=", "m"},
       Poll{"p1", "m", true, true, false, 10, "", {}, false}},
      {"poll u64 max", {"poll", "p", "--timeout", "18446744073709551615"},
       Poll{"p", "listen", false, false, false, 18446744073709551615ull, {}, {}, false}},
      {"poll dash value attached", {"poll", "p", "--session-id=-x"},
       Poll{"p", "listen", false, false, false, 500, "-x", {}, false}},
      {"send", {"send", "peer"}, Send{"peer", {}, {}, false}},
      {"deliver alias", {"deliver", "peer", "me"}, Send{"peer", "me", {}, false}},
      {"send reply-to deferred", {"send", "--deferred", "peer", "me", "--reply-to", "x"},
       Send{"peer", "me", "x", true}},
      {"lone dash is a positional", {"send", "-", "--reply-to", "-"}, Send{"-", {}, "-", false}},
      {"double dash ends options", {"send", "--", "-peer", "--me"}, Send{"-peer", "--me", {}, false}},
      {"empty word is a text", {"send", ""}, Send{"", {}, {}, false}},
      {"ask alias", {"ask", "peer"}, Ring{"peer", {}}},
      {"list offline here", {"list", "--offline", "--here"}, List{false, true, true}},
      {"list all", {"list", "--all"}, List{true, false, false}},
      {"whoami", {"whoami"}, Whoami{}},
      {"stop nothing", {"stop"}, Stop{{}, false}},
      {"stop all", {"stop", "--all", "x"}, Stop{"x", true}},
      {"cleanup-session", {"cleanup-session", "s"}, CleanupSession{"s"}},
      {"gsd-setup", {"gsd-setup"}, GsdSetup{}},
      {"reboot", {"reboot"}, Reboot{}},
      {"signoff text", {"signoff", "s1", "true"}, Signoff{"s1", "true"}},
      {"signoff without", {"signoff", "s1"}, Signoff{"s1", {}}},
      {"stash", {"stash", "s1", "no"}, Stash{"s1", "no"}},
      {"reply", {"reply", "a", "b"}, Reply{"a", "b"}},
      {"session-resume", {"session-resume"}, SessionResume{}},
      {"plugin-session-start", {"plugin-session-start"}, PluginSessionStart{}},
      {"new-alarm file", {"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
       NewAlarm{"test-id", "+30m", std::filesystem::path("/tmp/x.txt"), {}}},
      {"new-alarm words", {"new-alarm", "test-id", "+1h", "reminder", "body"},
       NewAlarm{"test-id", "+1h", {}, {"reminder", "body"}}},
      {"new-alarm trailing swallows options", {"new-alarm", "test-id", "+1h", "hello", "--message-file", "x"},
       NewAlarm{"test-id", "+1h", {}, {"hello", "--message-file", "x"}}},
      {"new-alarm message after --", {"new-alarm", "i", "+1h", "--", "-x", "--", "y"},
       NewAlarm{"i", "+1h", {}, {"-x", "--", "y"}}},
      {"version-remind", {"version-remind", "1.10.9"}, VersionRemind{"1.10.9"}},
      {"hook-subagent-start", {"hook-subagent-start"}, HookSubagentStart{}},
      {"hook-subagent-stop", {"hook-subagent-stop"}, HookSubagentStop{}},
      {"list-working", {"list-working"}, ListWorking{}},
      {"psyche wrapper", {"_psyche-wrapper", "s", "1200", "3", "s-psyche-3-14-30"},
       PsycheWrapper{"s", 1200, 3, "s-psyche-3-14-30"}},
      {"psyche wrapper u32 max", {"_psyche-wrapper", "s", "0", "4294967295", "n"},
       PsycheWrapper{"s", 0, 4294967295u, "n"}},
      {"spine wrapper", {"_spine-wrapper", "a", "b"}, SpineWrapper{"a", "b"}},
      {"touch wrapper", {"_touch-wrapper", "a", "b"}, TouchWrapper{"a", "b"}},
      {"hook-check", {"hook-check"}, HookCheck{}},
      {"hook-idle", {"hook-idle"}, HookIdle{}},
      {"hook-prompt", {"hook-prompt"}, HookPrompt{}},
      {"doctor", {"doctor", "--fix"}, Doctor{true}},
      {"echo both flags", {"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommune{true, true, "uuid", "self", "psyche"}},
      {"echo force only", {"_echo-commune", "--force", "uuid-123", "self_id", "psyche_id"},
       EchoCommune{true, false, "uuid-123", "self_id", "psyche_id"}},
      {"echo no flags", {"_echo-commune", "uuid", "self", "psyche"}, EchoCommune{false, false, "uuid", "self", "psyche"}},
      // The live group.
      {"live start", {"live", "start", "a"}, Live{live::Start{"a", {}}}},
      {"live start period", {"live", "start", "a", "--period=120"}, Live{live::Start{"a", 120}}},
      {"live stop nothing", {"live", "stop"}, Live{live::Stop{{}, false}}},
      {"live list offline here", {"live", "list", "--offline", "--here"}, Live{live::List{false, true, true}}},
      {"live commune", {"live", "commune"}, Live{live::Commune{}}},
      {"live pulse-wait", {"live", "pulse-wait", "+0"}, Live{live::PulseWait{0}}},
      {"live list-psyches", {"live", "list-psyches"}, Live{live::ListPsyches{}}},
      {"context-save empty summary", {"live", "context-save", "id"}, Live{live::ContextSave{"id", {}}}},
      {"context-save trailing", {"live", "context-save", "id", "a", "b", "--period", "5"},
       Live{live::ContextSave{"id", {"a", "b", "--period", "5"}}}},
      {"psyche-download", {"live", "psyche-download", "x"}, Live{live::PsycheDownload{"x"}}},
      {"clear-psyche", {"live", "clear-psyche"}, Live{live::ClearPsyche{}}},
      {"suppress-drift", {"live", "suppress-drift", "a", "p"}, Live{live::SuppressDrift{"a", "p"}}},
      {"revive", {"live", "revive", "a", "--period", "0"}, Live{live::Revive{"a", 0}}},
      {"boot-spine", {"live", "boot-spine", "a"}, Live{live::BootSpine{"a"}}},
      {"live signoff -m", {"live", "signoff", "id", "true", "-m", "bye now"},
       Live{live::Signoff{"id", "true", "bye now"}}},
      {"live signoff --message", {"live", "signoff", "id", "true", "--message", "bye now"},
       Live{live::Signoff{"id", "true", "bye now"}}},
      {"live signoff -m attached dash", {"live", "signoff", "id", "-m=-x"}, Live{live::Signoff{"id", {}, "-x"}}},
      {"amend-signoff after --", {"live", "amend-signoff", "id", "--", "-x"},
       Live{live::AmendSignoff{"id", {"-x"}}}},
      {"fork", {"live", "fork", "a", "b"}, Live{live::Fork{"a", "b", {}}}},
      {"fork period", {"live", "fork", "a", "b", "--period", "120"}, Live{live::Fork{"a", "b", 120}}},
      {"pick-spec", {"live", "pick-spec"}, Live{live::PickSpec{}}},
      {"pick-spec resolve", {"live", "pick-spec", "--resolve", "name"}, Live{live::PickSpec{"name"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse(row.args);
    // ASSERT and not EXPECT, because the lines below dereference the result and its command. A
    // failure here leaves the whole test, so the rows after it are not tried.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().err;
    ASSERT_TRUE(parsed->command.has_value());
    // On a mismatch this prints both command names; the record comparison below is a plain
    // EXPECT_TRUE and can say no more than that it was false.
    EXPECT_EQ(command_name(*parsed->command), command_name(row.expected));
    EXPECT_TRUE(*parsed->command == row.expected);
    // The command named, parsed alone without the rest of the tree, gives the same record.
    EXPECT_TRUE(cli_of_named_command(row.args) == *parsed);
  }
}

// One refused command line. `error_contains` is a fragment of the message, so the usage text or a
// tip around it can change without touching the row.
struct Refused {
  const char* name;
  std::vector<std::string> args;
  std::string error_contains;
};

// Whatever the mistake, a refused row must end in the same shape: status 64, nothing for stdout,
// and a stderr text that holds both `error: ` and the row's own fragment.
TEST(ParseCommandLine, RefusedCommandLinesEndWithAUsageError) {
  // Many rows sit just past an accepted one: 18446744073709551616 and 4294967296 are one above the
  // 64-bit and 32-bit limits. A dash word is treated by its place: `-1` after `--timeout` is taken
  // as the value and refused as negative, `-x` after `--session-id` is not taken, so the value
  // counts as missing, and `-5` in a positional place of `_psyche-wrapper` is an unexpected
  // argument. In a conflict the message names the later option first, so `--all --offline` and
  // `--offline --all` give mirrored texts.
  const std::vector<Refused> rows = {
      {"unknown command with suggestion", {"pol", "p1"}, "unrecognized subcommand 'pol'"},
      {"unknown option", {"poll", "p", "--nope"}, "unexpected argument '--nope' found"},
      {"version only on root", {"poll", "--version"}, "unexpected argument '--version' found"},
      {"missing required", {"poll"}, "the following required arguments were not provided:\n  <ID>"},
      {"surplus positional", {"setup", "a", "b", "c"}, "unexpected argument 'c' found"},
      {"letters in a number", {"poll", "p", "--timeout", "abc"}, "invalid value 'abc' for '--timeout <TIMEOUT>'"},
      {"sign in a number", {"poll", "p", "--timeout=-5"}, "invalid value '-5'"},
      {"negative number as the next word", {"poll", "p", "--timeout", "-1"},
       "invalid value '-1' for '--timeout <TIMEOUT>': the value must be a non-negative number"},
      {"bare plus", {"poll", "p", "--timeout=+"}, "invalid value '+'"},
      {"blank in a number", {"poll", "p", "--timeout", " 5"}, "invalid value ' 5'"},
      {"u64 overflow", {"poll", "p", "--timeout", "18446744073709551616"}, "out of range"},
      {"u32 overflow", {"_psyche-wrapper", "s", "1", "4294967296", "n"}, "invalid value '4294967296' for '<GEN>'"},
      {"negative period", {"_psyche-wrapper", "s", "-5", "3", "n"}, "unexpected argument '-5' found"},
      {"dash value as next word", {"poll", "p", "--session-id", "-x"}, "a value is required for '--session-id"},
      {"option value missing at end", {"live", "start", "a", "--period"}, "a value is required for '--period"},
      {"repeated option", {"poll", "p", "--timeout", "1", "--timeout", "2"}, "cannot be used multiple times"},
      {"repeated flag", {"list", "--here", "--here"}, "the argument '--here' cannot be used multiple times"},
      {"repeat through short form", {"live", "signoff", "i", "-m", "a", "--message", "b"}, "multiple times"},
      {"flag with a value", {"doctor", "--fix=yes"}, "unexpected value 'yes' for '--fix'"},
      {"conflict all then offline", {"list", "--all", "--offline"}, "'--offline' cannot be used with '--all'"},
      {"conflict offline then all", {"list", "--offline", "--all"}, "'--all' cannot be used with '--offline'"},
      {"live conflict", {"live", "list", "--all", "--offline"}, "cannot be used with"},
      {"empty path", {"new-alarm", "i", "+1h", "--message-file="}, "a value is required for '--message-file"},
      {"hook takes no argument", {"hook-check", "x"}, "unexpected argument 'x' found"},
      {"version-remind needs a version", {"version-remind"}, "<OLD>"},
      {"no timed-pulse in live", {"live", "timed-pulse", "test-id", "+1h", "body"},
       "unrecognized subcommand 'timed-pulse'"},
      {"pick-spec takes no positional", {"live", "pick-spec", "name"}, "unexpected argument 'name' found"},
      {"trailing word list cannot start with a dash", {"live", "amend-signoff", "id", "-x"},
       "unexpected argument '-x' found"},
      {"pulse-wait not a number", {"live", "pulse-wait", "soon"}, "invalid value 'soon' for '<SECONDS>'"},
      {"pulse-wait overflow", {"live", "pulse-wait", "18446744073709551616"}, "out of range"},
      {"live start without id", {"live", "start"}, "<ID>"},
      {"live with only an option", {"live", "--here"}, "unexpected argument '--here' found"},
      {"live with only --", {"live", "--"}, "'yav live' requires a subcommand"},
      {"alias is no live name", {"live", "Start", "a"}, "unrecognized subcommand 'Start'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse(row.args);
    // Calling error() on a std::expected that holds a value is undefined, so an accepted line has
    // to stop the test here.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 64);
    EXPECT_EQ(parsed.error().out, "");
    EXPECT_NE(parsed.error().err.find("error: " ), std::string::npos);
    EXPECT_NE(parsed.error().err.find(row.error_contains), std::string::npos) << parsed.error().err;
    // Alone, the command gives nothing, so the whole tree's message is the one shown.
    EXPECT_EQ(cli_of_named_command(row.args), std::nullopt);
  }
}

// Near misses must lead to a tip: one letter dropped (`pol`, `lve`, `doctr`) or two letters
// swapped (`sned`). `_psyche-wraper` is just as close to a real name and still gets none, so
// closeness alone is not enough.
TEST(ParseCommandLine, SuggestionsNameTheClosestVisibleCommand) {
  struct Row {
    const char* typed;
    const char* tip;  // empty: no suggestion
  };
  const std::vector<Row> rows = {
      {"pol", "'poll'"}, {"sned", "'send'"}, {"lve", "'live'"}, {"doctr", "'doctor'"},
      {"_psyche-wraper", ""},  // hidden commands are never suggested
      {"xyzzy", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    auto parsed = parse({row.typed});
    ASSERT_FALSE(parsed.has_value());
    const std::string& err = parsed.error().err;
    // An empty `tip` turns the check round: the words "similar subcommand" must be absent
    // altogether, so a suggestion of whatever name fails the row.
    if (*row.tip) {
      // The single quotes in the row belong to the searched text. The closing one keeps `'send'`
      // from matching a longer name that merely begins with it.
      EXPECT_NE(err.find(std::string("tip: a similar subcommand exists: ") + row.tip), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("similar subcommand"), std::string::npos) << err;
    }
  }
}

// Help and version come back through the same error side as a usage error; status and stream tell
// them apart. Help or version that was asked for ends with 0 on stdout, while help shown because
// no command was given ends with 64 on stderr, as does help for an unknown name.
TEST(ParseCommandLine, HelpAndVersionEndTheParse) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string starts_with;
  };
  // `yav` alone and `yav --` both count as giving no command. Help for an alias shows the page of
  // the command behind it, so `help deliver` begins with the text of send, and a hidden command
  // still has a page when asked for by name. YAV_VERSION is joined to the literals beside it at
  // compile time, so the version rows follow the build.
  const std::vector<Row> rows = {
      {"nothing at all", {}, 64, false, "Ridided yav messaging for Claude Code\n\nUsage: yav [COMMAND]\n"},
      {"only --", {"--"}, 64, false, "Ridided yav messaging for Claude Code\n"},
      {"live alone", {"live"}, 64, false, "Live agent subcommands\n\nUsage: yav live <COMMAND>\n"},
      {"--help", {"--help"}, 0, true, "Ridided yav messaging for Claude Code\n"},
      {"help", {"help"}, 0, true, "Ridided yav messaging for Claude Code\n"},
      {"help poll", {"help", "poll"}, 0, true, "Poll for incoming messages\n\nUsage: yav poll [OPTIONS] <ID> [MODE]\n"},
      {"poll -h", {"poll", "-h"}, 0, true, "Poll for incoming messages\n"},
      {"help of an alias", {"help", "deliver"}, 0, true, "Send a message to a target perch (fire-and-forget)\n"},
      {"help live start", {"help", "live", "start"}, 0, true, "Start a live agent\n"},
      {"live help start", {"live", "help", "start"}, 0, true, "Start a live agent\n"},
      {"live start --help", {"live", "start", "--help"}, 0, true, "Start a live agent\n"},
      {"help of a hidden command", {"help", "version-remind"}, 0, true, "DEPRECATED (hotfix-260517-6om)"},
      {"--version", {"--version"}, 0, true, "yav " YAV_VERSION "\n"},
      {"-V", {"-V"}, 0, true, "yav " YAV_VERSION "\n"},
      {"help of nothing known", {"help", "nope"}, 64, false, "error: unrecognized subcommand 'nope'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse(row.args);
    // Even the rows with status 0 must arrive as errors: the parse gives a value just when there
    // is a command line to run.
    ASSERT_FALSE(parsed.has_value());
    const auto& exit = parsed.error();
    EXPECT_EQ(exit.status, row.status);
    // Takes the stream the row names; the next check wants the other one empty, so a text that
    // went to both would fail.
    const std::string& text = row.on_stdout ? exit.out : exit.err;
    EXPECT_EQ((row.on_stdout ? exit.err : exit.out), "");
    // substr cuts the count down to the text's length, so a text shorter than the expected
    // beginning shows up as a mismatch and does not throw. Only the beginning is compared, which
    // leaves the rest of a help page free to change.
    EXPECT_EQ(text.substr(0, row.starts_with.size()), row.starts_with) << text;
    // `poll -h` names a real command and still gives nullopt here, so a help request has to be
    // answered through the whole command tree.
    EXPECT_EQ(cli_of_named_command(row.args), std::nullopt);
  }
  // The rows above compare only how the text begins; this one compares the whole version output,
  // so nothing may follow the line.
  EXPECT_EQ(parse({"-V"}).error().out, "yav " YAV_VERSION "\n");
}

// Visible commands in order, then the parser's own help command: nothing hidden, no alias.
TEST(ParseCommandLine, RootHelpListsExactlyTheVisibleCommandsInOrder) {
  // Asking for help ends the parse, so the page is in the error side's `out` and calling error()
  // is valid here.
  std::string help = parse({"--help"}).error().out;
  auto start = help.find("Commands:\n");
  ASSERT_NE(start, std::string::npos);
  // The blank line after the list marks its end. `end` is the position of the newline that closes
  // the last command's line, so after that line `at` is `end` + 1 and the loop stops before the
  // next section.
  auto end = help.find("\n\n", start);
  std::vector<std::string> names;
  // Steps over the rest of the heading line to the first character of the first entry.
  std::size_t at = help.find('\n', start) + 1;
  while (at < end) {
    std::size_t eol = help.find('\n', at);
    std::string line = help.substr(at, eol - at);
    // An entry is indented by two blanks and its name runs to the next blank. For a line starting
    // `  poll `, find gives 6 and the length is 6 - 2 = 4. Were there no blank after the name,
    // npos - 2 would still be larger than the line and substr would take all that is left.
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    at = eol + 1;
  }
  // The comparison covers order and count as well as spelling, so a visible command that is added,
  // dropped, renamed or moved needs the same change in this list.
  const std::vector<std::string> expected = {
      "setup",          "poll", "send",      "ring",         "list",   "whoami", "stop",
      "cleanup-session", "gsd-setup", "reboot", "session-resume", "plugin-session-start", "live", "new-alarm",
      "list-working",   "doctor", "help"};
  EXPECT_EQ(names, expected);
}

// Looks for fragments of the rendered pages. Blanks inside a fragment count, such as the two
// between `[MODE]` and its default, so a change of column layout can fail this test although the
// wording is the same.
TEST(ParseCommandLine, HelpPagesShowDefaultsTextsAndValueNames) {
  std::string poll = parse({"help", "poll"}).error().out;
  EXPECT_NE(poll.find("--timeout <TIMEOUT>"), std::string::npos);
  // The default stands here twice, once in the option's own description and once in the bracketed
  // form that MODE also has. Both must agree with the `poll defaults` row above, so changing the
  // default means changing both tests.
  EXPECT_NE(poll.find("TCP accept timeout in milliseconds (default: 500) [default: 500]"), std::string::npos);
  EXPECT_NE(poll.find("[MODE]  [default: listen]"), std::string::npos);

  std::string alarm = parse({"new-alarm", "--help"}).error().out;
  // Angle brackets mark required words, square brackets optional ones, and the dots a word that
  // may be repeated. This matches the rows above, where new-alarm takes several message words or
  // none.
  EXPECT_NE(alarm.find("Usage: yav new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."), std::string::npos);

  std::string signoff = parse({"live", "signoff", "-h"}).error().out;
  // The short and the long form share one line because they are one option, which is also why `-m
  // a --message b` is refused above as a repeat.
  EXPECT_NE(signoff.find("-m, --message <MESSAGE>  Optional final commune message bundled with signoff"),
            std::string::npos);

  std::string fork = parse({"help", "live", "fork"}).error().out;
  EXPECT_NE(fork.find("Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
            std::string::npos);

  std::string live_help = parse({"live", "--help"}).error().out;
  EXPECT_NE(live_help.find("  pick-spec        Build an AskUserQuestion-ready JSON spec"), std::string::npos);
  // `deliver` is accepted at the root as another name for send; this makes sure it does not turn
  // up on the page of the live group.
  EXPECT_EQ(live_help.find("deliver"), std::string::npos);
}

// Names are matched whole and with their case. `deliver` and `ask` parse well but are unknown
// here, so code that asks this question about a typed word must not take false to mean that the
// parser would refuse it. The hidden `_echo-commune` is known, while `help` belongs to the parser
// and is not.
TEST(ParseCommandLine, KnownSubcommandsAreTheCanonicalNamesOnly) {
  EXPECT_TRUE(is_known_subcommand("send"));
  EXPECT_TRUE(is_known_subcommand("_echo-commune"));
  EXPECT_TRUE(is_known_subcommand("live"));
  EXPECT_FALSE(is_known_subcommand("deliver"));
  EXPECT_FALSE(is_known_subcommand("ask"));
  EXPECT_FALSE(is_known_subcommand("help"));
  EXPECT_FALSE(is_known_subcommand("Poll"));
}

// The plugin registers with the agent host exactly the hook commands that have an event, each
// once and at its own event; every one of them is a hook that never fails a session, and a plain
// command is not.
TEST(ParseCommandLine, ThePluginRegistersTheHookCommandsAtTheirEvents) {
  // Reads the hooks file from the plugin directory beside the built executable, so that file must
  // be in place there before the test runs. If it is not, the ASSERT below stops the test and
  // prints the path.
  auto file = test_support::sibling_executable("yav").parent_path() / "plugin" / "hooks" / "hooks.json";
  auto text = test_support::read_file(file);
  ASSERT_TRUE(text.has_value()) << file;
  // parse() throws on malformed JSON and at() on a missing member; GoogleTest reports such an
  // exception as a failure of this test.
  auto doc = nlohmann::json::parse(*text);
  // The quotes around the path are part of the registered command and so part of the prefix. Once
  // it is cut off, what remains must be the bare hook name; an argument behind the name would stay
  // in the text and fail the comparison below.
  const std::string prefix = "\"${CLAUDE_PLUGIN_ROOT}/yav\" ";
  std::vector<std::pair<std::string, std::string>> registered;
  // The file nests three levels: an event name, its entries, and the hooks of each entry. They are
  // flattened to (event, name) pairs, so how hooks are grouped into entries does not matter.
  for (const auto& [event, entries] : doc.at("hooks").items())
    for (const auto& entry : entries)
      for (const auto& hook : entry.at("hooks")) {
        std::string command = hook.at("command");
        ASSERT_TRUE(command.starts_with(prefix)) << command;
        registered.emplace_back(event, command.substr(prefix.size()));
      }
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& hook : cli::commands::hook_commands())
    if (!hook.event.empty()) listed.emplace_back(hook.event, hook.name);
  // The JSON object yields events in key order and the command list has its own order, so both are
  // sorted first. Sorting keeps duplicates, so a hook registered twice makes the lists differ in
  // length.
  std::ranges::sort(registered);
  std::ranges::sort(listed);
  EXPECT_EQ(registered, listed);
  // Two empty lists would compare equal and the loop below would then check nothing.
  ASSERT_FALSE(registered.empty());
  for (const auto& [event, name] : registered) {
    SCOPED_TRACE(name);
    // The variable may share its name with the namespace: a name in front of `::` is looked up
    // among namespaces and types, so `cli::` still means the namespace here and in the is_hook
    // call below.
    auto cli = cli::startup::parse_command_line(std::vector<std::string>{"yav", name});
    ASSERT_TRUE(cli.has_value() && cli->command);
    EXPECT_TRUE(cli::commands::is_hook(*cli->command));
  }
  // The opposite case: without it, an is_hook that answers true to everything would pass.
  auto send = cli::startup::parse_command_line(std::vector<std::string>{"yav", "send", "a", "b"});
  ASSERT_TRUE(send.has_value() && send->command);
  EXPECT_FALSE(cli::commands::is_hook(*send->command));
}

// The hooks are recognised by name alone, past the command tree, as the same commands the parser
// gives; anything more than the bare name goes through the parser.
TEST(ParseCommandLine, BareHookNamesSkipTheCommandTree) {
  const auto hooks = cli::commands::hook_commands();
  // With no hooks listed the loop would run zero times and the test would pass without testing
  // anything.
  ASSERT_FALSE(hooks.empty());
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook.name);
    const std::vector<std::string> line{"yav", std::string(hook.name)};
    auto cli = cli::startup::parse_command_line(line);
    ASSERT_TRUE(cli.has_value() && cli->command);
    // Both sides are optional commands. The ASSERT above has shown that the parser's side holds
    // one, so a nullopt from the shortcut counts as a mismatch and cannot pass as two empty
    // values.
    EXPECT_EQ(cli::startup::bare_hook_command(line), cli->command);
  }
  // Near misses of the shortcut: an option or a word after a hook name, no command, a command that
  // is no hook, and a hook name in the wrong case. For these nullopt means "not a bare hook", not
  // an error, and the full parse has to decide.
  for (const auto& line : std::vector<std::vector<std::string>>{
           {"yav", "hook-check", "--help"}, {"yav", "hook-check", "x"}, {"yav"}, {"yav", "send"}, {"yav", "Hook-check"}})
    EXPECT_EQ(cli::startup::bare_hook_command(line), std::nullopt);
}

}  // namespace
