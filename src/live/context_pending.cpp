// Pending drop files: the Self agent writes them, and whoever takes one up claims it first (a
// rename no second consumer can win), stores its text, and only then deletes it.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/drop_file.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace live::context {

namespace {

constexpr std::string_view kClaimMarker = ".claim-";
constexpr char kStartMark = 's';

std::string shown(const fs::path& p) { return common::utf8::from_path(p); }

std::int64_t modified_epoch(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return common::time::now_secs();
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// Who made a claim: the pid, then a token drawn once per process, so a claim left by a dead
// process whose pid this one now has is told apart from this process's own. The token begins
// with the process's start ("s<start>-"), which tells the maker apart from any later holder of
// its id; older versions wrote the drawn part alone, which never begins with 's'.
const std::string& claim_token() {
  static const std::string token = [] {
    std::random_device random;
    auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string drawn = fmt::format("{:016x}", ((std::uint64_t{random()} << 32) | random()) ^ now);
    auto start = platform::process::start_stamp(platform::process::current_pid());
    return start ? fmt::format("{}{}-{}", kStartMark, *start, drawn) : drawn;
  }();
  return token;
}

// A name of this process's own, so two consumers never claim under one name.
fs::path claim_name(const fs::path& original) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path claimed = original;
  claimed += common::utf8::to_path(fmt::format("{}{}-{}-{}", kClaimMarker, platform::process::current_pid(),
                                               claim_token(), counter.fetch_add(1)));
  return claimed;
}

// The claim's maker has ended (its pid names no process, or names this one, which did not make it).
bool claim_is_stale(std::string_view after_marker) {
  std::uint32_t pid = 0;
  auto [p, err] = std::from_chars(after_marker.data(), after_marker.data() + after_marker.size(), pid);
  if (err != std::errc() || p == after_marker.data() || *p != '-') return false;
  const std::string_view token = after_marker.substr(static_cast<std::size_t>(p - after_marker.data()) + 1);
  if (pid == platform::process::current_pid()) return !token.starts_with(claim_token() + "-");
  std::uint64_t start = 0;
  if (token.starts_with(kStartMark)) {
    auto [q, start_err] = std::from_chars(token.data() + 1, token.data() + token.size(), start);
    if (start_err == std::errc() && q != token.data() + 1 && q != token.data() + token.size() && *q == '-')
      return !common::process::runs_as(pid, start);
  }
  // An older maker's claim: its id alone tells.
  return !common::process::is_process_alive(pid);
}

}  // namespace

std::string pending_section(std::string_view heading, const platform::clock::LocalTime& written,
                            std::string_view text) {
  std::string out = fmt::format("\n## {} (written {})\n", heading, common::time::format_rfc3339_local(written));
  out += text;
  if (!text.ends_with('\n')) out += '\n';
  return out;
}

std::expected<std::optional<ClaimedDrop>, std::string> claim_drop_file(const fs::path& path) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("psyche-download: left drop file {} alone: {}", shown(path), why));
  };
  auto takeable = common::drop_file::takeable(path);
  if (!takeable) return refuse(takeable.error());
  if (!*takeable) return std::optional<ClaimedDrop>{};

  ClaimedDrop drop;
  drop.original = path;
  drop.claimed = claim_name(path);
  if (platform::fs::rename_no_replace(path, drop.claimed)) return std::optional<ClaimedDrop>{};  // taken meanwhile
  // What was renamed is checked again as it is opened: it may have been swapped since the look.
  auto text = platform::fs::read_file(drop.claimed, common::drop_file::READ_OPTIONS);
  if (!text) {
    release_drop_file(drop);
    return refuse(common::drop_file::refusal_words(text.error().message()));
  }
  if (!platform::utf8::is_valid(*text)) {
    release_drop_file(drop);
    return std::optional<ClaimedDrop>{};
  }
  drop.text = std::move(*text);
  drop.written_epoch = modified_epoch(drop.claimed);
  return std::optional<ClaimedDrop>(std::move(drop));
}

