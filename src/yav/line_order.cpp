#include "yav/line_order.hpp"

#include "yav/monitor_line.hpp"

namespace yav::line_order {

Frame LineOrder::frame(Clock::time_point now, bool spool_moved) const {
  if (stopping_ || hold_ || pending_ || rows_wait_ || spool_moved || now < next_start_) return Frame::Spool;
  return Frame::Print;
}

bool LineOrder::may_start(Clock::time_point now) const { return !stopping_ && !pending_ && now >= next_start_; }

Form LineOrder::form(std::string_view line) const {
  return monitor_ && !yav::monitor_line::fits(line) ? Form::Announced : Form::Whole;
}

void LineOrder::started(Clock::time_point now) {
  pending_ = true;
  if (monitor_) next_start_ = now + kMonitorGap;
}

}  // namespace yav::line_order
