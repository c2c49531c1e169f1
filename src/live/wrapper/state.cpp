#include "live/wrapper/state.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/wrapper_state.hpp"
#include "common/yavery.hpp"
#include "live/start.hpp"
#include "live/wrapper/control.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/cleanup.hpp"

namespace live::wrapper::state {

namespace fs = std::filesystem;

namespace {

// Decodes one code point at `i` of valid UTF-8 (callers sanitise first) and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool in(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Characters that would not show as themselves: controls, format and separator characters,
// combining marks, surrogates, non-characters and private use.
bool shows_escaped(char32_t cp) {
  return cp < 0x20 || in(cp, 0x7F, 0x9F) || cp == 0xAD || in(cp, 0x300, 0x36F) || in(cp, 0x483, 0x489) ||
         in(cp, 0x591, 0x5BD) || in(cp, 0x610, 0x61A) || in(cp, 0x64B, 0x65F) || cp == 0x61C || cp == 0x6DD ||
         cp == 0x70F || in(cp, 0x1AB0, 0x1AFF) || in(cp, 0x1DC0, 0x1DFF) || cp == 0x180E || in(cp, 0x200B, 0x200F) ||
         in(cp, 0x2028, 0x202E) || in(cp, 0x2060, 0x206F) || in(cp, 0x20D0, 0x20FF) || in(cp, 0xD800, 0xF8FF) ||
         in(cp, 0xFE00, 0xFE0F) || in(cp, 0xFE20, 0xFE2F) || cp == 0xFEFF || in(cp, 0xFFF0, 0xFFFB) ||
         in(cp, 0xFFFE, 0xFFFF) || in(cp, 0xE0000, 0xE0FFF) || cp >= 0xF0000 || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string quote_literal(std::string_view text) {
  const std::string clean = common::utf8::sanitize(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < clean.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(clean, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (shows_escaped(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(clean, start, i - start);
    }
  }
  out += '"';
  return out;
}

fs::path handoff_state_path(std::string_view psyche_id) {
  return common::yavery::perch_dir(psyche_id) / common::wrapper_state::WRAPPER_STATE_FILE;
}

WrapperState WrapperState::create(std::string self_id, std::uint64_t period, std::uint32_t gen,
                                  std::string session_name) {
  WrapperState s;
  s.psyche_id = common::id_validate::psyche_id(self_id);
  s.self_id = std::move(self_id);
  s.period = period;
  s.gen = gen;
  s.session_name = std::move(session_name);
  s.log_path = log::log_path(s.self_id);
  // Without a readable path the name is looked up on PATH, as a shell would.
  s.exe = platform::process::current_exe().value_or(fs::path("yav"));
  s.last_fresh_launch = common::time::now_monotonic();

  const fs::path record_path = handoff_state_path(s.psyche_id);
  const bool handed_over =
      platform::env::get(common::handoff::WRAPPER_HANDOFF_ENV) == std::optional<std::string>("1");
  std::error_code ec;
  if (handed_over) {
    if (auto record = common::wrapper_state::load_and_delete(record_path)) {
      if (common::id_validate::is_claude_uuid_shape(record->session_uuid)) {
        s.session_uuid = record->session_uuid;
        s.gen = record->gen;
        s.last_fresh_launch = lifecycle::epoch_to_instant(record->last_fresh_launch_epoch);
        s.hydrated_from_handoff = true;
      } else {
        s.log(fmt::format("HANDOFF: wrapper-state.json holds no usable session id ({} bytes); starting cold",
                          record->session_uuid.size()));
      }
    }
  } else if (fs::exists(record_path, ec)) {
    // Left by a hand-off whose successor never started: this cold start must not take it up.
    (void)common::wrapper_state::load_and_delete(record_path);
    s.log("discarded stale wrapper-state.json (not started by a hand-off)");
  }
  return s;
}

void WrapperState::log(std::string_view message) const { log::append_line(log_path, message); }

std::string WrapperState::compose_passive_context() const {
  const fs::path path = common::yavery::pulse_dir() / common::utf8::to_path(self_id + ".json");
  auto text = platform::fs::read_file(path);
  if (!text) return "";
  auto doc = common::json::parse(*text);
  if (!doc || !doc->value.is_array() || doc->value.empty()) return "";
  const auto now = common::time::now_secs();
  std::string lines;
  for (const auto& entry : doc->value) {
    if (!entry.is_object()) continue;
    auto epoch = entry.find("epoch");
    auto message = entry.find("message");
    if (epoch == entry.end() || message == entry.end() || !message->is_string()) continue;
    std::int64_t at = 0;
    if (epoch->is_number_unsigned()) {
      const auto u = epoch->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      at = static_cast<std::int64_t>(u);
    } else if (epoch->is_number_integer()) {
      at = epoch->get<std::int64_t>();
    } else {
      continue;
    }
    if (at <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", at, quote_literal(message->get<std::string>()));
  }
  if (lines.empty()) return "";
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     common::utf8::from_path(path));
}

std::uint64_t WrapperState::select_pulse_period() {
  auto override_secs = std::exchange(next_pulse_override, std::nullopt);
  return override_secs.value_or(period);
}

void WrapperState::cleanup() const {
  yav::cleanup::soft_stop_perch(common::yavery::perch_dir(psyche_id), psyche_id);
  std::error_code ec;
  fs::remove(handoff_state_path(psyche_id), ec);
  // A successor's pid file stays: only our own entry goes.
  live::start::remove_wrapper_pid_if(self_id, platform::process::current_pid());
  live::start::remove_came_up_if(self_id, platform::process::current_pid());
}

}  // namespace live::wrapper::state
