/*
 * Resolves the home directory from the environment and derives the program's paths from it in
 * layers: kdt_home, then a subdirectory through home_child, then perch_dir with a checked id, then
 * the files of a perch. Asking for a perch file therefore creates the home and the yavery
 * directory on the way, but not the perch. A directory that cannot be made stops the program,
 * while failures around marks and epoch files are returned or dropped. Paths are not cached; the
 * state kept between calls is the counter and salt behind the mark tokens.
 */
#include "common/yavery.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/fatal.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace common::yavery {

namespace {

// Set, valid Unicode and not empty.
std::optional<std::string> usable(const char* name) {
  auto v = platform::env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

fs::path ensure_dir(const fs::path& dir, std::string_view failure) {
  if (auto ec = platform::fs::create_private_dirs(dir)) fatal(fmt::format("{}: {}", failure, ec.message()));
  return dir;
}

// Goes through kdt_home first, so the environment is read again and the home exists before the
// parts below it are created.
fs::path home_child(std::initializer_list<const char*> parts, std::string_view failure) {
  fs::path p = kdt_home();
  for (const char* part : parts) p /= part;
  return ensure_dir(p, failure);
}

constexpr std::string_view kWrapperPrefix = ".psyche-wrapper-";
constexpr std::string_view kPidSuffix = ".pid";

fs::path wrapper_file(std::string_view self_id, std::string_view suffix) {
  return kdt_home() / utf8::to_path(fmt::format("{}{}{}", kWrapperPrefix, self_id, suffix));
}

}  // namespace

fs::path platform_default() {
  // The first match wins. An empty LOCALAPPDATA is passed over, and the fallback directory is
  // asked for only when USERPROFILE is not set.
  if (auto local = usable("LOCALAPPDATA")) return utf8::to_path(*local) / "kdt";
  if (auto profile = platform::env::get("USERPROFILE")) return utf8::to_path(*profile) / "AppData" / "Local" / "kdt";
  if (auto data = platform::env::fallback_data_dir()) return utf8::to_path(*data) / "kdt";
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

fs::path kdt_home() {
  if (auto home = usable("KDT_HOME")) return ensure_dir(utf8::to_path(*home), "Failed to create KDT_HOME directory");
  return ensure_dir(platform_default(), "Failed to create kdt home directory");
}

fs::path yavery_dir() { return home_child({"yavery"}, "Failed to create yavery directory"); }
fs::path psyche_dir() { return home_child({"psyches", "tracked"}, "Failed to create psyche directory"); }
fs::path status_dir() { return home_child({"status"}, "Failed to create status directory"); }
fs::path pulse_dir() { return home_child({"pulses"}, "Failed to create pulse directory"); }
fs::path bin_dir() { return home_child({"bin"}, "Failed to create bin dir"); }
fs::path last_seen_version_path() { return kdt_home() / "last-seen-version.json"; }
fs::path primer_marker_path() { return kdt_home() / "primer-offered"; }
fs::path wrapper_pid_path(std::string_view self_id) { return wrapper_file(self_id, kPidSuffix); }
fs::path wrapper_lock_path(std::string_view self_id) { return wrapper_file(self_id, ".lock"); }
fs::path wrapper_up_path(std::string_view self_id) { return wrapper_file(self_id, ".up"); }
std::optional<std::string_view> wrapper_pid_file_self(std::string_view file_name) {
  if (!file_name.starts_with(kWrapperPrefix) || !file_name.ends_with(kPidSuffix)) return std::nullopt;
  // The subtraction cannot wrap: the prefix ends in '-', which the suffix does not contain, so the
  // two cannot overlap in a name that passed both tests. For ".psyche-wrapper-ab.pid" it is 22 -
  // 16 - 4 = 2, giving "ab"; with nothing between them the view is empty.
  return file_name.substr(kWrapperPrefix.size(), file_name.size() - kWrapperPrefix.size() - kPidSuffix.size());
}
fs::path logs_dir_path() { return kdt_home() / "logs"; }
fs::path suppressions_dir_path() { return kdt_home() / "suppressions"; }

bool is_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length of 4 keeps the NUL in the set; built from the literal alone, the view
  // would end before it and ids holding a NUL would pass.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path perch_dir(std::string_view id) {
  // Every caller validates ids first; reaching here with a path is a bug, not input.
  if (!is_path_component(id)) fatal(fmt::format("invalid perch id '{}': not a single path component", utf8::sanitize(id)));
  return yavery_dir() / utf8::to_path(id);
}

fs::path info_file(std::string_view id) { return perch_dir(id) / kInfoFileName; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / kReadyFileName; }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }
fs::path echo_input_path(std::int64_t epoch) { return psyche_dir() / fmt::format("echo-input-{}.jsonl", epoch); }

