#pragma once
// `live pulse-wait SECONDS`: waits on the calling session's perch for one message or alarm, at
// most SECONDS, and prints it as `poll --once` does (a PULSE_TRIGGER line when nothing came).
#include <cstdint>
#include <string>

namespace live::pulse_wait {

// "{}" the perch, "{}" the pid of the poll that already listens on it.
inline constexpr char kAlreadyPolled[] =
    "error: perch {} already has a running poll (pid {}); what arrives is printed there";

// Exit status of the poll, or 1 after one line when there is no perch or it is polled already.
int run(std::uint64_t seconds);

// The same for the perch `id` (valid).
int run_for(const std::string& id, std::uint64_t seconds);

}  // namespace live::pulse_wait
