#pragma once
// A wrapper's life around its loop: handing the Psyche over to a wrapper of a newer executable
// without losing the host session, discarding signoffs of earlier generations at start, and
// carrying the last fresh launch across the hand-off as Unix seconds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"
#include "platform/file_lock.hpp"

namespace live::wrapper::lifecycle {

// Least pause after a hand-off whose successor did not start, before the next attempt.
inline constexpr std::chrono::seconds HANDOFF_RETRY_BACKOFF{30};

// Longest a starting wrapper waits for the perch: for a predecessor that hands over to leave,
// and for a stale inner poll it ended to go.
inline constexpr std::chrono::seconds TAKE_PERCH_WAIT{30};
// The lock file in the Psyche's perch directory that its wrapper holds for its whole life.
inline constexpr char WRAPPER_LOCK_NAME[] = ".wrapper-lock";

// Takes the Psyche perch `psyche_id` for this wrapper: its wrapper lock (waiting up to `wait`
// for another holder to leave), then the perch free of polls. An inner poll still holding the
// perch has lost its wrapper (the lock says so), so a poll of this program named by the perch
// record is ended. nullopt (logged) when the perch cannot be had; the caller then leaves without
// touching the perch, its pid file or its spool.
std::optional<platform::file_lock::Lock> take_perch(std::string_view psyche_id,
                                                    const std::function<void(std::string_view)>& log,
                                                    std::chrono::milliseconds wait = TAKE_PERCH_WAIT);

// The successor's arguments: the hidden command, self id, period, gen, session name.
std::vector<std::string> successor_args(const state::WrapperState& s);

// Starts a wrapper detached; the child's id or why it did not start.
using DetachedStart = std::function<std::expected<std::uint32_t, std::string>(
    const std::filesystem::path& exe, const std::vector<std::string>& args)>;
// The real start: a new session with null streams and KDT_WRAPPER_HANDOFF "1" on top of our
// environment (out of our job and with no handle inherited on Windows).
std::expected<std::uint32_t, std::string> start_successor(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& args);

// Saves the record, starts `target` as the successor and, once it runs, points the pid file at it
// and ends this process with status 0 (no cleanup: the perch stays up for the successor).
// Returns only when the successor did not start (logged).
void perform_wrapper_handoff(state::WrapperState& s, const std::filesystem::path& target,
                             const DetachedStart& start = start_successor);

// Flags every undelivered init_signoff envelope of the Psyche's spool delivered (logging how many);
// other rows keep their place. A spool that cannot be read is left alone, silently.
void drain_stale_init_signoffs(const state::WrapperState& s);

}  // namespace live::wrapper::lifecycle
