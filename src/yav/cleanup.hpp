#pragma once
// Taking perches out of service: the session cleanup, the soft stop of one perch, ending a perch's
// process and the coloured status line these steps report with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::cleanup {

// Icon and message of a perch cleaned by cleanup_session ("{}" is the perch id).
inline constexpr std::string_view kCleanedIcon = "\u2716";
inline constexpr std::string_view kCleanedMessage = "CLEANED:{} (session cleanup)";

// The session id to clean: `session_id`, else YAV_SESSION_ID (even empty), else a fresh id.
std::string settle_session_id(const std::optional<std::string>& session_id);

// The text a record of `session_id` contains, as every record writer writes it (compact JSON).
std::string session_marker(std::string_view session_id);

// Clears the session cache, then, for every perch whose info.json names the session (Psyche
// perches left alone), ends its recorded process with kill_pid and removes (Working, or no valid
// record) or soft-stops the perch, printing one status line each. Reports no failure.
void cleanup_session(const std::optional<std::string>& session_id);

// Deletes ready, poison, .idle-ready, .has-messages and every "*.msg" file of inbox/ in
// `perch_dir`; keeps everything else. `id` is not used. Ignores every failure.
void soft_stop_perch(const std::filesystem::path& perch_dir, std::string_view id);

// True when `pid`, as named by the file `record` (with its start where the record keeps one), is
// the living process recorded there (common::process::named_by_record) and its executable has
// this program's file name.
bool is_own_program(std::uint32_t pid, const std::filesystem::path& record,
                    std::optional<std::uint64_t> start = std::nullopt);

// True when `pid`, recorded in the perch record `record` (with its start where the record keeps
// one), is that perch's running poll: the perch's poll lock is held and is_own_program holds.
bool is_recorded_poll(std::uint32_t pid, const std::filesystem::path& record,
                      std::optional<std::uint64_t> start = std::nullopt);

// Ends `pid`, recorded in the perch record `record`, with exit code 1, but only when
// is_recorded_poll and its start can be read, and only the process that began then: a recorded
// pid may have been reused by an unrelated process. Never our own process. Reports nothing; true
// when it was ended.
bool kill_pid(std::uint32_t pid, const std::filesystem::path& record, std::optional<std::uint64_t> start = std::nullopt);

}  // namespace yav::cleanup
