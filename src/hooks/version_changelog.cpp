/*
 * Notices that the plugin's version differs from the one last seen and queues a message asking the
 * user about the changelog. version_prompt drives it: it compares current_version() with the
 * sentinel file, counts the releases between them from CHANGELOG.md or estimates them without it,
 * builds the block and spools it to the perch. The sentinel is the only state kept between runs,
 * and the order of its writes decides whether a notice is repeated or lost. run_version_remind
 * sets the sentinel by hand so that a later start sees a change.
 */
#include "hooks/version_changelog.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/env.hpp"

namespace hooks::version_changelog {

namespace {

// YAV_VERSION is a macro from the build and must expand to a string literal.
constexpr std::string_view kBuiltInVersion = YAV_VERSION;
constexpr std::string_view kOverrideEnv = "KDT_OVERRIDE_PKG_VERSION";
constexpr std::string_view kPluginRootEnv = "CLAUDE_PLUGIN_ROOT";
constexpr std::string_view kSender = "version-change";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr std::string_view kNotSemver = "error: <old version> must match X.Y.Z semver\n";
constexpr std::string_view kWriteFailed = "error: write sentinel: ";
constexpr std::string_view kEnqueueFailed = "version-change: failed to enqueue yav message: ";

// Places in order: old version, new version, old date, new date, step count, changelog path,
// instructions. The instructions are passed as an argument, so braces in them are not read as
// places again.
constexpr std::string_view kBlock =
    "<kdt-version-changelog>\n"
    "  <old>{}</old>\n"
    "  <new>{}</new>\n"
    "  <old_date>{}</old_date>\n"
    "  <new_date>{}</new_date>\n"
    "  <step_count>{}</step_count>\n"
    "  <changelog_path>{}</changelog_path>\n"
    "  <instructions>\n"
    "{}\n"
    "  </instructions>\n"
    "</kdt-version-changelog>";

// The variable's name is written out literally, not the path that resolve_changelog_path found; it
// matches the spelling used in the instructions.
constexpr std::string_view kPathRead = "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md";
constexpr std::string_view kPathUnread = "NOT_RESOLVED";

constexpr std::string_view kPreQuestionOne = "KDT plugin updated v{} \u2192 v{}. Print changelog?";
constexpr std::string_view kPreQuestionMany = "KDT plugin updated v{} \u2192 v{} ({} versions). Print changelog?";
// Starts with a space because it is placed directly after the closing quote of the example
// question.
constexpr std::string_view kDatesSuffix = " (released {} \u2192 released {})";

// Places: pre-question line, dates suffix, old, new, old, new.
constexpr std::string_view kInstructionsRead =
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this KDT plugin "
    "update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and "
    "dates if both <old_date> and <new_date> are non-empty), e.g. \"{}\"{}.\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 "
    "section where {} < version <= {}, verbatim markdown (preserve the original H2 lines, bullet structure, and "
    "any H3 subsections). Render in the order they appear in the file (newest first). Do not summarize, do not "
    "paraphrase.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 "
    "highlight bullets across the H2 sections where {} < version <= {}. Pick 2-5 most impactful feature adds and "
    "fixes across the range. Prefer items that change user-facing behavior. Skip purely-internal refactors and "
    "test-only changes. Append exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full "
    "detail.\"\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with "
    "the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering applies: "
    "\"Yes, full changelog\" prints ALL interim H2 sections (not just the endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";

// Places: old, new.
constexpr std::string_view kInstructionsUnread =
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the KDT plugin update.\n"
    "\n"
    "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at "
    "hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"KDT plugin updated v{} \u2192 "
    "v{}. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is not available "
    "right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to "
    "fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is not available "
    "right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT "
    "attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") and continue with "
    "the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation phrases "
    "(later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this prompt.";

// Compares against ASCII digits, so it is independent of the locale and takes negative char
// values, which std::isdigit must not be given.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four digits, '-', two digits, '-', two digits.
bool is_heading_date(std::string_view date) {
  // The fixed length makes the indexes below valid and rules out trailing text. Only the shape is
  // tested, not whether the month or day exists.
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !is_digit(date[i])) return false;
  }
  return true;
}

