#pragma once
// What a poll prints next, decided in one place: whether a frame that comes is printed at once or
// goes into the spool behind what waits there, when the next line may start, and in what form a
// message is shown. The poll carries these choices out; nothing here prints or touches a file.
//
// The rules: lines go out in arrival order, the spool's rows before any frame that comes after
// them; one line at a time; under the host's monitor at least kMonitorGap apart, each within its
// width; and once the poll is asked to end, nothing more is taken or printed.
#include <chrono>
#include <string_view>

namespace yav::line_order {

using Clock = std::chrono::steady_clock;

// The least time between two lines for the host's monitor: it joins lines that come within a few
// hundred milliseconds into one notification, cut as a whole, and drops notifications that come
// faster than about one in two seconds for long. What comes meanwhile waits in the spool, for the
// next line or the next hook.
inline constexpr std::chrono::seconds kMonitorGap{2};

enum class Frame {
  Print,  // its line now
  Spool,  // stored behind what waits, and acknowledged once stored; so is every frame taken
          // once the poll is asked to end
};

enum class Form {
  Whole,     // the message in its line
  Announced, // too long for the monitor: its line names it, the hooks give all of it
};

class LineOrder {
 public:
  // `monitor`: the host's monitor reads the lines. `hold`: every message goes through the spool
  // and stays undelivered there (a Psyche's inner poll).
  LineOrder(bool monitor, bool hold) : monitor_(monitor), hold_(hold) {}

  // What to do with a frame that comes at `now`. `spool_moved`: the spool's files changed since the
  // last look that found nothing to show, so rows may wait there that came before this frame.
  Frame frame(Clock::time_point now, bool spool_moved) const;
  // Whether a line (of a spooled row) may start at `now`.
  bool may_start(Clock::time_point now) const;
  // When the next line may start; a time in the past when it may now.
  Clock::time_point next_start() const { return next_start_; }
  // The form of a message whose whole line is `line`.
  Form form(std::string_view line) const;

  // A line was handed to the writer at `now`.
  void started(Clock::time_point now);
  // The pending line is out, or was given back to the spool.
  void settled() { pending_ = false; }
  bool pending() const { return pending_; }
  // Rows that this poll will show wait in the spool: it stored one, or a look found some.
  void rows_wait() { rows_wait_ = true; }
  // A look found nothing in the spool that this poll would show.
  void spool_empty() { rows_wait_ = false; }
  // Asked to end.
  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }
  bool monitor() const { return monitor_; }

 private:
  bool monitor_;
  bool hold_;
  bool pending_ = false;
  bool rows_wait_ = false;
  bool stopping_ = false;
  Clock::time_point next_start_{};
};

}  // namespace yav::line_order
