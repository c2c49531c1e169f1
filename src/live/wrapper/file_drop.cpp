/*
 * Takes a drop file that Self announces and feeds its text to a session. handle_file_drop_arm
 * recognises the control message, checks its sender and path against what Self's id and project
 * directory lead to, and hands a Drop to the dispatcher; a message that fails a check is a Miss
 * and goes on as an ordinary one. process_file_drop works on such a Drop: it claims the file,
 * wraps the text in an envelope for its kind, runs the session and then settles the claim. That
 * order matters, because the claim is deleted or released according to the exit code.
 */
#include "live/wrapper/file_drop.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/git.hpp"
#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/commune.hpp"
#include "live/context.hpp"
#include "live/signoff.hpp"
#include "live/wrapper/control.hpp"
#include "platform/fs.hpp"
#include "yav/poll_support.hpp"

namespace live::wrapper::file_drop {

std::ostream& operator<<(std::ostream& out, FileDropOutcome outcome) {
  switch (outcome) {
    case FileDropOutcome::Miss: return out << "Miss";
    case FileDropOutcome::Continue: return out << "Continue";
    case FileDropOutcome::BreakLoop: return out << "BreakLoop";
  }
  return out;
}

std::optional<fs::path> recorded_cwd(std::string_view self_id) {
  // The id is checked before it is used to look up a record. A bad id, no record and a missing or
  // empty directory all give the same empty result.
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  auto info = common::types::read_info(self_id);
  if (!info || !info->cwd || info->cwd->empty()) return std::nullopt;
  return common::utf8::to_path(*info->cwd);
}

namespace {

std::string shown(const fs::path& p) { return common::utf8::from_path(p); }

// Both name one directory: by their canonical forms when both resolve, else by their text.
bool same_directory(const fs::path& a, const fs::path& b) {
  auto ca = platform::fs::canonical(a);
  auto cb = platform::fs::canonical(b);
  // One unresolved path is enough to fall back to text, for instance when a directory does not
  // exist. `/p/./.claude` and `/p/.claude` still match there, but a symbolic link is not followed.
  if (ca && cb) return *ca == *cb;
  return common::yavery::to_forward_slash(a.lexically_normal()) ==
         common::yavery::to_forward_slash(b.lexically_normal());
}

// Logs the reason and the length of the message, not its text.
FileDropOutcome fall_through(const Dispatcher& d, std::string_view why, std::size_t len) {
  if (d.log_line) d.log_line(fmt::format("[FILE-DROP] {} (body_len={}); falling through to MSG dispatch", why, len));
  return FileDropOutcome::Miss;
}

// The reason alone from the fold's refusal line.
std::string refusal_reason(const std::string& line) {
  // A line ending in " alone: locked" gives "locked"; a line without the marker comes back whole.
  constexpr std::string_view kMarker = " alone: ";
  auto at = line.find(kMarker);
  return at == std::string::npos ? line : line.substr(at + kMarker.size());
}

}  // namespace

FileDropOutcome handle_file_drop_arm(std::string_view output, std::string_view self_id,
                                     const std::optional<fs::path>& self_cwd, const Dispatcher& dispatcher) {
  if (!control::is_file_drop_event(output)) return FileDropOutcome::Miss;
  auto log = [&](const std::string& line) {
    if (dispatcher.log_line) dispatcher.log_line(line);
  };
  log("[FILE-DROP] received file_drop control message");
  auto parsed = control::parse_file_drop_event(output);
  if (!parsed) return fall_through(dispatcher, "payload parse failed", output.size());

  // Only Self announces its drops, and only its own file in its own project is ever read.
  auto from = yav::poll_support::parse_event_from_attr(output);
  // The id is checked here because it becomes part of the file name below: the id `ada` with the
  // kind `commune` expects `ada-commune.md` in the project's `.claude` directory.
  if (!common::id_validate::validate_id(self_id) || !from || *from != self_id)
    return fall_through(dispatcher, "not announced by Self", output.size());
  if (!self_cwd) return fall_through(dispatcher, "Self's perch records no project directory", output.size());
  const fs::path drop_dir = *self_cwd / ".claude";
  const fs::path expected = drop_dir / common::utf8::to_path(fmt::format("{}-{}.md", self_id, parsed->kind));
  const fs::path announced = common::utf8::to_path(parsed->path);
  // The file name must match exactly, while the directory may be spelled differently as long as it
  // is the same one.
  if (announced.filename() != expected.filename() || !same_directory(announced.parent_path(), drop_dir))
    return fall_through(dispatcher, "path is not Self's drop file", output.size());

  // The Drop carries the path built here, not the announced one, so the message's own path serves
  // for the comparison and the file opened later does not depend on its spelling.
  Drop drop{parsed->kind, expected};
  log(fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop.kind, shown(drop.path)));
  // Without a dispatcher the message still counts as handled, and the file is left alone.
  if (!dispatcher.dispatch_drop) return FileDropOutcome::Continue;
  return dispatcher.dispatch_drop(drop);
}

