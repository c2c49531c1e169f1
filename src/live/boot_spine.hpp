#pragma once
// The dead-Psyche line that Touch sends the Spine: "PSYCHE_DEAD: <psyche perch id>".
#include <optional>
#include <string>
#include <string_view>

namespace live::boot_spine {

// "PSYCHE_DEAD: " followed by the Psyche perch id.
std::string psyche_dead_line(std::string_view psyche_id);

// The id after the first "PSYCHE_DEAD: " of `message`, up to the first '<' or line feed, trimmed;
// nullopt when there is none or it holds anything but [A-Za-z0-9_-]. A slice of `message`.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view message);

}  // namespace live::boot_spine
