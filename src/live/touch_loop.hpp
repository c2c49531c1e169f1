#pragma once
// The Touch health check under a Spine: scans the Psyche wrappers of the live agents and tells
// the Spine about each dead one with the dead-Psyche line.
#include <chrono>
#include <string>
#include <vector>

namespace live::touch_loop {

// Time between two scans; any message to Touch's perch asks for a scan at once.
inline constexpr std::chrono::seconds kScanInterval{30};

// The Self ids whose wrapper is dead: a wrapper pid file names a pid that is no running process
// of this program while the Self perch is ready. A wrapper between two polls is alive; a hand-off
// rewrites the file before the old wrapper ends; a stopped or signed-off agent has no pid file
// or no ready Self perch, so none of these counts.
std::vector<std::string> dead_wrappers();

// `_touch-wrapper SPINE_ID TOUCH_ID`: scans at once and then every kScanInterval, sending
// "PSYCHE_DEAD: <id>-psyche" from TOUCH_ID to SPINE_ID for every dead wrapper. Ends (0) when its
// own perch or the Spine's is no longer ready.
int run(const std::string& spine_id, const std::string& touch_id);

}  // namespace live::touch_loop
