/*
 * Drives the single line in flight through its phases. started() makes it Writing; out(),
 * not_out(), due(), parked(), ending() and stop() move it on, and apart from parked() they answer
 * with a Step that the caller carries out and reports to finished(). settle() clears the phase and
 * the line together, while keep() names the line without clearing it, for a line that the writer
 * still has.
 */
#include "yav/line_order.hpp"

#include <algorithm>
#include <utility>

#include "yav/monitor_line.hpp"

namespace yav::line_order {

Frame LineOrder::frame(Clock::time_point now, bool spool_moved) const {
  if (stopping_ || hold_ || pending() || rows_wait_ || spool_moved || now < next_start_) return Frame::Spool;
  return Frame::Print;
}

bool LineOrder::may_start(Clock::time_point now) const {
  return !stopping_ && !pending() && failed_.empty() && now >= next_start_;
}

Form LineOrder::form(std::string_view line) const {
  return monitor_ && !yav::monitor_line::fits(line) ? Form::Announced : Form::Whole;
}

void LineOrder::started(Clock::time_point now, Line line) {
  phase_ = Phase::Writing;
  line_ = line;
  since_ = now;
  if (monitor_) next_start_ = now + kMonitorGap;
}

// A line started at 10.0 s sets the next start to 12.0 s; if it gets out at 10.7 s, this moves the
// start to 12.7 s. The max keeps that time from going back.
void LineOrder::keep_gap(Clock::time_point out_at) {
  // The monitor sees a line when it gets out: a write that took a while moves the rest along.
  if (monitor_) next_start_ = std::max(next_start_, out_at + kMonitorGap);
}

Step LineOrder::settle(Do what) {
  Step step{what, line_};
  phase_ = Phase::Idle;
  line_ = {};
  return step;
}

Step LineOrder::out(Clock::time_point now) {
  switch (phase_) {
    case Phase::Writing: break;
    case Phase::Abandoned:
      keep_gap(now);
      return settle(Do::None);
    case Phase::Idle:
    case Phase::Held: return {};
  }
  keep_gap(now);
  if (hold_) return settle(Do::Keep);
  // An announcement only points at the hooks, which give the message anyway.
  if (line_.announced) return settle(Do::ToHooks);
  // A row 0 line has no claimed row to hold open, so it settles at once even under the monitor.
  if (!monitor_ || line_.row == 0) return settle(Do::Flag);
  phase_ = Phase::Held;
  since_ = now;
  return {};
}

Step LineOrder::not_out() {
  switch (phase_) {
    case Phase::Writing: return settle(Do::GiveBack);
    case Phase::Abandoned: return settle(Do::None);
    case Phase::Idle:
    case Phase::Held: return {};
  }
  return {};
}

Step LineOrder::due(Clock::time_point now) {
  switch (phase_) {
    case Phase::Held: return now - since_ >= kShownAfter ? settle(Do::Flag) : Step{};
    case Phase::Writing:
      if (monitor_) {
        // The hooks are not kept waiting behind a line that the host does not read.
        if (now - since_ < kStuckLine) return {};
        // Not Idle: pending() must stay true until out() or not_out() tells that the writer is
        // free.
        phase_ = Phase::Abandoned;
        return keep(Do::ToHooks);
      }
      // The phase stays Writing after a Park; the row that parked() sets is what keeps this from
      // asking again.
      return line_.row == 0 && now - since_ >= kLineGrace ? keep(Do::Park) : Step{};
    case Phase::Idle:
    case Phase::Abandoned: return {};
  }
  return {};
}

void LineOrder::parked(std::optional<std::int64_t> row) {
  if (phase_ != Phase::Writing) return;
  if (row) line_.row = *row;
  else phase_ = Phase::Abandoned;
}

void LineOrder::finished(const Step& step, bool done) {
  if (done || step.line.row == 0) return;
  if (step.what == Do::Flag || step.what == Do::ToHooks) failed_.push_back(step);
}

// Empties the list before the steps are tried, so finished() can add those that fail again.
std::vector<Step> LineOrder::retries() { return std::exchange(failed_, {}); }

std::optional<Clock::time_point> LineOrder::next_wake(bool spool_moved) const {
  switch (phase_) {
    case Phase::Held: return since_ + kShownAfter;
    case Phase::Writing:
      if (monitor_) return since_ + kStuckLine;
      if (line_.row == 0) return since_ + kLineGrace;
      return std::nullopt;
    case Phase::Abandoned: return std::nullopt;
    case Phase::Idle: break;
  }
  // With no line pending, a wake is only worth having for rows that a new line could show.
  if (stopping_ || !(rows_wait_ || spool_moved)) return std::nullopt;
  return next_start_;
}

Step LineOrder::ending() {
  switch (phase_) {
    case Phase::Held: return settle(Do::Flag);
    case Phase::Writing: return settle(Do::GiveBack);
    case Phase::Abandoned:
    case Phase::Idle: return settle(Do::None);
  }
  return {};
}

Step LineOrder::stop() {
  stopping_ = true;
  switch (phase_) {
    case Phase::Held: return settle(Do::ToHooks);
    case Phase::Writing: {
      // It may still get out: the writer holds it, so nothing else starts.
      phase_ = Phase::Abandoned;
      return keep(Do::GiveBack);
    }
    case Phase::Abandoned:
    case Phase::Idle: return {};
  }
  return {};
}

}  // namespace yav::line_order
