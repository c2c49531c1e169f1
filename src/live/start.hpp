#pragma once
// Bringing live agents up and down: `live start`, `live revive` and `live stop`, the wrapper pid
// file that ties a Self id to its detached Psyche wrapper, and the wrapper's command line.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace live::start {

// Pulse period of a wrapper started without --period.
inline constexpr std::uint64_t kDefaultPeriodSecs = 1200;
// The refusal of --period 0.
inline constexpr char kPeriodZero[] = "error: --period must be at least 1 second";
// The hidden command that runs a Psyche wrapper.
inline constexpr char kWrapperCommand[] = "_psyche-wrapper";

// <home>/.psyche-wrapper-<self_id>.pid: the running wrapper's decimal pid, no line end.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);
// The pid the file names; nullopt when it is missing or not only decimal digits.
std::optional<std::uint32_t> read_wrapper_pid(std::string_view self_id);
// Replaces the pid file atomically. Error: the writer's message.
std::expected<void, std::string> write_wrapper_pid(std::string_view self_id, std::uint32_t pid);
// Removes the pid file, but only while it still names `pid` (a successor's file stays).
void remove_wrapper_pid_if(std::string_view self_id, std::uint32_t pid);
// The pid of the file when it names a living process of this program other than us.
std::optional<std::uint32_t> running_wrapper_pid(std::string_view self_id);

// <home>/.psyche-wrapper-<self_id>.lock: held by whoever starts or revives that agent's wrapper.
std::filesystem::path start_lock_file(std::string_view self_id);
// <home>/.psyche-wrapper-<self_id>.up: the decimal pid of the wrapper that has taken the Psyche
// perch and starts its inner polls. A start waits for it before it reports success.
std::filesystem::path came_up_file(std::string_view self_id);
// Replaces the came-up file atomically. Error: the writer's message.
std::expected<void, std::string> write_came_up(std::string_view self_id, std::uint32_t pid);
// The pid the came-up file names; nullopt when it is missing or not only decimal digits.
std::optional<std::uint32_t> read_came_up(std::string_view self_id);
// Removes the came-up file, but only while it names `pid`.
void remove_came_up_if(std::string_view self_id, std::uint32_t pid);
// Longest a start waits for its wrapper to come up: the wrapper primes its session first, and a
// priming run may take the host run limit.
inline constexpr std::chrono::minutes kComeUpLimit{17};

// The line a start or revive fails with when the host command line that every Psyche session
// runs in cannot be found, looked up as the wrapper looks it up; nullopt when it is there. The
// wrapper inherits the start's environment, so it would not find it either.
std::optional<std::string> missing_host_message();

// The Self ids of every live agent in the home, sorted: ids of wrapper pid files, Live perches
// and Psyche perches (<id>-psyche).
std::vector<std::string> live_agent_ids();

// The generation a new Psyche session of `self_id` gets: one past the status record's (which
// stays at the largest value), 1 while there is no valid record.
std::uint32_t next_generation(std::string_view self_id);
// "<self_id>-psyche-<gen>-<HH>-<MM>" with the local hour and minute.
std::string session_name(std::string_view self_id, std::uint32_t gen, const platform::clock::LocalTime& local);
// The wrapper's arguments after the executable: the hidden command, id, period, gen, name.
std::vector<std::string> wrapper_args(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                      std::string_view session_name);

// Copies a non-empty `source` to <dest_dir>/<name> (creating dest_dir) and then empties the
// source; a missing or empty source does nothing, a failed copy leaves the source as it was.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view name);

// `live start ID [--period P]`: refuses while a wrapper of ID runs, and without the host
// command line (missing_host_message: nothing is set up or started); sets up Self's perch (kept
// when it has a record) and the Psyche's, records Start in the project history, starts the
// wrapper detached, writes its pid file and waits until the wrapper has come up, then prints
// what Self does next. All of it holds the agent's start lock: a start or revive that finds it
// held waits, and ends 1 with the pid of the wrapper the other one started. 0, or 1 after one
// line on standard error (a wrapper that did not come up is ended).
int run_start(const std::string& id, std::optional<std::uint64_t> period);

// `live revive ID [--period P]`: as start, for an agent whose perch exists; a wrapper still
// running is ended first so that the Psyche restarts as well. Records Revive.
int run_revive(const std::string& id, std::optional<std::uint64_t> period);

// `live stop ID` or `live stop --all` (every agent with a wrapper pid file or a Live or Psyche
// perch): ends the wrapper with its children, removes the pid file and soft-stops both perches.
int run_stop(const std::optional<std::string>& id, bool all);

}  // namespace live::start
