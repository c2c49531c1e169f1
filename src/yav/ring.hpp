#pragma once
// `ring`: send a message and wait for the answer on the sender's own perch.
#include <optional>
#include <string>

namespace yav::ring {

inline constexpr char kNeedsFrom[] = "error: ring needs FROM, the perch on which the reply is awaited";

// Reads the body from standard input as send does, delivers it from `from` to `target`, then
// waits as `poll FROM --once` does (setting FROM's perch up, or back online, when needed) and
// prints what arrives. Returns the exit status; errors are one line on standard error.
int run(const std::string& target, const std::optional<std::string>& from);

}  // namespace yav::ring
