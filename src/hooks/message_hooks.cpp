#include "hooks/message_hooks.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/hook_input.hpp"
#include "common/hook_output.hpp"
#include "common/session_perch.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"

namespace hooks::message_hooks {

namespace {

namespace hook_output = common::hook_output;
namespace session_perch = common::session_perch;

namespace spool = common::spool;

// One block for the waiting rows of several perches, in arrival order across them. Each perch's
// rows are handed out inside its own spool's transaction, the next perch's taken inside it, so the
// block is printed while every spool that gave rows still holds them, and each commit flags only
// what the block showed of its own rows. A process dying between two commits repeats rows; it
// never loses one. With `named`, the session holds several perches, and each message names the
// one it came to.
class Handout {
 public:
  Handout(std::string_view event, std::string_view viewer, std::vector<std::string> perches, bool named)
      : event_(event),
        viewer_(viewer),
        perches_(std::move(perches)),
        named_(named),
        rows_(perches_.size()),
        held_(perches_.size()),
        handed_(perches_.size()) {}

  void run() { take(0); }
  // The first failure other than a busy spool: one line is all a hook may say.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void take(std::size_t level) {
    if (level == perches_.size()) {
      print();
      return;
    }
    bool entered = false;
    // The session waits for its hook: a spool that another process holds is given up on as a
    // hook's store gives up on it, its messages left waiting with their marker for the next hook.
    const int busy_ms = static_cast<int>(spool::kBriefWait.count());
    // What a session was shown of a long message is its own: another session that takes the perch
    // over is given the message from its first byte.
    auto taken = spool::hand_out_waiting(perches_[level], root_, viewer_, [&](const std::vector<spool::SpooledMessage>& rows) {
      entered = true;
      rows_[level] = &rows;
      take(level + 1);
      rows_[level] = nullptr;
      return std::move(handed_[level]);
    }, busy_ms, &held_[level]);
    // A busy spool is the normal case of a poll or a send at work: nothing to report.
    if (!taken && !common::sqlite::is_contention(taken.error()) && !error_) error_ = taken.error();
    // Nothing of this perch's (its marker was stale, or its spool busy): the others still go out.
    if (!entered) take(level + 1);
  }

  // The rows of every perch in one list: each perch's in its own order, the perches' merged by
  // when each row arrived (the perches' order breaking a tie). A row that a poll shows right now
  // holds back what arrived at or after it on the other perches, as its own spool holds back the
  // rows behind it: should the watch end before the line counts as shown, the hooks give that row
  // before any that came later.
  struct From {
    std::size_t level;
    std::size_t row;
  };
  std::vector<From> merged() const {
    // Per perch, the earliest arrival held on another one (its own spool gave only what precedes
    // its own held row).
    std::vector<std::optional<std::int64_t>> limit(rows_.size());
    for (std::size_t level = 0; level < rows_.size(); ++level)
      for (std::size_t other = 0; other < held_.size(); ++other)
        if (other != level && held_[other] && (!limit[level] || *held_[other] < *limit[level]))
          limit[level] = held_[other];
    std::vector<std::size_t> next(rows_.size(), 0);
    std::vector<From> order;
    for (;;) {
      std::optional<From> first;
      std::int64_t first_at = 0;
      for (std::size_t level = 0; level < rows_.size(); ++level) {
        if (!rows_[level] || next[level] >= rows_[level]->size()) continue;
        const std::int64_t at = spool::arrival_of((*rows_[level])[next[level]]);
        if (limit[level] && at >= *limit[level]) continue;
        if (!first || at < first_at) {
          first = From{level, next[level]};
          first_at = at;
        }
      }
      if (!first) return order;
      order.push_back(*first);
      ++next[first->level];
    }
  }

  void print() {
    const std::vector<From> order = merged();
    if (order.empty()) return;
    std::vector<hook_output::WaitingMessage> waiting;
    std::vector<std::string> to;
    waiting.reserve(order.size());
    for (const auto& from : order) {
      const auto& row = (*rows_[from.level])[from.row];
      waiting.push_back({row.id, row.from_id, row.body, row.shown > 0 ? static_cast<std::size_t>(row.shown) : 0});
      if (named_) to.push_back(perches_[from.level]);
    }
    auto block = hook_output::fit_yav_messages(waiting, to);
    // Valid text makes a reply line always; a stray byte must not hold the messages back.
    auto line = hook_output::output_line(event_, common::utf8::sanitize(block.text));
    if (!line || !common::diagnostics::out(*line)) return;
    // Only what was printed is handed on: the rest of a cut message waits for the next hook.
    for (std::size_t index : block.ended) handed_[order[index].level].ended.push_back(order[index].row);
    if (block.piece) {
      const From& from = order[block.piece->index];
      handed_[from.level].part = spool::HandedOut::Part{from.row, static_cast<std::int64_t>(block.piece->shown)};
    }
  }

  std::string_view event_;
  std::string_view viewer_;
  std::vector<std::string> perches_;
  bool named_;
  std::filesystem::path root_ = common::yavery::yavery_dir();
  std::vector<const std::vector<spool::SpooledMessage>*> rows_;
  // Per perch: when the row arrived that a poll shows right now, if one does.
  std::vector<std::optional<std::int64_t>> held_;
  std::vector<spool::HandedOut> handed_;
  std::optional<std::string> error_;
};

int deliver(std::string_view event) {
  std::string input = common::hook_input::read_stdin();
  auto keys = common::hook_input::read_text_keys(input, {"session_id", "agent_id"});
  if (!keys) return 0;
  // A subagent's tool call carries the main session's id and its own agent_id: the messages are
  // the main agent's, and wait for its next tool call or prompt.
  if ((*keys)[1]) return 0;
  std::optional<std::string_view> session;
  if ((*keys)[0]) session = *(*keys)[0];
  auto perches = session_perch::resolve_hook_perches(session);
  // Its messages say which perch each came to whenever it holds several, waiting or not.
  const bool named = perches.size() > 1;
  auto root = common::yavery::yavery_dir();
  // Nothing stored since the last delivery: no database is opened at all.
  std::erase_if(perches, [&](const std::string& perch) { return !spool::has_messages_marker(perch, root); });
  if (perches.empty()) return 0;
  Handout handout(event, session.value_or(std::string_view()), std::move(perches), named);
  handout.run();
  if (handout.error()) common::diagnostics::err_line("error: " + *handout.error());
  return 0;
}

}  // namespace

int run_hook_check() { return deliver("PreToolUse"); }

int run_hook_prompt() { return deliver("UserPromptSubmit"); }

int run_subagent_hook() {
  (void)common::hook_input::read_stdin();
  return 0;
}

int run_whoami() {
  auto perch = session_perch::resolve_session_perch(std::nullopt);
  if (!perch) {
    common::diagnostics::err_line(
        "error: no active perch belongs to this session; get one with `$YAV setup <id>`, or `$LIVE start <id>` for "
        "a live agent");
    return 1;
  }
  (void)common::diagnostics::out_line(*perch);
  return 0;
}

}  // namespace hooks::message_hooks
