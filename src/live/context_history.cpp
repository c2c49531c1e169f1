// The context history: one git repository in the psyche directory, one commit per save or
// amendment and one tag per generation. Every change to it is made under one lock, so saves of
// many agents at once neither trip over git's index lock nor lose their commits; a step that
// fails is given back as one line, never silently.
#include <charconv>
#include <functional>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/atomic_file.hpp"
#include "common/delivery.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "platform/fs.hpp"

namespace live::context {

namespace {

// A hook run from inside another repository exports the first four; a save must never commit
// there. The identity ones would put another author on the system's commits.
// A constant table, not a vector: nothing is built when the program starts.
constexpr std::string_view kRemovedVariables[] = {
    "GIT_DIR",          "GIT_WORK_TREE",       "GIT_INDEX_FILE",      "GIT_CONFIG_PARAMETERS",
    "GIT_AUTHOR_NAME",  "GIT_AUTHOR_EMAIL",    "GIT_COMMITTER_NAME",  "GIT_COMMITTER_EMAIL"};

// Both beside the repository, not in it: the lock must exist before `git init` has run.
constexpr char kHistoryLock[] = ".history-lock";
// The id of the history git run that may be changing the index right now.
constexpr char kRunRecord[] = ".history-run";

struct Run {
  bool started = false;
  bool ok = false;
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

fs::path index_lock(const fs::path& dir) { return dir / ".git" / "index.lock"; }

Run run(const GitCommand& git, const std::optional<fs::path>& dir, std::vector<std::string> args,
        std::function<void(std::uint32_t)> on_start = {}) {
  std::vector<std::string> full = git.args;
  full.insert(full.end(), args.begin(), args.end());
  platform::process::RunOptions options = git.options;
  options.cwd = dir;
  options.on_start = std::move(on_start);
  auto r = platform::process::run_captured(git.program, full, options);
  if (!r) return Run{};
  return Run{true, r->exit_code == 0 && !r->timed_out, r->exit_code, r->timed_out, std::move(r->out),
             std::move(r->err)};
}

// Whether the history git run in the record has ended; nullopt when there is no record. The
// record is written once the run has started, so a process that took its id since is not it.
std::optional<bool> recorded_run_ended(const fs::path& dir) {
  const fs::path record = dir / kRunRecord;
  auto text = platform::fs::read_file(record);
  if (!text) return std::nullopt;
  std::string_view digits = common::utf8::trim(*text);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return !(ec == std::errc() && end == digits.data() + digits.size() && common::process::named_by_record(pid, record));
}

// A history git run ended from outside (our bound, or a kill of its caller) leaves git's index
// lock behind, and every later commit fails on it. The record names the run, so its lock is
// removed only once that process is gone; a lock without a record is some other git's.
void clear_stale_index_lock(const fs::path& dir) {
  if (recorded_run_ended(dir) != true) return;
  std::error_code ec;
  fs::remove(index_lock(dir), ec);
  if (!ec) fs::remove(dir / kRunRecord, ec);
}

// A run that takes git's index lock: a lock left by an ended run is cleared first, and the run
// is recorded while it may hold the lock.
Run run_on_index(const GitCommand& git, const fs::path& dir, std::vector<std::string> args) {
  clear_stale_index_lock(dir);
  const fs::path record = dir / kRunRecord;
  Run r = run(git, dir, std::move(args), [&record](std::uint32_t pid) {
    (void)common::atomic_file::write(record, fmt::format("{}\n", pid));
  });
  // git removes its lock whenever it ends by itself; only a killed run keeps its record.
  if (!r.timed_out && r.exit_code != -1) {
    std::error_code ec;
    fs::remove(record, ec);
  }
  return r;
}

std::string first_line(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    std::string_view line = common::utf8::trim(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!line.empty()) return common::utf8::sanitize(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string failure(std::string_view step, const Run& r) {
  if (!r.started) return fmt::format("git {} could not be started", step);
  if (r.timed_out)
    return fmt::format("git {} did not end within {} s", step,
                       std::chrono::duration_cast<std::chrono::seconds>(GIT_HISTORY_LIMIT).count());
  if (r.exit_code == -1) return fmt::format("git {} was ended from outside", step);
  std::string why = first_line(r.err);
  if (why.empty()) why = first_line(r.out);
  if (why.empty()) why = fmt::format("status {}", r.exit_code);
  return fmt::format("git {} failed: {}", step, why);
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

}  // namespace

std::optional<GitCommand> git_command() {
  auto program = platform::process::find_executable("git");
  if (!program) return std::nullopt;
  GitCommand git;
  git.program = *program;
  git.args = {"-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false"};
  // author.* and committer.* win over user.* in git's own configuration, so all are given.
  for (const char* who : {"user", "author", "committer"}) {
    git.args.insert(git.args.end(), {"-c", fmt::format("{}.name={}", who, HISTORY_AUTHOR_NAME)});
    git.args.insert(git.args.end(), {"-c", fmt::format("{}.email={}", who, HISTORY_AUTHOR_EMAIL)});
  }
  git.options.env_remove.assign(std::begin(kRemovedVariables), std::end(kRemovedVariables));
  // Reading runs (log, status) must not take the index lock on the way.
  git.options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  git.options.time_limit = GIT_HISTORY_LIMIT;
  return git;
}

std::expected<platform::file_lock::Lock, std::string> lock_history(const fs::path& dir) {
  return platform::file_lock::acquire_exclusive(dir / kHistoryLock);
}

std::expected<void, std::string> git_commit_context(const fs::path& dir, std::string_view self_id,
                                                    const std::vector<std::string>& removed) {
  if (!common::id_validate::validate_id(self_id)) return {};
  const std::string id(self_id);
  std::uint32_t generation = 1;
  if (auto status = read_psyche_status(id)) generation = status->generation;

  auto git = git_command();
  Run probe;
  if (git) probe = run(*git, std::nullopt, {"--version"});
  if (!probe.ok) {
    std::error_code ec;
    if (fs::exists(common::yavery::ready_file(id), ec))
      common::delivery::deliver_body(id, common::id_validate::psyche_id(id), GIT_MISSING_WARNING);
    return {};
  }

  auto lock = lock_history(dir);
  if (!lock) return std::unexpected(fmt::format("cannot lock the history: {}", lock.error()));
  if (!platform::fs::entry_present(dir / ".git")) {
    if (Run r = run(*git, dir, {"init"}); !r.ok) return std::unexpected(failure("init", r));
  }
  if (!removed.empty()) {
    std::vector<std::string> args = {"rm", "--cached", "--quiet", "--ignore-unmatch", "--"};
    args.insert(args.end(), removed.begin(), removed.end());
    if (Run r = run_on_index(*git, dir, std::move(args)); !r.ok) return std::unexpected(failure("rm", r));
  }
  for (const char* suffix : {".md", "-memformat.xml", ".log"}) {
    std::string name = id + suffix;
    if (!platform::fs::entry_present(dir / common::utf8::to_path(name))) continue;
    if (Run r = run_on_index(*git, dir, {"add", "--", name}); !r.ok) return std::unexpected(failure("add", r));
  }
  // Status 1: something is staged. 0: nothing changed, and no number is used up.
  Run staged = run(*git, dir, {"diff", "--cached", "--quiet"});
  if (!staged.started || staged.timed_out || (staged.exit_code != 0 && staged.exit_code != 1))
    return std::unexpected(failure("diff", staged));
  if (staged.exit_code == 1) {
    std::size_t n = 1;
    // Fails before the first commit: then this is #1.
    if (Run log = run(*git, dir, {"log", "--oneline", "--fixed-strings", fmt::format("--grep={} g{} #", id, generation)});
        log.ok)
      n += count_lines(common::utf8::sanitize(log.out));
    Run commit = run_on_index(*git, dir, {"commit", "--allow-empty-message", "-m", fmt::format("{} g{} #{}", id, generation, n)});
    if (!commit.ok) return std::unexpected(failure("commit", commit));
  }
  std::string tag = fmt::format("{}-gen-{}", id, generation);
  Run listed = run(*git, dir, {"tag", "-l", "--", tag});
  // Without a commit yet there is nothing to tag; the next save that commits tags it.
  if (!listed.ok || common::utf8::trim(listed.out).empty()) (void)run(*git, dir, {"tag", "--", tag});
  return {};
}

std::expected<std::vector<HistoryFault>, std::string> history_faults(const fs::path& dir, bool fix) {
  auto git = git_command();
  if (!git) return std::unexpected(std::string("git not found"));
  auto held = platform::file_lock::try_acquire_exclusive(dir / kHistoryLock);
  if (!held) return std::unexpected(fmt::format("cannot take the history lock: {}", held.error()));
  if (!*held) return std::unexpected(std::string("busy (a change is being recorded now)"));

  std::vector<HistoryFault> faults;
  const fs::path lock_file = index_lock(dir);
  if (platform::fs::entry_present(lock_file)) {
    // Nobody else of ours runs git here while we hold the history lock: a recorded run that has
    // ended left it, anything else is some other git's.
    const bool stale = recorded_run_ended(dir) == true;
    const std::string shown = common::utf8::from_path(lock_file);
    if (stale) {
      HistoryFault fault{fmt::format("psyche history: cannot commit: {} was left by a git run that has ended", shown),
                         true};
      if (fix) {
        clear_stale_index_lock(dir);
        fault.fixed = !platform::fs::entry_present(lock_file);
      }
      faults.push_back(fault);
    } else {
      faults.push_back({fmt::format("psyche history: cannot commit: {} is held by another git (remove it once no git "
                                    "runs in {})",
                                    shown, common::utf8::from_path(dir))});
    }
  }

  Run status = run(*git, dir,
                   {"status", "--porcelain", "--untracked-files=all", "--", "*.md", "*-memformat.xml", "*.log"});
  if (!status.ok) {
    faults.push_back({fmt::format("psyche history: unreadable: {}", failure("status", status))});
    return faults;
  }
  std::vector<std::string> missed;
  std::string_view rest = status.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() > 3) missed.push_back(common::utf8::sanitize(line.substr(3)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!missed.empty()) {
    std::string names;
    for (const auto& name : missed) names += (names.empty() ? "" : ", ") + name;
    faults.push_back({fmt::format("psyche history: {} file(s) not versioned: {}", missed.size(), names)});
  }
  return faults;
}

}  // namespace live::context
