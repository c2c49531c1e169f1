#pragma once
// The top-level command tree of yav and the parsed command line `Cli`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/live.hpp"

#include "cli/parser.hpp"

namespace cli::commands {

inline constexpr std::string_view kVersion = YAV_VERSION;  // the project version in CMakeLists.txt

struct Setup {
  std::string id;
  std::string mode;
  bool operator==(const Setup&) const = default;
};
struct Poll {
  std::string id;
  std::string mode;
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 0;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_interval;
  bool once = false;
  bool operator==(const Poll&) const = default;
};
struct Send {
  std::string target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
  bool operator==(const Send&) const = default;
};
struct Ring {
  std::string target;
  std::optional<std::string> from;
  bool operator==(const Ring&) const = default;
};
struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool operator==(const List&) const = default;
};
struct Whoami {
  bool operator==(const Whoami&) const = default;
};
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const Stop&) const = default;
};
struct CleanupSession {
  std::optional<std::string> session_id;
  bool operator==(const CleanupSession&) const = default;
};
struct GsdSetup {
  bool operator==(const GsdSetup&) const = default;
};
struct Reboot {
  std::optional<std::string> id;
  bool operator==(const Reboot&) const = default;
};
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  bool operator==(const Signoff&) const = default;
};
struct Stash {
  std::string id;
  std::optional<std::string> has_psyche;
  bool operator==(const Stash&) const = default;
};
struct Reply {
  std::string sender;
  std::optional<std::string> my_id;
  bool operator==(const Reply&) const = default;
};
struct SessionResume {
  bool operator==(const SessionResume&) const = default;
};
struct PluginSessionStart {
  bool operator==(const PluginSessionStart&) const = default;
};
struct Live {
  live::LiveCommands command;
  bool operator==(const Live&) const = default;
};
struct NewAlarm {
  std::string self_id;
  std::string time_spec;
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
  bool operator==(const NewAlarm&) const = default;
};
struct VersionRemind {
  std::string old;
  bool operator==(const VersionRemind&) const = default;
};
struct HookSubagentStart {
  bool operator==(const HookSubagentStart&) const = default;
};
struct HookSubagentStop {
  bool operator==(const HookSubagentStop&) const = default;
};
struct ListWorking {
  std::optional<std::string> self_id;
  bool operator==(const ListWorking&) const = default;
};
struct PsycheWrapper {
  std::string self_id;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  bool operator==(const PsycheWrapper&) const = default;
};
struct SpineWrapper {
  std::string spine_id;
  std::string touch_id;
  bool operator==(const SpineWrapper&) const = default;
};
struct TouchWrapper {
  std::string spine_id;
  std::string touch_id;
  bool operator==(const TouchWrapper&) const = default;
};
struct HookCheck {
  bool operator==(const HookCheck&) const = default;
};
struct HookIdle {
  bool operator==(const HookIdle&) const = default;
};
struct HookPrompt {
  bool operator==(const HookPrompt&) const = default;
};
struct Doctor {
  bool fix = false;
  bool operator==(const Doctor&) const = default;
};
struct EchoCommune {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
  bool operator==(const EchoCommune&) const = default;
};

// One alternative per top-level command, in declared (and help) order.
using Commands =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, GsdSetup, Reboot, Signoff, Stash,
                 Reply, SessionResume, PluginSessionStart, Live, NewAlarm, VersionRemind, HookSubagentStart,
                 HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck, HookIdle,
                 HookPrompt, Doctor, EchoCommune>;

// A command the agent host runs as a hook: its name, and the host's hook event at which the
// plugin's hooks/hooks.json registers it (empty for a hook the plugin registers at no event).
struct HookCommand {
  std::string_view name;
  std::string_view event;
};

// The one list of hook commands: start-up knows them by name before the command tree is built,
// the command table names them so, and hooks.json registers each one that has an event.
template <class Command>
inline constexpr std::optional<HookCommand> kHook = std::nullopt;
template <>
inline constexpr std::optional<HookCommand> kHook<CleanupSession> = HookCommand{"cleanup-session", ""};
template <>
inline constexpr std::optional<HookCommand> kHook<SessionResume> = HookCommand{"session-resume", ""};
template <>
inline constexpr std::optional<HookCommand> kHook<PluginSessionStart> =
    HookCommand{"plugin-session-start", "SessionStart"};
template <>
inline constexpr std::optional<HookCommand> kHook<HookSubagentStart> =
    HookCommand{"hook-subagent-start", "SubagentStart"};
template <>
inline constexpr std::optional<HookCommand> kHook<HookSubagentStop> = HookCommand{"hook-subagent-stop", "SubagentStop"};
template <>
inline constexpr std::optional<HookCommand> kHook<HookCheck> = HookCommand{"hook-check", "PreToolUse"};
template <>
inline constexpr std::optional<HookCommand> kHook<HookIdle> = HookCommand{"hook-idle", "Notification"};
template <>
inline constexpr std::optional<HookCommand> kHook<HookPrompt> = HookCommand{"hook-prompt", "UserPromptSubmit"};

// The name of the hook command `Command`.
template <class Command>
constexpr std::string_view hook_name() {
  static_assert(kHook<Command>.has_value(), "not a hook command");
  return kHook<Command>->name;
}

// The commands an agent host runs as hooks: whatever goes wrong inside, the session goes on, so
// they end with 0.
template <class Command>
inline constexpr bool kIsHook = kHook<Command>.has_value();

// Every hook command, in the order of Commands.
std::vector<HookCommand> hook_commands();

// kIsHook of the command `command` holds.
bool is_hook(const Commands& command);

// The parsed command line; `command` is empty only when no command was named.
struct Cli {
  std::optional<Commands> command;
  bool operator==(const Cli&) const = default;
};

// The whole command description: the root, its 29 commands in order, and the live group.
const parser::Command& build_cli_command();

// The command line (without the program's name) parsed against the top-level command its first
// word names, without building the rest of the tree; nullopt when the first word names none, or
// when that parse ends in anything but a command (help, an error), which the whole tree then gives.
std::optional<Cli> cli_of_named_command(std::span<const std::string> words);

// The Cli of the parser's result for the whole command line; always converts what it accepted.
Cli cli_from_matches(const parser::Matches& matches);

// True when `name` is exactly one of the 29 canonical command names (aliases are not).
bool is_known_subcommand(std::string_view name);

// The command's canonical name ("send" also for `deliver`).
std::string_view command_name(const Commands& command);

}  // namespace cli::commands
