#pragma once
// Finding the perch of the session a hook or a command runs in, and the session cache that
// remembers the answer. Nothing here prints.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"

namespace common::session_perch {

// --- the session's perch -------------------------------------------------------------------------

// An online perch of a session that works with the user (no Psyche, Spine or Touch).
struct SelfPerch {
  std::string id;  // the record's yav_id, which is also its directory's name
  types::InfoJson info;
};

// The self perches in the yavery directory, in listing order: directories with a `ready` marker
// and a readable record of the user's own whose yav_id is a valid id equal to the directory's name
// and whose state is not psyche, spine or touch. nullopt when the directory cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches();

// The first self perch whose recorded parent_pid is `host_pid`.
std::optional<std::string> find_perch_by_parent_pid(std::uint32_t host_pid);
// The same for the agent-host process we run under (common::process::get_parent_pid); nullopt
// when there are no self perches (no process table is taken then) or no such process.
std::optional<std::string> find_perch_by_parent_pid();

// The self perch of the agent-host session `session_id`: a session-cache hit that still holds
// (the perch is a self perch recording this session), else the first self perch recording it,
// else find_perch_by_parent_pid, whose perch then records the session from now on. Every hit is
// remembered in the session cache.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// Points every self perch of the agent-host process we run under (common::process::get_parent_pid)
// whose record names session `from` at session `to`: a clear or a compact gives the host's
// session a new id, and a session holding two perches keeps both. Failures leave records as they
// were, unreported.
void move_session_perches(std::string_view from, std::string_view to);

// Sets the session_id of the perch's record; any failure leaves the record as it was, unreported.
void patch_session_id(std::string_view perch, std::string_view session_id);

// True for a session id worth looking up: a valid id (the host's UUIDs are valid ids).
bool usable_session_id(std::string_view session_id);

// The perch of the calling session: find_perch_by_session with `hook_session_id` when it is
// usable, else with YAV_SESSION_ID when that is (a run nested in another session's shell inherits
// its variable, which must not speak over the input's own id); else find_perch_by_parent_pid.
std::optional<std::string> resolve_session_perch(std::optional<std::string_view> hook_session_id);

// The perches whose messages the hooks of agent-host session `hook_session_id` give: the chain of
// resolve_session_perch, taking every perch it finds: every self perch whose record names the
// session, in listing order; when none does, every self perch of the host process, each recording
// the session from now on. The answer found by the records, none included, is remembered in
// session_perches_path with the perch mark and the yavery directory's time, both read before the
// search; while the mark holds the same token and the directory keeps its time, a hook reads that
// file, the mark and the directory's time, and tests each remembered perch's `ready` marker,
// however many perch directories there are. A directory time too fresh to tell a change in the
// same tick of the file system's clock is not remembered, nor is an answer for a session that only
// YAV_SESSION_ID names. Only the host's hooks share this answer: they all run under the same host
// process. A remembered answer in a file of another user's is not read.
std::vector<std::string> resolve_hook_perches(std::optional<std::string_view> hook_session_id);

// --- the session cache ---------------------------------------------------------------------------

// <yavery>/.session-cache (the yavery directory is created when missing).
std::filesystem::path session_cache_path();

// <home>/.session-perches: the hooks' answers of resolve_hook_perches, each with what it depends
// on. Kept outside the yavery directory, whose time it must not change.
std::filesystem::path session_perches_path();

// Deletes the session cache and the hooks' answers; every failure, a missing file
// included, is ignored silently.
void clear_session_cache();

}  // namespace common::session_perch
