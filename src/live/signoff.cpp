/*
 * Signs a live agent off: tells its Psyche, keeps the final message in a file when no wrapper is
 * running to take it, then ends the Self's recorded process and soft-stops its perch. run checks
 * the arguments, signoff_result does the work and returns an outcome, and run turns that into one
 * printed line. The Psyche is dealt with first, while the Self's perch is still untouched.
 */
#include "live/signoff.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/event_escape.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"

namespace live::signoff {

namespace fs = std::filesystem;

namespace {

constexpr char kBody[] = "Signoff initiated by Self";
constexpr char kFinalCommune[] = "<br><br>FINAL COMMUNE:<br>";
constexpr char kBadHasPsyche[] = "error: invalid HAS_PSYCHE '{}': use true or false";
constexpr char kDeprecated[] = "warning: `{}` is deprecated; use `yav live signoff`";

// The parameter is an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Adds `text` to the drop file, after what is already pending there; nullopt when it cannot.
std::optional<fs::path> keep_in_drop_file(std::string_view self_id, std::string_view text) {
  const fs::path path = signoff_drop_path(self_id);
  // A failure here is not examined: if the directory is missing, the write below fails and reports
  // it.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string content;
  // Pending text stays in front, parted from the new by a blank line: "a" followed by "b" gives
  // "a", an empty line, "b". A missing or empty file just receives the new text.
  if (auto pending = common::utf8::read_file(path); pending && !pending->empty()) {
    content = *pending;
    if (!content.ends_with('\n')) content += '\n';
    content += '\n';
  } else if (fs::exists(path, ec)) {
    // Unreadable or not UTF-8: replacing it would lose what it holds.
    if (!pending) return std::nullopt;
  }
  content += text;
  if (!common::atomic_file::write(path, content)) return std::nullopt;
  return path;
}

}  // namespace

// Without a final commune the body is the fixed sentence alone; with one, the marker and the text
// follow it inside the same element. Time and git stamp come from the caller.
std::string compose_init_signoff_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune) {
  std::string body = kBody;
  if (final_commune) body += fmt::format("{}{}", kFinalCommune, common::event_escape::line_breaks_to_br(*final_commune));
  return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\"{}>{}</EVENT>", timestamp,
                     common::git::event_attrs(stamp), body);
}

// The path is relative, so the file lands under the directory the command runs in.
fs::path signoff_drop_path(std::string_view self_id) {
  return fs::path(".claude") / common::utf8::to_path(fmt::format("{}-signoff.md", self_id));
}

SignoffOutcome signoff_result(std::string_view self_id, bool has_psyche, const std::optional<std::string>& message) {
  SignoffOutcome outcome;
  outcome.has_psyche = has_psyche;
  if (has_psyche) {
    const std::string psyche = common::id_validate::psyche_id(self_id);
    std::error_code ec;
    // The ready file is the sign that the Psyche can be reached. Without it nothing is delivered
    // and no commune is recorded, and `sent` stays false.
    if (fs::exists(common::yavery::ready_file(psyche), ec)) {
      const std::string timestamp = common::time::format_timestamp();
      const std::string envelope = compose_init_signoff_payload(timestamp, common::git::stamp(), message);
      common::delivery::deliver_body_anonymous(psyche, envelope);
      common::yavery::record_commune_now(self_id);
      outcome.sent = true;
    }
    // Without a running wrapper the envelope only waits in a spool (or goes nowhere): the final
    // commune is kept where the next download folds it into the context.
    if (message && !live::start::running_wrapper_pid(self_id)) {
      // This test is separate from the one for the ready file, so a message can be both sent and
      // kept: that happens when the ready file exists but no wrapper runs.
      outcome.drop_file = keep_in_drop_file(self_id, *message);
      // An empty drop_file alone could also mean that nothing had to be kept; this flag marks an
      // attempt that failed.
      outcome.drop_failed = !outcome.drop_file;
    }
  }
  const fs::path self_dir = common::yavery::perch_dir(self_id);
  const fs::path self_record = self_dir / common::yavery::kInfoFileName;
  // The process in the Self's record is ended before its perch is stopped. The current pid is
  // skipped, or the command would end itself before reporting. The recorded start goes along so
  // that the pid can be matched to the process that was registered.
  if (auto info = common::types::read_info_file(self_record))
    if (auto pid = info->pid.number(); pid && *pid != platform::process::current_pid())
      (void)yav::cleanup::kill_pid(*pid, self_record, info->pid_start);
  // Reached in every case: no record, no pid and a failed kill do not prevent the stop.
  yav::cleanup::soft_stop_perch(self_dir, self_id);
  return outcome;
}

// Three results: no text means true, a known word gives its value in any letter case ("Off" is
// false), and anything else, such as "maybe", gives nullopt. Callers must test for a value before
// reading the flag.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text) {
  if (!text) return true;
  const std::string word = lower(*text);
  for (const char* yes : {"true", "yes", "y", "on", "1"})
    if (word == yes) return true;
  for (const char* no : {"false", "no", "n", "off", "0"})
    if (word == no) return false;
  return std::nullopt;
}

// Both checks come before signoff_result, so a bad id or flag returns 1 with nothing sent, written
// or stopped. The id must be valid by then because perch and drop file paths are built from it.
int run(const std::string& id, const std::optional<std::string>& has_psyche, const std::optional<std::string>& message,
        std::optional<std::string_view> deprecated_name) {
  if (deprecated_name) common::diagnostics::err_line(fmt::format(kDeprecated, *deprecated_name));
  if (auto bad = invalid_id_message(id)) {
    common::diagnostics::err_line("error: " + *bad);
    return 1;
  }
  auto flag = parse_has_psyche(has_psyche);
  if (!flag) {
    // has_psyche holds a value here, since an absent one parses to true and does not reach this
    // branch.
    common::diagnostics::err_line(fmt::format(kBadHasPsyche, *has_psyche));
    return 1;
  }
  const SignoffOutcome outcome = signoff_result(id, *flag, message);
  // From here on the status is 0. An offline Psyche or a message that could not be kept shows only
  // in the text of this line.
  std::string line = fmt::format("signed off {}", id);
  if (outcome.sent) line += fmt::format("; init_signoff sent to {}", common::id_validate::psyche_id(id));
  else if (outcome.has_psyche) line += fmt::format("; {} is not online, nothing sent", common::id_validate::psyche_id(id));
  if (outcome.drop_file) line += fmt::format("; final commune kept in {}", common::yavery::to_forward_slash(*outcome.drop_file));
  else if (outcome.drop_failed) line += "; the final commune could not be kept in the drop file";
  (void)common::diagnostics::out_line(line);
  return 0;
}

}  // namespace live::signoff
