/*
 * Turns two flags into one mode and tests that mode; both tests hold for All alone.
 */
#include "common/list_filter.hpp"

namespace common::list_filter {

ListMode from_flags(bool all, bool offline) {
  if (offline) return ListMode::Offline;
  return all ? ListMode::All : ListMode::Online;
}

bool shows_online(ListMode mode) { return mode != ListMode::Offline; }
bool shows_offline(ListMode mode) { return mode != ListMode::Online; }

}  // namespace common::list_filter
