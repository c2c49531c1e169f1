#pragma once
// What a poll prints next, and the life of each line, decided in one place: whether a frame that
// comes is printed at once or goes into the spool behind what waits there, when the next line may
// start, in what form a message is shown, and what becomes of a line's message once the line is
// out, stuck, or cut short by a request to end. The poll carries these choices out; nothing here
// prints or touches a file.
//
// The rules: lines go out in arrival order, the spool's rows before any frame that comes after
// them; one line at a time; under the host's monitor at least kMonitorGap apart, each within its
// width; and once the poll is asked to end, nothing more is taken or printed.
//
// A line's life: handed to the writer (Writing), then out. Off the monitor a line out is shown.
// The host's monitor stops passing lines on a moment before it signals the end of a watch, so
// there a line out is only held, its row claimed, until kShownAfter has passed with the poll still
// running; a request to end within that window gives the message to the hooks, which show it
// whole: at worst twice, never not at all.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/spool.hpp"

namespace yav::line_order {

using Clock = std::chrono::steady_clock;

// The least time between two lines for the host's monitor: it joins lines that come within a few
// hundred milliseconds into one notification, cut as a whole, and drops notifications that come
// faster than about one in two seconds for long. What comes meanwhile waits in the spool, for the
// next line or the next hook.
inline constexpr std::chrono::seconds kMonitorGap{2};
// How long a monitored line must have been out, with the poll running, before its message counts
// as shown. Lines written up to 168 ms before the host's signal were seen lost on a busy machine,
// and up to 454 ms on one saturated with CPU-bound loops; this doubles that. It also bounds how
// long the hooks wait behind a row that the poll holds.
inline constexpr std::chrono::milliseconds kShownAfter{1000};
// Off the monitor, a frame whose line is not out after this long waits on a reader that has
// stopped reading: it is stored as a row claimed by this poll and acknowledged (its sender waits
// 5 s), and the poll goes on storing what comes until the line is out.
inline constexpr std::chrono::milliseconds kLineGrace{500};
// Under the monitor, a line not out after this long waits on a reader that has stopped reading:
// its message goes to the hooks, which would otherwise give nothing after it. It is the claim's
// bound: by then the hooks no longer wait behind the row whatever the poll does.
inline constexpr std::chrono::seconds kStuckLine = common::spool::kClaimBound;
static_assert(kShownAfter < kMonitorGap, "one line at a time: a held line settles before the next may start");

enum class Frame {
  Print,  // its line now
  Spool,  // stored behind what waits, and acknowledged once stored; so is every frame taken
          // once the poll is asked to end
};

enum class Form {
  Whole,     // the message in its line
  Announced, // too long for the monitor: its line names it, the hooks give all of it
};

// The message a line shows: a spool row claimed by this poll, or (row 0) a frame stored nowhere,
// which the poll keeps until the line settles. Row 0 is the one record of the latter.
struct Line {
  std::int64_t row = 0;
  bool announced = false;
};

// What the poll is to do with the message of a line.
enum class Do {
  None,      // nothing now
  Flag,      // shown: its row flagged delivered, or its frame (never stored) acknowledged
  ToHooks,   // left to the hooks, which give it whole from its first byte
  GiveBack,  // not shown: its row waits again as it was, or its frame is stored
  Park,      // a frame whose line is stuck: stored as a row this poll claims, then acknowledged
  Keep,      // held for a wrapper: its row stays undelivered, and the wrapper is told which it is
};
struct Step {
  Do what = Do::None;
  Line line;
};

class LineOrder {
 public:
  // `monitor`: the host's monitor reads the lines. `hold`: every message goes through the spool
  // and stays undelivered there (a Psyche's inner poll): a line out is kept (Keep), not shown.
  LineOrder(bool monitor, bool hold) : monitor_(monitor), hold_(hold) {}

  // What to do with a frame that comes at `now`. `spool_moved`: the spool's files changed since the
  // last look that found nothing to show, so rows may wait there that came before this frame.
  Frame frame(Clock::time_point now, bool spool_moved) const;
  // Whether a line may start at `now`: under the monitor kMonitorGap after the last one started
  // and after it got out, however long its write took.
  bool may_start(Clock::time_point now) const;
  // The form of a message whose whole line is `line`.
  Form form(std::string_view line) const;
  // Under the monitor a frame's message is stored, claimed, before its line: the line may be lost
  // at a watch's end, and then the hooks must find it.
  bool store_before_line() const { return monitor_; }

  // `line` was handed to the writer at `now`.
  void started(Clock::time_point now, Line line);
  // The pending line is out at `now`.
  Step out(Clock::time_point now);
  // The pending line did not get out (the output failed, or the writer withheld it).
  Step not_out();
  // What the pending line needs at `now`: its window passed (Flag), a monitored line stuck for
  // kStuckLine, whose row goes to the hooks (ToHooks; the writer may still put it out), or a frame
  // stuck off the monitor (Park, then parked()).
  Step due(Clock::time_point now);
  // The frame of the pending line is now row `row`, claimed by this poll; nullopt when it could
  // not be stored, which leaves the message to its sender (should the line still get out, it is
  // shown twice rather than never).
  void parked(std::optional<std::int64_t> row);
  // What came of a step the poll carried out. A Flag or a ToHooks that could not be committed
  // (the spool held by another writer) is kept to be tried again: until it is done no line
  // starts, since the spool would offer its row again.
  void finished(const Step& step, bool done);
  // The steps that failed, handed out to be carried out again (each reported through finished()).
  std::vector<Step> retries();
  bool retrying() const { return !failed_.empty(); }
  // When due() next has something to do, or (with rows that wait: a store or a moved spool) when
  // the monitor's rest ends; nullopt when neither. Failed steps are tried again at each pass.
  std::optional<Clock::time_point> next_wake(bool spool_moved) const;
  // The poll ends without being asked to: a line out is shown, one never out is given back.
  Step ending();

  // Asked to end: from now on nothing is taken or printed. What becomes of the pending line.
  Step stop();
  bool stopping() const { return stopping_; }

  // A line handed to the writer has not settled yet (or the writer still holds one given up on).
  bool pending() const { return phase_ != Phase::Idle; }
  // How long the line has been out, while it is held for its window.
  std::optional<Clock::duration> held_for(Clock::time_point now) const {
    return phase_ == Phase::Held ? std::optional(now - since_) : std::nullopt;
  }
  // The message of the pending line.
  const Line& line() const { return line_; }
  // Rows that this poll will show wait in the spool: it stored one, or a look found some.
  void rows_wait() { rows_wait_ = true; }
  // A look found nothing in the spool that this poll would show.
  void spool_empty() { rows_wait_ = false; }
  bool monitor() const { return monitor_; }

 private:
  enum class Phase {
    Idle,
    Writing,    // with the writer
    Held,       // out under the monitor, shown once kShownAfter has passed
    Abandoned,  // with the writer still, its message already given up (to the hooks, back, or to its sender)
  };
  Step settle(Do what);
  void keep_gap(Clock::time_point out_at);
  Step keep(Do what) const { return {what, line_}; }

  bool monitor_;
  bool hold_;
  bool rows_wait_ = false;
  bool stopping_ = false;
  Phase phase_ = Phase::Idle;
  Line line_;
  Clock::time_point since_{};  // of the current phase
  Clock::time_point next_start_{};
  std::vector<Step> failed_;  // Flag and ToHooks steps to carry out again
};

}  // namespace yav::line_order