// Step count without a changelog: minor steps within one major, else one.
std::uint64_t minor_step(const std::optional<Triple>& old_version, const std::optional<Triple>& new_version) {
  // From 1.2.5 to 1.5.0 this gives 5 - 2 = 3. The subtraction cannot wrap, because with equal
  // majors a newer version has no smaller minor. A patch update such as 1.2.0 to 1.2.4 gives 0,
  // which version_prompt raises to 1; a new major, a downgrade or a version that did not parse
  // gives 1.
  if (old_version && new_version && *new_version > *old_version && new_version->major == old_version->major)
    return new_version->minor - old_version->minor;
  return 1;
}

// The first entry in file order wins if a version is listed twice; nullopt means the changelog has
// no heading for it.
std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries, Triple version) {
  for (const ChangelogEntry& e : entries)
    if (e.version == version) return e.date;
  return std::nullopt;
}

}  // namespace

// Cuts off one part per dot and wants exactly three non-empty runs of digits: "1.2.3" passes,
// while "1.2", "1..3", "1.2.3." and "v1.2.3" fail. The size of the numbers is not limited here, so
// a text can pass and still be refused by parse_semver_tuple.
bool is_plain_semver(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Catches empty text, doubled dots and a dot at either end.
    if (part.empty()) return false;
    for (char c : part)
      if (!is_digit(c)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

std::optional<Triple> parse_semver_tuple(std::string_view text) {
  if (!is_plain_semver(text)) return std::nullopt;
  std::uint32_t parts[3]{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::uint32_t& part : parts) {
    // from_chars stops at the first character that is no digit, which the check above guarantees
    // is a dot or the end. In "1.20.3" the first round reads 1 and stops at the dot, and the next
    // starts at "20.3".
    auto [next, ec] = std::from_chars(p, end, part);
    if (ec != std::errc{}) return std::nullopt;  // too large for 32 bits
    p = next == end ? end : next + 1;  // over the '.'
  }
  return Triple{parts[0], parts[1], parts[2]};
}

// An override that is not X.Y.Z is ignored rather than reported. The built-in version is returned
// unchecked, so callers that need the plain form must test it themselves.
std::string current_version() {
  if (auto value = platform::env::get(std::string(kOverrideEnv)); value && is_plain_semver(*value)) return *value;
  return std::string(kBuiltInVersion);
}

std::filesystem::path sentinel_path() { return common::yavery::last_seen_version_path(); }

// A missing file, broken JSON, a wrong type and a version that is not X.Y.Z all give nullopt, so
// version_prompt treats a damaged sentinel like a first run and replaces it without a notice.
std::optional<std::string> read_sentinel() {
  auto doc = common::json::parse_file(sentinel_path());
  if (!doc || !doc->value.is_object()) return std::nullopt;
  auto it = doc->value.find("version");
  if (it == doc->value.end() || !it->is_string()) return std::nullopt;
  std::string version = it->get<std::string>();
  if (!is_plain_semver(version)) return std::nullopt;
  return version;
}

std::expected<void, std::string> write_sentinel(std::string_view version) {
  // Through the JSON writer, so a version text from outside can never break the file's syntax.
  nlohmann::ordered_json doc;
  doc["version"] = std::string(version);
  return common::atomic_file::write(sentinel_path(), doc.dump());
}

std::optional<std::filesystem::path> resolve_changelog_path() {
  auto root = platform::env::get(std::string(kPluginRootEnv));
  if (!root || root->empty()) return std::nullopt;
  std::filesystem::path path = common::utf8::to_path(*root) / "CHANGELOG.md";
  std::error_code ec;
  // The error_code overload answers false on failure instead of throwing, so an unreachable path
  // counts as no changelog.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// An unset root, a missing file and a failed read look the same to the caller, which then falls
// back to minor_step and the instructions for an unavailable changelog.
std::optional<std::string> read_changelog() {
  auto path = resolve_changelog_path();
  if (!path) return std::nullopt;
  auto text = common::utf8::read_file(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Accepts a heading such as "## [1.4.0] - 2025-01-31" and nothing looser: "## [Unreleased]" fails
// on the version, and text after the date fails on its length. A refused line is ordinary text to
// parse_changelog.
std::optional<std::pair<Triple, std::string>> parse_h2(std::string_view line) {
  // parse_changelog has already removed the mark from its text; this covers a line passed in
  // directly.
  if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  constexpr std::string_view kStart = "## [";
  if (!line.starts_with(kStart)) return std::nullopt;
  // The line starts with '#', so trimming both ends only drops trailing white space.
  line = common::utf8::trim(line);
  line.remove_prefix(kStart.size());
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto version = parse_semver_tuple(line.substr(0, close));
  if (!version) return std::nullopt;
  // When the bracket is the last character, close + 1 equals the length, which substr allows; the
  // rest is then empty and the separator test refuses it.
  std::string_view rest = line.substr(close + 1);
  constexpr std::string_view kSeparator = " - ";
  if (!rest.starts_with(kSeparator)) return std::nullopt;
  rest.remove_prefix(kSeparator.size());
  if (!is_heading_date(rest)) return std::nullopt;
  return std::pair{*version, std::string(rest)};
}

// Splits the text at accepted headings, in file order. Lines before the first heading are dropped,
// and a heading that parse_h2 refuses stays in the body of the entry above it.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<ChangelogEntry> entries;
  // These are views into the caller's text; the entries get their own copies when close_entry
  // joins them.
  std::vector<std::string_view> body;  // lines of the entry being read
  // The body belongs to the last entry pushed, so this must run before the next heading is added
  // and once more after the loop, or the final entry would stay without its body. Before the first
  // heading it does nothing.
  auto close_entry = [&] {
    if (entries.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += body[i];
    }
    entries.back().body = std::move(joined);
    body.clear();
  };
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line feed is consumed with its line, so a text ending in one does not yield an extra
    // empty line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A carriage return is removed only as part of a line ending; on a last line without a line
    // feed it stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto heading = parse_h2(line)) {
      close_entry();
      entries.push_back(ChangelogEntry{heading->first, std::move(heading->second), {}});
    } else if (!entries.empty()) {
      body.push_back(line);
    }
  }
  close_entry();
  return entries;
}

// The old version is excluded and the new one included: from 1.2.0 to 1.4.0, a file listing 1.4.0,
// 1.3.0 and 1.2.0 gives 1.3.0 and then 1.4.0. With a new version below the old one the result is
// empty.
std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries, Triple old_version,
                                             Triple new_version) {
  std::vector<ChangelogEntry> out;
  for (const ChangelogEntry& e : entries)
    if (old_version < e.version && e.version <= new_version) out.push_back(e);
  // Changelogs may list the newest first, so the result is put in ascending order; the stable sort
  // keeps entries of the same version in file order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ChangelogEntry& a, const ChangelogEntry& b) { return a.version < b.version; });
  return out;
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               std::optional<std::string_view> old_date, std::optional<std::string_view> new_date,
                               std::uint64_t step_count, bool changelog_read) {
  std::string_view old_d = old_date.value_or("");
  std::string_view new_d = new_date.value_or("");
  std::string instructions;
  if (changelog_read) {
    std::string question =
        step_count == 1 ? fmt::format(fmt::runtime(kPreQuestionOne), old_version, new_version)
                        : fmt::format(fmt::runtime(kPreQuestionMany), old_version, new_version, step_count);
    // The dates are shown only as a pair; with one missing, the suffix is left out, though the
    // block still carries the other.
    std::string dates =
        !old_d.empty() && !new_d.empty() ? fmt::format(fmt::runtime(kDatesSuffix), old_d, new_d) : std::string();
    // The version pair is passed twice because the full and the highlights option each name the
    // range.
    instructions = fmt::format(fmt::runtime(kInstructionsRead), question, dates, old_version, new_version,
                               old_version, new_version);
  } else {
    instructions = fmt::format(fmt::runtime(kInstructionsUnread), old_version, new_version);
  }
  return fmt::format(fmt::runtime(kBlock), old_version, new_version, old_d, new_d, step_count,
                     changelog_read ? kPathRead : kPathUnread, instructions);
}

// Returns false only when a notice was queued, and true in all other cases, failures included.
bool version_prompt(std::string_view perch_id) {
  const std::string cur = current_version();
  const std::optional<std::string> prev = read_sentinel();
  if (!prev) {
    // First check on this machine: remember the version and say nothing.
    (void)write_sentinel(cur);
    return true;
  }
  // Any difference counts as a change, so a downgrade is announced as well.
  if (*prev == cur) return true;
  // The sentinel's text was checked on reading, but a built-in version comes here unchecked.
  if (!is_plain_semver(*prev) || !is_plain_semver(cur)) return true;

  const std::optional<Triple> old_triple = parse_semver_tuple(*prev);
  const std::optional<Triple> new_triple = parse_semver_tuple(cur);
  std::uint64_t step = 0;
  std::optional<std::string> old_date;
  std::optional<std::string> new_date;
  const std::optional<std::string> changelog = read_changelog();
  if (changelog) {
    const std::vector<ChangelogEntry> entries = parse_changelog(*changelog);
    // A version can have the plain form and still be too large to parse; a default Triple then
    // stands in, so the notice goes out with a less exact count instead of being dropped.
    const Triple old_v = old_triple.value_or(Triple{});
    const Triple new_v = new_triple.value_or(Triple{});
    step = sections_between(entries, old_v, new_v).size();
    old_date = date_of(entries, old_v);
    new_date = date_of(entries, new_v);
  } else {
    step = minor_step(old_triple, new_triple);
  }
  // The count can be 0 after a downgrade, for a release the changelog does not list, or for a
  // patch update without a changelog. The versions do differ, so at least one step is reported,
  // which also selects the singular question.
  step = std::max<std::uint64_t>(step, 1);

  // The sentinel moves on only once the notice is queued, so a notice that could not be queued
  // comes at the next start. Rewritten as it is first: a sentinel that cannot be written at all
  // would otherwise have the notice queued again at every start.
  if (!write_sentinel(*prev)) return true;

  // The instructions depend on whether the file was read, not on whether headings were found in
  // it.
  const std::string body = build_block_reason(*prev, cur, old_date, new_date, step, changelog.has_value());
  // The session waits for this hook: a spool held by others is not waited out.
  auto queued = common::spool::spool_message_deferred(perch_id, kSender, body, common::yavery::yavery_dir(),
                                                      common::spool::Wait::Brief);
  if (!queued) {
    // The sentinel still holds the old version here, so the next start tries again.
    common::diagnostics::err(std::string(kEnqueueFailed) + queued.error() + "\n");
    return true;
  }
  // Failing now, the notice comes once more at the next start.
  (void)write_sentinel(cur);
  return false;
}

// Returns the process exit code. Recording a version other than the current one makes the next
// version_prompt see a change; recording the current one makes it stay silent.
int run_version_remind(const std::string& old) {
  // Checked before writing, because read_sentinel would refuse any other form and the next start
  // would pass for a first run, without the reminder.
  if (!is_plain_semver(old)) {
    common::diagnostics::err(kNotSemver);
    return 1;
  }
  if (auto written = write_sentinel(old); !written) {
    common::diagnostics::err(std::string(kWriteFailed) + written.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace hooks::version_changelog
