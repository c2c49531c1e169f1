/*
 * Sets TZ, then asks the clock for the offset at two instants, since a fixed UTC-8 would pass the
 * winter check and fail the summer one. On failure TZ stays set until env restores it.
 */
#include "support/zone.hpp"

#include "platform/clock.hpp"

namespace test_support {

std::optional<std::string> switch_to_los_angeles(ScopedEnv& env) {
  env.set("TZ", "America/Los_Angeles");
  // 2026-01-15T12:00:00Z is winter time (UTC-8), 2026-07-01T12:00:00Z summer time (UTC-7).
  bool winter = platform::clock::to_local(1768478400).utc_offset_secs == -8 * 3600;
  bool summer = platform::clock::to_local(1782907200).utc_offset_secs == -7 * 3600;
  if (winter && summer) return std::nullopt;
  return "the zone cannot be changed inside this process (wine reads TZ only at start); the *_local_zone "
         "test entry runs these cases with TZ=America/Los_Angeles";
}

}  // namespace test_support
