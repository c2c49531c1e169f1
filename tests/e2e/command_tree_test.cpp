// Every command of the tree, hidden ones included, reaches a real handler: run with --help and
// with a minimal valid argument set, none answers "not available yet".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "support/run_yav.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using cli::parser::Command;
using cli::parser::Kind;

// Words that keep a run short where the minimal set would wait (a stream poll runs until stopped).
std::vector<std::string> keep_short(const std::string& path) {
  if (path == "poll") return {"--pulse-interval", "0"};
  return {};
}

struct Leaf {
  std::vector<std::string> words;  // the command's path, e.g. {"live", "start"}
  const Command* command;
};

void collect(const Command& command, std::vector<std::string> path, std::vector<Leaf>& out) {
  for (const Command& sub : command.subcommands) {
    std::vector<std::string> words = path;
    words.push_back(sub.name);
    if (sub.subcommands.empty()) out.push_back({words, &sub});
    else collect(sub, words, out);
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The required arguments with values the parser accepts: ids for texts, 1 for numbers.
std::vector<std::string> minimal_args(const Command& command, const fs::path& scratch_file) {
  std::vector<std::string> args;
  for (const auto& arg : command.args) {
    if (!arg.required) continue;
    std::string value = arg.kind == Kind::U32 || arg.kind == Kind::U64 ? "1"
                        : arg.kind == Kind::Path                      ? scratch_file.string()
                                                                      : arg.id;
    if (!arg.positional()) args.push_back("--" + arg.long_name);
    if (arg.kind != Kind::Flag) args.push_back(value);
  }
  return args;
}

// Every leaf of the tree, walked once; the tree itself lives as long as the program.
const std::vector<Leaf>& all_leaves() {
  static const std::vector<Leaf> leaves = [] {
    std::vector<Leaf> out;
    collect(cli::commands::build_cli_command(), {}, out);
    return out;
  }();
  return leaves;
}

TEST(CommandTree, IsWalked) { EXPECT_GT(all_leaves().size(), 40u) << "the tree was not walked"; }

// One test per command, so that a slow machine (or wine) spreads the walk over the suite's jobs
// and a failure names its command.
class CommandLeaf : public ::testing::TestWithParam<Leaf> {};

TEST_P(CommandLeaf, NoCommandSaysNotAvailableYet) {
  const Leaf& leaf = GetParam();
  const std::string name = joined(leaf.words);
  // Each command in a home of its own, so none sees what another left.
  test_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path cwd = dir.path() / "project";
  fs::create_directories(home);
  fs::create_directories(cwd);
  const fs::path scratch = cwd / "input.txt";
  test_support::write_file(scratch, "input\n");
  test_support::YavRun how;
  how.home = home;
  how.cwd = cwd;
  // A hung command then fails by name instead of stalling the suite.
  how.time_limit = test_support::kHangBound;

  std::vector<std::string> help = leaf.words;
  help.push_back("--help");
  auto r = test_support::run_yav(help, how);
  EXPECT_FALSE(r.timed_out) << joined(help) << " did not end";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Usage: yav " + name), std::string::npos) << r.out;

  std::vector<std::string> args = leaf.words;
  for (auto& a : minimal_args(*leaf.command, scratch)) args.push_back(a);
  for (auto& a : keep_short(name)) args.push_back(a);
  r = test_support::run_yav(args, how);
  // A usage error would mean the handler was never reached.
  EXPECT_FALSE(r.timed_out) << joined(args) << " did not end";
  EXPECT_NE(r.status, cli::parser::kUsageStatus) << joined(args) << "\n" << r.err;
  EXPECT_EQ(r.err.find("not available yet"), std::string::npos) << joined(args) << "\n" << r.err;
  EXPECT_EQ(r.out.find("not available yet"), std::string::npos) << joined(args) << "\n" << r.out;
  // What a command started (a wrapper, a supervisor) goes with its home.
  test_support::run_yav({"stop", "--all"}, how);
  test_support::run_yav({"live", "stop", "--all"}, how);
}

// Test names from the command's words: "live pick-spec" is live_pick_spec.
std::string leaf_name(const ::testing::TestParamInfo<Leaf>& info) {
  std::string name;
  for (const auto& w : info.param.words) {
    if (!name.empty()) name += '_';
    for (char c : w) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandLeaf, ::testing::ValuesIn(all_leaves()), leaf_name);

}  // namespace
