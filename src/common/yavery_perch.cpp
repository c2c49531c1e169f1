// Perch discovery, liveness and project history, read from the perch directories alone.
#include <set>

#include "common/git.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"

namespace common::yavery {

namespace {

// The final component of `p` as text; nullopt when there is none or it is not valid Unicode.
std::optional<std::string> component_text(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty()) return std::nullopt;
  std::string text = utf8::from_path(name);
  // A name that does not survive the round trip held something that is not Unicode.
  if (utf8::to_path(text) != name) return std::nullopt;
  return text;
}

// The record as a generic JSON object, so members the record type does not know survive.
std::optional<nlohmann::ordered_json> read_record_object(std::string_view id) {
  auto text = utf8::read_file(info_file(id));
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  return std::move(doc->value);
}

}  // namespace

// nullopt means the directory could not be opened at all, while an empty list means it was read
// and held no perch. An error partway through ends the walk and keeps what was collected so far.
std::optional<std::vector<PerchDir>> perch_dirs(const fs::path& yavery) {
  std::error_code ec;
  fs::directory_iterator it(yavery, ec);
  if (ec) return std::nullopt;
  std::vector<PerchDir> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // The check follows symbolic links, so a link to a directory counts. An entry whose type
    // cannot be read is passed over without ending the scan.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    auto name = component_text(it->path());
    if (!name || !id_validate::validate_id(*name)) continue;
    out.push_back({std::move(*name), it->path()});
  }
  return out;
}

// Needs both the ready file and a readable record. A numeric pid must also pass the liveness
// check, so a ready file left behind by a dead process does not count as online.
bool is_perch_online(std::string_view id) {
  std::error_code ec;
  if (!fs::exists(ready_file(id), ec)) return false;
  auto info = types::read_info_file(info_file(id));
  if (!info) return false;
  // A text pid ("BUSY") is left by a listener that went away while its perch stays up.
  if (info->pid.is_number()) return process::record_pid_alive(*info, info_file(id));
  return true;
}

// Leans towards alive where is_perch_online leans towards offline: once the ready file exists, an
// unreadable record or a text pid yields true. Only a numeric pid that fails its check leads on to
// the parent process, which then decides.
bool perch_process_alive(std::string_view id) {
  std::error_code ec;
  if (!fs::exists(ready_file(id), ec)) return false;
  const fs::path record = info_file(id);
  auto info = types::read_info_file(record);
  if (!info || !info->pid.is_number() || process::record_pid_alive(*info, record)) return true;
  return process::record_parent_alive(*info, record);
}

bool is_worker_perch(std::string_view id) {
  // The last "-w" counts, so "a-w2-w13" is tested on "13". "-w3" fails because nothing precedes
  // the mark, "a-w" because no digit follows, and "a-w2x" because of the trailing letter.
  std::size_t at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = id.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

void append_project_history(std::string_view id, const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto record = read_record_object(id);
  if (!record) return;
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  std::set<std::string, std::less<>> known;
  if (auto it = record->find("project_history"); it != record->end() && it->is_array()) {
    // The whole array is copied, so elements that are not strings are written back untouched; only
    // strings take part in the duplicate check. A missing or non-array value is replaced by a new
    // array.
    history = *it;
    for (const auto& element : *it)
      if (element.is_string()) known.insert(element.get<std::string>());
  }
  bool added = false;
  for (const std::string& name : names) {
    // insert refuses names already stored and repeats within `names` alike: a history of ["a"]
    // given {"a", "b", "b"} becomes ["a", "b"].
    if (!known.insert(name).second) continue;
    history.push_back(name);
    added = true;
  }
  // Without a new name the record is not rewritten.
  if (!added) return;
  (*record)["project_history"] = std::move(history);
  std::string text;
  // dump throws on a string that is not valid UTF-8; the stored record then stays as it was.
  try {
    text = record->dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // Atomic: a reader never meets half a record, and cleanup never deletes a torn one.
  (void)types::write_record_text(info_file(id), text);
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
  auto record = read_record_object(id);
  if (!record) return false;
  auto it = record->find("project_history");
  if (it == record->end() || !it->is_array()) return false;
  for (const auto& element : *it)
    if (element.is_string() && element.get_ref<const std::string&>() == name) return true;
  return false;
}

// Each name rereads the record from disk, stopping at the first match; an empty list gives false.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (perch_has_repo_history(id, name)) return true;
  return false;
}

std::optional<std::string> git_root_basename(const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    // The nearest ancestor holding `.git` wins, whether that is a directory or a file, as in a
    // linked worktree.
    if (fs::exists(p / ".git", ec)) return component_text(p);
    // A root is its own parent, so without this stop the loop would never end for an absolute
    // path; a relative one runs out to empty instead.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::string> parse_remote_basename(std::string_view url) {
  if (url.empty()) return std::nullopt;
  // The slash is cut before the colon so both remote forms work: "host:team/app.git" becomes
  // "app.git" at the slash, and "host:app.git" at the colon. Both end as "app", while a trailing
  // slash leaves nothing and gives nullopt.
  if (std::size_t slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
  if (std::size_t colon = url.rfind(':'); colon != std::string_view::npos) url = url.substr(colon + 1);
  if (url.ends_with(".git")) url.remove_suffix(4);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<std::string> git_remote_basename(const fs::path& dir) {
  auto url = git::run_git({"remote", "get-url", "origin"}, dir);
  if (!url) return std::nullopt;
  return parse_remote_basename(*url);
}

std::vector<std::string> derive_current_repo_names() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return {};
  if (auto root = git_root_basename(cwd)) {
    std::vector<std::string> names{*root};
    // The folder name comes first and a differing remote name second, so a clone in "app-2" whose
    // remote parses to "app" yields both.
    if (auto remote = git_remote_basename(cwd); remote && *remote != *root) names.push_back(*remote);
    return names;
  }
  if (auto own = component_text(cwd)) return {*own};
  return {};
}

}  // namespace common::yavery
