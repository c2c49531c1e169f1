#pragma once
// The record a handing-over wrapper leaves for its successor: which session to keep using,
// the generation, and when the last fresh session started. Written once, read once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::wrapper_state {

// File name of the record in the Psyche's perch directory.
inline constexpr char WRAPPER_STATE_FILE[] = "wrapper-state.json";

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;
  bool operator==(const WrapperHandoffState&) const = default;
};

// The five-line pretty form, members in field order, no line end after the closing brace.
std::string serialize(const WrapperHandoffState& state);

// An object with the three members exactly once each, in any order, others ignored (gen within
// 0..4294967295, the epoch within signed 64 bits), or an array of the three in field order.
std::optional<WrapperHandoffState> parse(std::string_view text);

// Replaces `target` through a temporary sibling and a rename; nothing half-written is ever seen
// at `target`. Error: the failed step.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state);

// The record at `path`, deleting the file. An unreadable file (or none) gives nothing and stays;
// a malformed one gives nothing and is deleted. Never fails.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

}  // namespace common::wrapper_state
