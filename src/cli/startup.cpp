#include "cli/startup.hpp"

#include <cstdio>
#include <string_view>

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

int run(std::span<const std::string> args) {
  auto cli = parse_command_line(args);
  if (!cli) return finish(cli.error());
  return dispatch::run(*cli->command);
}

int main_entry(int argc, char** argv) {
  platform::console::init_stdio();
  auto args = platform::console::utf8_args(argc, argv);
  if (!args)
    return finish(parser::root_usage_error(commands::build_cli_command(),
                                           "invalid UTF-8 was detected in one or more arguments"));
  return run(*args);
}

}  // namespace cli::startup
