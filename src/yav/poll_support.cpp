#include "yav/poll_support.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/drop_file.hpp"
#include "common/event_escape.hpp"
#include "common/handoff.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "yav/new_alarm.hpp"

namespace yav::poll_support {

namespace fs = std::filesystem;
using common::event_escape::event_attr_escape;
using common::event_escape::event_body_escape;

namespace {

constexpr std::string_view kReplyToPrefix = "__REPLY_TO__:";
constexpr std::string_view kMsgEnvelope = "<EVENT type=\"msg\" from=\"{}\">{}</EVENT>";
constexpr std::string_view kFileDropEnvelope = "<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>";

// Undoes the four attribute entities. One pass equals replacing "&lt;", "&gt;", "&quot;" and then
// "&amp;" in turn: no decoded character can form a new entity, and a decoded "&" is never
// looked at again, so "&amp;lt;" comes back as "&lt;".
std::string unescape_attr(std::string_view v) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    bool decoded = false;
    if (v[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (v.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += v[i++];
  }
  return out;
}

}  // namespace

std::string emit_event_line(std::string_view received) {
  std::string_view sender;
  std::string_view body = received;
  if (received.starts_with(kReplyToPrefix)) {
    std::string_view rest = received.substr(kReplyToPrefix.size());
    size_t nl = rest.find('\n');
    sender = rest.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // The line break that ends a frame's payload belongs to the frame, not the body.
  if (body.ends_with("\r\n")) body.remove_suffix(2);
  else if (body.ends_with('\n')) body.remove_suffix(1);
  // Raw only while it stays one line: a line break inside would let a sender print a second line
  // of its own making, an event in someone else's name. Such a body is shown as a plain message.
  const bool one_line = body.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
  if (one_line && (body_skips_event_wrap(body) || body_is_typed_event_envelope(body))) return std::string(body);
  return fmt::format(fmt::runtime(kMsgEnvelope), event_attr_escape(sender), event_body_escape(body));
}

bool drop_file_due(const std::optional<AnnouncedDrop>& last, std::string_view path,
                   const std::optional<fs::file_time_type>& mtime, std::chrono::steady_clock::time_point now) {
  if (!last || last->path != path || last->mtime != mtime) return true;
  return now - last->at >= kDropFileRepeatEvery;
}

bool body_is_typed_event_envelope(std::string_view body) {
  return body.starts_with("<EVENT ") && body.ends_with("</EVENT>");
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

std::optional<std::string> parse_event_from_attr(std::string_view line) {
  size_t open = line.find("<EVENT ");
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kFrom = "from=\"";
  size_t attr = line.find(kFrom, open);
  if (attr == std::string_view::npos) return std::nullopt;
  size_t start = attr + kFrom.size();
  size_t end = line.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return unescape_attr(line.substr(start, end - start));
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return fmt::format(fmt::runtime(kFileDropEnvelope), event_attr_escape(kind), event_attr_escape(path),
                     event_attr_escape(from));
}

std::vector<std::pair<std::string, std::string>> scan_drop_files(const fs::path& root, std::string_view self_id) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!common::yavery::is_path_component(self_id)) return found;
  std::error_code ec;
  // The Psyche that reads the event runs elsewhere: only an absolute path names the file for it.
  fs::path base = fs::absolute(root, ec);
  if (ec) base = root;
  fs::path dir = base / ".claude";
  for (std::string_view kind : {"commune", "signoff"}) {
    fs::path file = dir / common::utf8::to_path(fmt::format("{}-{}.md", self_id, kind));
    // Only what the fold would take: a link's target is no path the Psyche's wrapper accepts, and
    // another user's file is never read.
    auto takeable = common::drop_file::takeable(file);
    if (!takeable || !*takeable) continue;
    auto canonical = platform::fs::canonical(file);
    std::string named = common::yavery::to_forward_slash(canonical ? *canonical : file);
    // The event is one line: a path with a line break in it cannot be named there.
    if (named.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    found.emplace_back(std::string(kind), std::move(named));
  }
  return found;
}

std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t pulse_ms,
                                                            std::optional<std::int64_t> next_epoch) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  // Room left on the clock, in milliseconds, so no sum below overflows.
  auto headroom = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  std::uint64_t wait_ms = std::min<std::uint64_t>(pulse_ms, static_cast<std::uint64_t>(headroom));
  if (next_epoch) {
    std::int64_t until;
    if (__builtin_sub_overflow(*next_epoch, common::time::now_secs_checked(), &until))
      until = *next_epoch < 0 ? 0 : INT64_MAX;
    if (until < 0) until = 0;
    // Compare in seconds first: a far alarm must not overflow the millisecond product.
    if (static_cast<std::uint64_t>(until) <= wait_ms / 1000) wait_ms = static_cast<std::uint64_t>(until) * 1000;
  }
  return now + milliseconds(static_cast<std::int64_t>(wait_ms));
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> args{"poll", std::string(id), "listen"};
  if (psyche) args.emplace_back("--psyche");
  else if (live) args.emplace_back("--live");
  return args;
}

bool is_handoff_child() { return platform::env::get(common::handoff::HANDOFF_CHILD_ENV).has_value(); }

}  // namespace yav::poll_support
