// The context history: one git repository in the psyche directory, one commit per save or
// amendment and one tag per generation. Every failure is ignored: the saved file is what counts.
#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"

namespace live::context {

namespace {

// A hook run from inside another repository exports these; a save must never commit there.
const std::vector<std::string> kRepositoryVariables = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                                                       "GIT_CONFIG_PARAMETERS"};

struct Run {
  bool ok = false;
  std::string out;
};

// nullopt when git could not be started.
std::optional<Run> run(const GitCommand& git, const std::optional<fs::path>& dir, std::vector<std::string> args) {
  std::vector<std::string> full = git.args;
  full.insert(full.end(), args.begin(), args.end());
  platform::process::RunOptions options = git.options;
  options.cwd = dir;
  auto r = platform::process::run_captured(git.program, full, options);
  if (!r) return std::nullopt;
  return Run{r->exit_code == 0 && !r->timed_out, std::move(r->out)};
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ++n;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return n;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<GitCommand> git_command() {
  auto program = platform::process::find_executable("git");
  if (!program) return std::nullopt;
  GitCommand git;
  git.program = *program;
  git.args = {"-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false"};
  git.options.env_remove = kRepositoryVariables;
  git.options.time_limit = GIT_HISTORY_LIMIT;
  return git;
}

void git_commit_context(const fs::path& dir, std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return;
  const std::string id(self_id);
  std::uint32_t generation = 1;
  if (auto status = read_psyche_status(id)) generation = status->generation;

  auto git = git_command();
  std::optional<Run> probe;
  if (git) probe = run(*git, std::nullopt, {"--version"});
  if (!probe || !probe->ok) {
    std::error_code ec;
    if (fs::exists(common::yavery::ready_file(id), ec))
      common::delivery::deliver_body(id, id + "-psyche", GIT_MISSING_WARNING);
    return;
  }

  if (!present(dir / ".git")) (void)run(*git, dir, {"init"});
  (void)run(*git, dir, {"add", "--", id + ".md"});
  for (const char* suffix : {"-memformat.xml", ".log"}) {
    std::string name = id + suffix;
    if (present(dir / common::utf8::to_path(name))) (void)run(*git, dir, {"add", "--", name});
  }
  std::size_t n = 1;
  if (auto log = run(*git, dir, {"log", "--oneline", "--fixed-strings", fmt::format("--grep={} g{} #", id, generation)}))
    n += count_lines(common::utf8::sanitize(log->out));
  (void)run(*git, dir, {"commit", "--allow-empty-message", "-m", fmt::format("{} g{} #{}", id, generation, n)});
  std::string tag = fmt::format("{}-gen-{}", id, generation);
  auto listed = run(*git, dir, {"tag", "-l", "--", tag});
  if (!listed || common::utf8::trim(listed->out).empty()) (void)run(*git, dir, {"tag", "--", tag});
}

}  // namespace live::context
