/*
 * Runs git as a child process under a deadline and turns what it prints into a Stamp, commit
 * counts and text renderings. Everything learnt from git passes through run_git, whose nullopt
 * covers every kind of failure, so callers only choose a fallback or pass the absence on. The
 * functions ending in _in take a directory, and their short forms supply the current one. Two
 * process-wide atomics are shared: the time limit and the flag that the warning was given.
 */
#include "common/git.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

#include "common/diagnostics.hpp"
#include "common/event_escape.hpp"
#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace common::git {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> warned{false};
// Read once as each run's watchdog starts, so a change does not affect a run already under way.
std::atomic<std::int64_t> time_limit_ms{GIT_TIME_LIMIT_MS};

// The result is a view into the argument's storage and must be copied before that storage goes.
// Text of nothing but white space gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

// The last named component: trailing separators and "." parts do not count, ".." has no name.
std::optional<std::string> last_component(const fs::path& p) {
  // For "a/b/./" the parts are a, b, "." and an empty one, which leaves b. A bare root has no
  // relative part, so it yields no name.
  std::optional<fs::path> last;
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  std::string text = utf8::from_path(*last);
  // The three bytes are U+FFFD, the replacement character: a name holding it is refused like
  // invalid UTF-8.
  if (!platform::utf8::is_valid(text) || text.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // from_chars stops quietly at the first non-digit: "12x" yields 12 with end before the x, hence
  // the second test. A number beyond 64 bits is reported through ec.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

bool is_hex_sha(std::string_view sha) {
  if (sha.size() < 4 || sha.size() > 64) return false;
  for (char c : sha)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

void set_time_limit(std::chrono::milliseconds limit) { time_limit_ms = limit.count(); }

std::optional<std::string> run_git(const std::vector<std::string>& args, const fs::path& dir) {
  auto git = platform::process::find_executable("git");
  if (!git) return std::nullopt;
  std::vector<std::string> full = {"-C", utf8::from_path(dir)};
  full.insert(full.end(), args.begin(), args.end());
  platform::process::RunOptions options;
  options.capture_stderr = false;
  auto child = platform::process::start_captured(*git, full, options);
  if (!child) return std::nullopt;

  // The thread uses fired and child by reference, so it must be joined before this function
  // returns.
  std::promise<void> done;
  std::atomic<bool> fired{false};
  std::thread watchdog;
  try {
    watchdog = std::thread([&child, &fired, signal = done.get_future(), limit = std::chrono::milliseconds(time_limit_ms.load())] {
      // Ending it through the child object, which reaps it only after this thread is joined.
      if (signal.wait_for(limit) != std::future_status::ready) {
        // Set before the kill and read after the join, so a run that was cut off counts as failed
        // whatever its exit code.
        fired = true;
        child->terminate();
      }
    });
  } catch (const std::system_error&) {
    // Without a watchdog the run would be unbounded: give it up instead.
    child->terminate();
    (void)child->wait();
    return std::nullopt;
  }
  platform::process::Captured result = child->wait();
  // Wakes the watchdog early; without it, the join would make even a quick run last the full
  // limit.
  done.set_value();
  watchdog.join();
  if (fired || result.exit_code != 0) return std::nullopt;
  if (!platform::utf8::is_valid(result.out)) return std::nullopt;
  return std::string(trim(result.out));
}

std::string machine_name() {
  if (auto name = platform::env::get("COMPUTERNAME"); name && !name->empty()) return *name;
  if (auto host = platform::process::host_name()) {
    std::string text(trim(utf8::sanitize(*host)));
    if (!text.empty()) return text;
  }
  return "unknown";
}

std::optional<std::string> repo_basename(const fs::path& dir) {
  auto top = run_git({"rev-parse", "--show-toplevel"}, dir);
  if (!top) return std::nullopt;
  fs::path p = utf8::to_path(*top);
  // A repository at the root of a file system has no last name to give.
  if (!p.has_filename()) return std::nullopt;
  std::string name = utf8::from_path(p.filename());
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string cap_subject(std::string_view subject) {
  std::string_view line = subject.substr(0, subject.find('\n'));
  std::string text = utf8::sanitize(trim(line));
  constexpr std::size_t limit = 72;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so count advances once per
    // character and i stops only at the start of one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of the 73rd character: a text of exactly 72 comes back unchanged, and a
    // cut never splits a character.
    if (count == limit) return text.substr(0, i) + "\xE2\x80\xA6";
    ++count;
  }
  return text;
}

Stamp stamp_in(const fs::path& dir) {
  Stamp s;
  s.machine = machine_name();
  if (auto repo = repo_basename(dir))
    s.project = *repo;
  else
    s.project = last_component(dir).value_or("unknown");
  s.head_sha = run_git({"rev-parse", "HEAD"}, dir);
  // On a detached head git prints "HEAD" here, and that becomes the branch.
  s.branch = run_git({"rev-parse", "--abbrev-ref", "HEAD"}, dir);
  if (auto subject = run_git({"log", "-1", "--pretty=%s"}, dir)) s.head_subject = cap_subject(*subject);
  // The order matters: the flag is taken only when the id is missing, and exchange lets just one
  // of several threads warn.
  if (!s.head_sha && !warned.exchange(true)) {
    diagnostics::err_line(GIT_WARNING);
  }
  return s;
}

Stamp stamp() { return stamp_in(current_dir()); }

std::optional<std::uint64_t> commits_since_in(const fs::path& dir, std::string_view sha) {
  // The sha comes back from a file; anything but hex digits could reach git as an option.
  if (!is_hex_sha(sha)) return std::nullopt;
  // Counts what HEAD reaches and `sha` does not, so it is 0 when both are the same commit.
  return parse_count(run_git({"rev-list", "--count", std::string(sha) + "..HEAD"}, dir));
}

std::optional<std::uint64_t> commits_since(std::string_view sha) { return commits_since_in(current_dir(), sha); }

std::optional<std::uint64_t> commits_unpulled_in(const fs::path& dir) {
  // The upstream is the remote-tracking ref as last fetched; nothing is fetched here.
  return parse_count(run_git({"rev-list", "--count", "HEAD..@{upstream}"}, dir));
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir()); }

std::string event_attrs(const Stamp& stamp) {
  using event_escape::event_attr_escape;
  std::string out;
  auto attr = [&](std::string_view key, const std::string& value) {
    out += ' ';
    out += key;
    out += "=\"";
    out += event_attr_escape(value);
    out += '"';
  };
  attr("machine", stamp.machine);
  attr("project", stamp.project);
  if (stamp.branch) attr("branch", *stamp.branch);
  if (stamp.head_sha) attr("head_sha", *stamp.head_sha);
  if (stamp.head_subject) attr("head_subject", *stamp.head_subject);
  return out;
}

std::string yaml_frontmatter(const Stamp& stamp) {
  std::string out = "---\n";
  auto line = [&](std::string_view key, const std::string& value) {
    out += key;
    out += ": ";
    out += yaml_quote(value);
    out += '\n';
  };
  line("machine", stamp.machine);
  line("project", stamp.project);
  if (stamp.branch) line("branch", *stamp.branch);
  if (stamp.head_sha) line("head_sha", *stamp.head_sha);
  if (stamp.head_subject) line("head_subject", *stamp.head_subject);
  out += "---\n";
  return out;
}

std::string yaml_quote(std::string_view value) {
  // A line break would end the value's line, and a "---" after it the whole block.
  std::string v(value);
  for (char& c : v)
    if (c == '\n' || c == '\r') c = ' ';
  // Tested after the line breaks were replaced: "a\n" has become "a " by now, and its final blank
  // calls for quotes.
  bool needs = v.find_first_of(":#\"") != std::string::npos || (!v.empty() && (v.front() == ' ' || v.back() == ' '));
  if (!needs) return v;
  std::string out = "\"";
  for (char c : v) {
    // Without the doubling, a value ending in a backslash would escape the closing quote.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  out += '"';
  return out;
}

}  // namespace common::git