FileDropOutcome process_file_drop(const Drop& drop, std::string_view self_id, const DropSession& session,
                                  const std::function<void(std::string_view)>& log_line) {
  auto log = [&](const std::string& line) {
    if (log_line) log_line(line);
  };
  const std::string path = shown(drop.path);
  // Tested before anything is claimed, so a file of an unknown kind stays as it was.
  if (drop.kind != "commune" && drop.kind != "signoff") {
    log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", drop.kind, path));
    return FileDropOutcome::Continue;
  }
  const fs::path drop_dir = drop.path.parent_path();
  // A wrapper that died mid-run left its claim behind: its text is taken up again, not lost.
  live::context::recover_stale_claims(drop_dir, self_id);
  auto claimed = live::context::claim_drop_file(drop.path);
  // There are two levels to test: the outer one holds a refusal line, the inner one is empty when
  // no text was taken. An empty one brings no reason, so the file's presence supplies it: still
  // there means the text was not valid UTF-8, gone means not found.
  if (!claimed || !*claimed) {
    std::error_code ec;
    std::string err = !claimed ? refusal_reason(claimed.error())
                      : fs::exists(drop.path, ec) ? "not valid UTF-8"
                                                  : "not found";
    log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", drop.kind, path, err));
    return FileDropOutcome::Continue;
  }
  const live::context::ClaimedDrop& taken = **claimed;

  const std::string timestamp = common::time::format_timestamp();
  // The stamp is taken in the project directory: for `/p/.claude/ada-commune.md` that is `/p`.
  const common::git::Stamp stamp = common::git::stamp_in(drop_dir.parent_path());
  // The signoff branch leaves this at 0, so a signoff always takes the deleting path below. A
  // commune takes the session's exit code, or -1 when there is no session function, which keeps
  // its text.
  int exit_code = 0;
  if (drop.kind == "commune") {
    std::string envelope = live::commune::commune_envelope(timestamp, stamp, taken.text);
    exit_code = session.resume_with_exit ? session.resume_with_exit(envelope) : -1;
  } else {
    std::string envelope = live::signoff::compose_init_signoff_payload(timestamp, stamp, taken.text);
    if (session.final_session) session.final_session(envelope);
  }

  // The claimed file goes only after the session has returned, so a wrapper that dies during the
  // run leaves the text for recover_stale_claims to find.
  if (exit_code == 0) {
    std::error_code ec;
    fs::remove(taken.claimed, ec);
    if (ec)
      log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", drop.kind, path, ec.message()));
    else
      log(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", drop.kind, path));
  } else {
    // A non-zero exit gives the claim back, so the text is there for a later announcement.
    live::context::release_drop_file(taken);
    log(fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", drop.kind, path,
                    exit_code));
  }
  // The wrapper is in teardown after a signoff, whatever the final session did.
  return drop.kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace live::wrapper::file_drop
