#pragma once
// The wrapper's file-drop arm: Self's listener announces a drop file it wrote in its project's
// `.claude` directory, and the wrapper hands its content to the Psyche's session as a commune or
// as the final signoff, deleting the file only once that has been taken up.
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace live::wrapper::file_drop {

namespace fs = std::filesystem;

// What the loop does after the arm.
enum class FileDropOutcome {
  Miss,       // no (acceptable) file_drop line: handle the text as an ordinary message
  Continue,   // a drop was handled, or could not be read: next iteration, nothing fed to the session
  BreakLoop,  // a signoff drop ran the final session: end the loop
};
std::ostream& operator<<(std::ostream& out, FileDropOutcome outcome);

// An accepted announcement: the kind and the drop file the wrapper itself derived.
struct Drop {
  std::string kind;  // "commune" or "signoff"
  fs::path path;     // <Self's recorded cwd>/.claude/<self_id>-<kind>.md
  bool operator==(const Drop&) const = default;
};

// What the arm needs of the wrapper.
struct Dispatcher {
  std::function<FileDropOutcome(const Drop&)> dispatch_drop;
  std::function<void(std::string_view)> log_line;
};

// The `cwd` of Self's perch record; nullopt when the record or the member is missing.
std::optional<fs::path> recorded_cwd(std::string_view self_id);

// The arm: a file_drop line that parses, names `self_id` as its sender, and names Self's own drop
// file of its kind in `self_cwd`/.claude is dispatched; whatever that gives is returned. Anything
// else is a Miss (logged by length when it looked like a file_drop line), so another perch can
// never make the wrapper read a path of its choosing.
FileDropOutcome handle_file_drop_arm(std::string_view output, std::string_view self_id,
                                     const std::optional<fs::path>& self_cwd, const Dispatcher& dispatcher);

// How a drop reaches the Psyche's session.
struct DropSession {
  // One resume run with the commune envelope; the child's exit code (non-zero or -1 when it could
  // not run).
  std::function<int(const std::string& envelope)> resume_with_exit;
  // The final session with the signoff envelope.
  std::function<void(const std::string& envelope)> final_session;
};

// Consumes an accepted drop: claims the file (a regular file of at most 1 MiB, never a link, taken
// by a rename no other consumer can win), composes the commune or init_signoff envelope with one
// timestamp and the stamp of the project, and runs it through `session`. A commune is deleted
// after exit code 0 and put back otherwise (BreakLoop never); a signoff is always deleted and
// gives BreakLoop. A drop that cannot be claimed stays untouched and gives Continue.
FileDropOutcome process_file_drop(const Drop& drop, std::string_view self_id, const DropSession& session,
                                  const std::function<void(std::string_view)>& log_line);

}  // namespace live::wrapper::file_drop
