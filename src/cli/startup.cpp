#include "cli/startup.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/dispatch.hpp"
#include "common/diagnostics.hpp"
#include "platform/console.hpp"

namespace cli::startup {

namespace {

int finish(const parser::Exit& exit) {
  if (!exit.out.empty()) (void)common::diagnostics::out(exit.out);
  if (!exit.err.empty()) common::diagnostics::err(exit.err);
  return exit.status;
}

}  // namespace

std::expected<commands::Cli, parser::Exit> parse_command_line(std::span<const std::string> args) {
  const parser::Command& root = commands::build_cli_command();
  auto words = args.empty() ? args : args.subspan(1);
  auto matches = parser::parse(root, words);
  if (!matches) return std::unexpected(matches.error());
  commands::Cli cli = commands::cli_from_matches(*matches);
  if (!cli.command) return std::unexpected(parser::Exit{parser::kUsageStatus, "", parser::help_page(root)});
  return cli;
}

std::optional<commands::Commands> bare_hook_command(std::span<const std::string> args) {
  if (args.size() != 2) return std::nullopt;
  const std::string_view name = args[1];
  std::optional<commands::Commands> found;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(... || [&] {
      using Command = std::variant_alternative_t<I, commands::Commands>;
      if constexpr (commands::kIsHook<Command>) {
        if (commands::hook_name<Command>() != name) return false;
        found.emplace(std::in_place_index<I>);
        return true;
      }
      return false;
    }());
  }(std::make_index_sequence<std::variant_size_v<commands::Commands>>{});
  return found;
}

int run(std::span<const std::string> args) {
  // A hook runs before every tool call: building the whole command tree would be most of its start.
  if (auto hook = bare_hook_command(args)) return dispatch::run(*hook);
  // So is the rest of the tree for a send: the command named is parsed alone where it parses.
  if (!args.empty())
    if (auto named = commands::cli_of_named_command(args.subspan(1)); named && named->command)
      return dispatch::run(*named->command);
  auto cli = parse_command_line(args);
  if (!cli) return finish(cli.error());
  return dispatch::run(*cli->command);
}

int main_entry(int argc, char** argv) {
  // Before anything is opened: a file of ours must never become a closed standard stream.
  (void)platform::console::open_missing_standard_streams();
  platform::console::init_stdio();
  auto args = platform::console::utf8_args(argc, argv);
  if (!args)
    return finish(parser::root_usage_error(commands::build_cli_command(),
                                           "invalid UTF-8 was detected in one or more arguments"));
  return run(*args);
}

}  // namespace cli::startup