void release_drop_file(const ClaimedDrop& drop) {
  if (!platform::fs::rename_no_replace(drop.claimed, drop.original)) return;
  std::error_code ec;
  if (fs::exists(drop.claimed, ec))
    common::diagnostics::err_warning(fmt::format("psyche-download: a newer {} was written meanwhile; the earlier one is kept as {}",
                               shown(drop.original.filename()), shown(drop.claimed)));
}

void finish_drop_file(const ClaimedDrop& drop) {
  std::error_code ec;
  fs::remove(drop.claimed, ec);
}

void recover_stale_claims(const fs::path& drop_dir, std::string_view self_id) {
  if (!platform::fs::is_plain_directory(drop_dir)) return;
  std::error_code ec;
  for (const auto& kind : PENDING_SECTIONS) {
    std::string base = fmt::format("{}-{}.md", self_id, kind.kind);
    std::string prefix = base + std::string(kClaimMarker);
    for (fs::directory_iterator it(drop_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = common::utf8::from_path(it->path().filename());
      if (!name.starts_with(prefix)) continue;
      if (!claim_is_stale(std::string_view(name).substr(prefix.size()))) continue;
      (void)platform::fs::rename_no_replace(it->path(), drop_dir / common::utf8::to_path(base));
    }
  }
}

std::expected<platform::file_lock::Lock, std::string> lock_context(std::string_view self_id) {
  return platform::file_lock::acquire_exclusive(common::yavery::psyche_dir() /
                                                common::utf8::to_path(fmt::format(".{}.lock", self_id)));
}

bool append_pending_sections(std::string& out, const fs::path& cwd, std::string_view self_id) {
  if (!common::id_validate::validate_id(self_id)) return false;
  fs::path drop_dir = cwd / ".claude";
  fs::path context = context_file_path(self_id);
  recover_stale_claims(drop_dir, self_id);
  // Held from the first drop taken to the commit: a second fold, an amendment or a save between
  // our read of the context and our write would otherwise be lost, and its commit with it.
  std::optional<platform::file_lock::Lock> lock;
  bool appended = false;
  for (const auto& kind : PENDING_SECTIONS) {
    auto claimed = claim_drop_file(drop_dir / common::utf8::to_path(fmt::format("{}-{}.md", self_id, kind.kind)));
    if (!claimed) {
      common::diagnostics::err_warning(claimed.error());
      continue;
    }
    if (!*claimed) continue;
    ClaimedDrop& drop = **claimed;
    std::string section = pending_section(kind.heading, platform::clock::to_local(drop.written_epoch), drop.text);

    std::expected<void, std::string> stored;
    if (!lock) {
      if (auto taken = lock_context(self_id))
        lock.emplace(std::move(*taken));
      else
        stored = std::unexpected(taken.error());
    }
    if (stored) {
      std::string existing;
      std::error_code ec;
      if (fs::symlink_status(context, ec).type() != fs::file_type::not_found) {
        if (auto read = platform::fs::read_file(context))
          existing = std::move(*read);
        else
          stored = std::unexpected(read.error().message());
      }
      if (stored) stored = common::atomic_file::write(context, existing + section);
    }
    if (!stored) {
      common::diagnostics::err_warning(fmt::format("psyche-download: failed to append pending {} for {} to {}: {} (drop file retained "
                                 "for retry)",
                                 kind.kind, self_id, shown(context), stored.error()));
      release_drop_file(drop);
      continue;
    }
    finish_drop_file(drop);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += section;
    appended = true;
  }
  if (appended)
    if (auto versioned = git_commit_context(common::yavery::psyche_dir(), self_id); !versioned)
      common::diagnostics::err_warning(fmt::format("psyche-download: pending sections of {} folded but not versioned: {}", self_id,
                                 versioned.error()));
  return appended;
}

}  // namespace live::context