fs::path perch_mark_path(const fs::path& yavery) { return yavery / ".perch-mark"; }

namespace {

// Unique without any randomness (time, process and count), and random besides, for processes of
// one id that run at once in separate process namespaces over one home.
std::string fresh_token() {
  // Separates tokens made by one process within the same clock tick; atomic, so threads draw
  // different counts.
  static std::atomic<std::uint64_t> counter{0};
  // Drawn once per process, at the first token. If the random device throws, the salt is 0 and the
  // token rests on time, process id and count.
  static const std::uint64_t salt = [] {
    try {
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      return std::uint64_t{0};
    }
  }();
  auto nanos = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  return fmt::format("{}-{}-{}-{:016x}", nanos, platform::process::current_pid(), counter++, salt);
}

// Far above a token of fresh_token.
constexpr std::size_t kMarkLimit = 256;

}  // namespace

std::optional<std::string> move_mark(const fs::path& mark) {
  std::string token = fresh_token();
  // The token is handed back only once it is in the file. After a failure the old mark is removed,
  // so a reader comparing against its kept token finds none instead of a stale match.
  if (atomic_file::write(mark, token)) return token;
  std::error_code ec;
  fs::remove(mark, ec);
  return std::nullopt;
}

std::optional<std::string> move_perch_mark(const fs::path& yavery) { return move_mark(perch_mark_path(yavery)); }

std::optional<std::string> read_mark(const fs::path& mark) {
  platform::fs::ReadOptions options;
  options.max_bytes = kMarkLimit;
  options.links = platform::fs::Links::refuse;
  options.owner = platform::fs::Owner::user;
  auto text = platform::fs::read_file(mark, options);
  // An empty file counts as no mark, otherwise two empty reads would compare equal and seem to
  // show that nothing changed.
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_perch_mark(const fs::path& yavery) { return read_mark(perch_mark_path(yavery)); }

std::expected<void, std::string> touch_ready(std::string_view id) {
  const fs::path ready = ready_file(id);
  // The marker comes before the mark. In the other order a reader could pick up the new token,
  // search while `ready` is still missing, and go on trusting that result after the marker
  // appears. The error is held back until the mark has moved.
  auto ec = platform::fs::touch_marker(ready);
  (void)move_perch_mark(yavery_dir());
  if (ec) return std::unexpected(fmt::format("error: cannot create {}: {}", utf8::from_path(ready), ec.message()));
  return {};
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  fs::path target = last_commune_epoch_path(id);
  std::error_code ec;
  // Without a perch directory nothing is written; an error while checking counts as no directory.
  if (!fs::is_directory(target.parent_path(), ec)) return;
  (void)atomic_file::write(target, std::to_string(epoch));
}

void record_commune_now(std::string_view id) { write_last_commune_epoch(id, time::now_secs()); }

std::string generate_session_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) fatal("System clock before UNIX epoch");
  // The clock's own tick differs between platforms, so the count is converted to nanoseconds
  // explicitly.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", nanos, platform::process::current_pid());
}

std::string to_forward_slash(const fs::path& path) {
  std::string s = utf8::from_path(path);
  // Separators are unified first, so the prefixes below need testing in one spelling only.
  for (char& c : s)
    if (c == '\\') c = '/';
  // Must precede the shorter prefix, which also matches here and would leave "UNC/s/x". A plain
  // "\\?\C:\a" falls through to the next test and gives "C:/a".
  if (s.starts_with("//?/UNC/")) return "//" + s.substr(8);
  if (s.starts_with("//?/")) return s.substr(4);
  return s;
}

fs::path home_dir() {
  if (auto profile = platform::env::get("USERPROFILE")) return utf8::to_path(*profile);
  if (auto home = platform::env::fallback_home_dir()) return utf8::to_path(*home);
  fatal("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

fs::path claude_projects_root() {
  if (auto cfg = usable("CLAUDE_CONFIG_DIR")) return utf8::to_path(*cfg) / "projects";
  return home_dir() / ".claude" / "projects";
}

// Works on the UTF-8 text from from_path, so "C:\my app\é" becomes "C--my-app--". The mapping
// cannot be reversed, and different paths can share a name: "a b" and "a-b" both give "a-b".
std::string encode_project_path(const fs::path& path) {
  std::string s = utf8::from_path(path);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One dash per code point; the text is valid UTF-8 here.
    out += '-';
    // The lead byte alone tells the length: 0xF0 and up is 4 bytes, 0xE0 and up 3, the rest 2.
    // This stays within the text only because from_path leaves no truncated sequence.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    i += len;
  }
  return out;
}

}  // namespace common::yavery
