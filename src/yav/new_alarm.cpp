/*
 * Sets timed messages and fires them once due. run() settles a message body and a time, turns the
 * time into epoch seconds and adds the pair to the JSON pulse file of one agent id;
 * drain_due_into_cache() reads that file again and spools the due entries to the same id. Both
 * hold the same lock from their read to their write, so neither overwrites what the other added.
 * read_pulses() and store() take no lock themselves: a caller that reads, changes and writes must
 * hold it already.
 */
#include "yav/new_alarm.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <istream>
#include <streambuf>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/fatal.hpp"
#include "common/json.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/file_lock.hpp"
#include "platform/utf8.hpp"

namespace yav::new_alarm {

namespace fs = std::filesystem;

namespace {

using common::time::fixed_digits;

constexpr std::string_view kUnrecognizedRelative = "unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm";
constexpr std::string_view kUnrecognizedAbsolute =
    "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
constexpr std::string_view kInvalidHours = "invalid hours in '{}'";
constexpr std::string_view kInvalidMinutes = "invalid minutes in '{}'";
constexpr std::string_view kAmbiguousLocal = "ambiguous local datetime '{}'";
constexpr std::string_view kOutOfRange = "time spec '{}' is out of range";
constexpr std::string_view kCannotReadFile = "NEW-ALARM-INVALID: cannot read message file {}: {}";
constexpr std::string_view kEmptyFile = "NEW-ALARM-INVALID: message file {} is empty";
constexpr std::string_view kStdinFailed = "NEW-ALARM-INVALID: stdin read failed: {}";
constexpr std::string_view kNoBody =
    "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// The target is the time the entry was set for and fired the time it was spooled, so a late drain
// shows in the message.
constexpr std::string_view kTimedPulse = "TIMED PULSE (target={}; fired={}): {}";

// Optional single sign, then one or more ASCII digits, fitting a signed 64-bit number.
std::optional<std::int64_t> read_i64(std::string_view s) {
  bool negative = false;
  // One sign is taken off here; a second, as in "+-5", then fails the digit test in the loop.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulate negatively so INT64_MIN reads too.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return std::nullopt;
  }
  if (!negative) {
    // v still holds the negated number, and INT64_MIN has no positive counterpart:
    // 9223372036854775808 is refused here, while the same digits after a minus sign are read.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// The pattern is a parameter, so fmt can check it only at run time: one that asks for more than
// this single value throws.
std::string format_spec(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// "YYYY-MM-DD?HH:MM:SS" with one of `seps` at the "?"; the fields are range-checked later.
std::optional<platform::clock::LocalDateTime> read_date_time(std::string_view s, std::string_view seps) {
  // The length is tested first, since the positions after it are read without a check of their
  // own. Longer text passes too and its tail is not looked at, so parse_absolute() tests for
  // exactly 19 characters before it calls this.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || seps.find(s[10]) == std::string_view::npos || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  auto y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
  auto h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), se = fixed_digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  return platform::clock::LocalDateTime{*y, *mo, *d, *h, *mi, *se};
}

// True for a valid calendar date-time with no leap second (a local time cannot name one).
bool valid_local_fields(const platform::clock::LocalDateTime& t) {
  return t.second <= 59 && common::time::civil_seconds(t).has_value();
}

// The success line shows the due time as a local date, which both systems give correctly from
// 1601 (where Windows file times start; a day's margin for the zone) to the year 9999.
bool has_printable_date(std::int64_t epoch) {
  constexpr std::int64_t kFirst = -11644387200;  // 1601-01-02T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // The extra day lets through an instant that is already in the year 10000 in UTC but still in
  // 9999 in a zone to the west; the local year below then decides.
  if (epoch < kFirst || epoch > kLast + 86400) return false;
  return platform::clock::to_local(epoch).year <= 9999;
}

void strip_trailing_newlines(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Changes only A to Z, whatever the locale, so the bytes of a UTF-8 character stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives text such as [(100, "a"), (200, "b")] for the trace. Messages go through a JSON dump so
// that their quotes and line breaks come out escaped on one line, and ill-formed UTF-8 is replaced
// where a strict dump would throw.
std::string describe(const std::vector<PulseEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", entries[i].epoch,
                       nlohmann::json(entries[i].message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return out + "]";
}

// Pulse-file text of the entries; a message that is not UTF-8 is repaired, never the list dropped.
std::string serialize(const std::vector<PulseEntry>& entries) {
  // Starts as an array, so an empty list is written as [] and the file still parses after its last
  // entry has fired.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json obj;
    obj["epoch"] = e.epoch;
    obj["message"] = e.message;
    array.push_back(std::move(obj));
  }
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Takes the spec without its plus sign and gives seconds. "1h30m" splits at the "h" into 1 and
// "30m", so 3600 + 1800 = 5400; "2h" has nothing after the "h" and gives 7200; "90m" has no "h"
// and is read as minutes alone, again 5400.
std::expected<std::int64_t, std::string> parse_relative(std::string_view rest) {
  std::int64_t total = 0;
  // The first "h" splits the text, so a second one lands in the minutes part and is refused there.
  size_t h = rest.find('h');
  if (h != std::string_view::npos) {
    auto hours = read_i64(rest.substr(0, h));
    if (!hours) return std::unexpected(format_spec(kInvalidHours, rest));
    std::string_view after = rest.substr(h + 1);
    std::int64_t minutes = 0;
    // Minutes may be left out after the hours, but not their unit: "1h30" is refused.
    if (!after.empty()) {
      if (!after.ends_with('m')) return std::unexpected(format_spec(kUnrecognizedRelative, rest));
      auto m = read_i64(after.substr(0, after.size() - 1));
      if (!m) return std::unexpected(format_spec(kInvalidMinutes, rest));
      minutes = *m;
    }
    std::int64_t hs, ms;
    // Both products and the sum are checked, since signed overflow is undefined in C++ and a huge
    // hour count would otherwise give a meaningless time.
    if (__builtin_mul_overflow(*hours, 3600, &hs) || __builtin_mul_overflow(minutes, 60, &ms) ||
        __builtin_add_overflow(hs, ms, &total))
      return std::unexpected(format_spec(kOutOfRange, fmt::format("+{}", rest)));
    return total;
  }
  if (!rest.ends_with('m')) return std::unexpected(format_spec(kUnrecognizedRelative, fmt::format("+{}", rest)));
  auto m = read_i64(rest.substr(0, rest.size() - 1));
  if (!m) return std::unexpected(format_spec(kInvalidMinutes, rest));
  if (__builtin_mul_overflow(*m, 60, &total)) return std::unexpected(format_spec(kOutOfRange, fmt::format("+{}", rest)));
  return total;
}

// Text that parse_rfc3339() accepts is taken as the instant it gives. Only then is the
// 19-character form with no zone, such as 2026-03-29T15:30:00, tried as local time.
std::expected<std::int64_t, std::string> parse_absolute(std::string_view spec) {
  if (auto instant = common::time::parse_rfc3339(spec)) return *instant;
  if (spec.size() == 19) {
    if (auto fields = read_date_time(spec, "T"); fields && valid_local_fields(*fields)) {
      auto instants = platform::clock::from_local(*fields);
      // When clocks change, a local time can name no instant (the hour skipped) or two (the hour
      // repeated). Only a single answer is taken; both other cases get the same error.
      if (instants.size() == 1) return instants.front();
      return std::unexpected(format_spec(kAmbiguousLocal, spec));
    }
  }
  return std::unexpected(format_spec(kUnrecognizedAbsolute, spec));
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
  std::int64_t now = common::time::now_secs_checked();
  std::expected<std::int64_t, std::string> due;
  if (!spec.starts_with('+')) {
    due = parse_absolute(spec);
  } else {
    due = parse_relative(spec.substr(1));
    // The offset in due is replaced by the sum, so from here on both kinds of spec hold epoch
    // seconds.
    if (due && __builtin_add_overflow(now, *due, &*due)) return std::unexpected(format_spec(kOutOfRange, spec));
  }
  // Refused before anything is stored, because run() prints this time as a date once the entry is
  // in the file. A time already past is let through, and its entry is due at once.
  if (due && !has_printable_date(*due)) return std::unexpected(format_spec(kOutOfRange, spec));
  return due;
}

// Uses the first source that applies: the positional words joined with single spaces, then the
// message file, then the stream. Words that are blank together count as not given. Once a message
// file is named its failure is final, and the stream is not tried in its place.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& positional,
                                                     const std::optional<std::string>& message_file,
                                                     std::istream& stdin_input) {
  std::string joined;
  for (size_t i = 0; i < positional.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += positional[i];
  }
  // The trim only serves the test: the body is returned with its outer spaces.
  if (!common::utf8::trim(joined).empty()) return joined;

  if (message_file) {
    auto text = common::utf8::read_file(common::utf8::to_path(*message_file));
    if (!text) return std::unexpected(fmt::format(fmt::runtime(kCannotReadFile), *message_file, text.error()));
    strip_trailing_newlines(*text);
    if (text->empty()) return std::unexpected(fmt::format(fmt::runtime(kEmptyFile), *message_file));
    return *text;
  }

  // Reads to the end of the stream, so with a pipe this returns only when the writing side has
  // closed it.
  std::string text((std::istreambuf_iterator<char>(stdin_input)), std::istreambuf_iterator<char>());
  if (stdin_input.bad())
    return std::unexpected(fmt::format(fmt::runtime(kStdinFailed), std::make_error_code(std::errc::io_error).message()));
  // Refused here because serialize() would replace the ill-formed bytes and store a changed
  // message without a word.
  if (!platform::utf8::is_valid(text)) return std::unexpected(fmt::format(fmt::runtime(kStdinFailed), kNotUtf8));
  strip_trailing_newlines(text);
  if (text.empty()) return std::unexpected(std::string(kNoBody));
  return text;
}

// The MSYS layer under Git Bash can turn an argument that starts with a slash into a Windows path
// before the program starts: "/foo" may arrive as "C:/Program Files/Git/foo". This judges by how
// the body starts, after leading white space, and by a few markers in a drive path.
bool is_msys_mangled(std::string_view body) {
  std::string_view t = common::utf8::trim_start(body);
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive path alone is not enough: "C:/temp/x" matches neither the Git folder nor a marker and
  // is let through.
  if (t.size() >= 3 && ascii_letter(t[0]) && t[1] == ':' && t[2] == '/') {
    std::string_view r = t.substr(3);
    if (r.starts_with("Program Files/Git/")) return true;
    std::string lower = lower_ascii(r);
    if (lower.find("gsd-") != std::string::npos || lower.find("/kdt:") != std::string::npos ||
        lower.find("/claude") != std::string::npos)
      return true;
  }
  // Matched only at the start, so a body such as "look in /usr/bin" passes.
  for (std::string_view root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
    if (t.starts_with(root)) return true;
  return false;
}

// Puts the id into the file name as it stands, so it must be validated first: a separator in it
// would change the directory.
fs::path pulse_path(std::string_view self_id) {
  return common::yavery::pulse_dir() / common::utf8::to_path(std::string(self_id) + ".json");
}

// Gives "x.json.lock" for "x.json". The lock needs a file of its own because a write renames a new
// file over the pulse file, and a lock on the old one would not cover the new.
fs::path lock_path(const fs::path& pulse_file) {
  fs::path p = pulse_file;
  p += ".lock";
  return p;
}

namespace {

// The reading rule, for a caller that already holds the lock or has none to take.
LoadedPulses read_pulses(const fs::path& path) {
  LoadedPulses out;
  std::error_code ec;
  // A missing file reads as an empty list, so add_entry() needs no special case for an id's first
  // alarm.
  if (!fs::exists(path, ec)) return out;
  // Taken before the text is read: should the file change in between, the time is older than the
  // entries, and a caller that compares times reads once more rather than missing the change.
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) out.mtime = mtime;
  auto text = common::utf8::read_file(path);
  if (!text) return out;
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->value.is_array()) return out;
  for (const auto& el : parsed->value) {
    if (!el.is_object()) continue;
    auto epoch = el.find("epoch");
    auto message = el.find("message");
    // is_number_integer() holds for signed and unsigned values but not for 1.0 or 1.5. An element
    // that fails here is skipped alone, and the rest of the list is still read.
    if (epoch == el.end() || message == el.end() || !epoch->is_number_integer() || !message->is_string()) continue;
    // A non-negative integer parses as unsigned; above INT64_MAX it does not fit.
    if (epoch->is_number_unsigned() &&
        epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      continue;
    out.entries.push_back(PulseEntry{epoch->get<std::int64_t>(), message->get<std::string>()});
  }
  return out;
}

}  // namespace

LoadedPulses load_with_mtime(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  // Holding the lock keeps writers from renaming over the file mid-read, which Windows refuses
  // while it is open. Without a lock file to take, the read goes ahead alone.
  auto lock = platform::file_lock::acquire_exclusive(lock_path(path));
  return read_pulses(path);
}

std::expected<void, std::string> store(const fs::path& path, const std::vector<PulseEntry>& entries) {
  // A path that is empty or ends in a separator has no file name, so a fixed one is added.
  fs::path target = path.has_filename() ? path : path / "new_alarm.json";
  return common::atomic_file::write(target, serialize(entries));
}

// For a caller that has no use for the error. Like store() it takes no lock.
void write_back(const fs::path& path, const std::vector<PulseEntry>& entries) { (void)store(path, entries); }

// The lock spans the read, the append and the write: two alarms set at the same moment would
// otherwise start from the same list, and the later write would drop the other's entry. Without
// the lock nothing is written. Entries stay in the order they were added, and equal ones are kept
// apart, so each fires.
std::expected<void, std::string> add_entry(const fs::path& path, const PulseEntry& entry) {
  auto lock = platform::file_lock::acquire_exclusive(lock_path(path));
  if (!lock) return std::unexpected(fmt::format("cannot lock {}: {}", common::utf8::from_path(lock_path(path)), lock.error()));
  auto entries = read_pulses(path).entries;
  entries.push_back(entry);
  return store(path, entries);
}

// Gives the earliest time still ahead: with now at 100 and entries at 90, 150 and 120 it is 120.
// Entries already due are passed over, so the answer is nullopt when nothing else is left.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
  std::int64_t now = common::time::now_secs_checked();
  std::optional<std::int64_t> next;
  for (const auto& e : entries)
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  return next;
}

// Spools the entry with the same id as both of the first two arguments. The result decides the
// entry's fate in fire_expired_inline(): true drops it from the list, false keeps it. An ordinary
// exception is reported and becomes false, so one bad entry does not stop those after it.
bool fire_pulse(const PulseEntry& entry, std::string_view self_id, bool report) {
  std::string id(self_id);
  try {
    std::string fired = common::time::format_rfc3339_local(platform::clock::to_local(common::time::now_secs_checked()));
    std::string target = common::time::format_rfc3339_local(platform::clock::to_local(entry.epoch));
    common::trace::line("FIRE", fmt::format("epoch={} target={} message={}", entry.epoch, target, entry.message));
    std::string body = fmt::format(fmt::runtime(kTimedPulse), target, fired, entry.message);
    auto spooled = common::spool::spool_message(id, id, body, common::yavery::yavery_dir());
    if (!spooled) {
      // Only this report can be turned off; the lines for a caught exception below are written
      // either way.
      if (report)
        common::diagnostics::err_line(fmt::format("[FIRE-ERROR] spool write failed for {}: {}", id, spooled.error()));
      return false;
    }
    common::trace::line("FIRE", fmt::format("spooled to {}", id));
    return true;
  } catch (const common::FatalStop&) {
    // Handlers are tried in order, so this one stands first: a FatalStop must reach the caller and
    // not count as one more failed entry.
    throw;
  } catch (const std::exception& e) {
    common::diagnostics::err_line(fmt::format("[FIRE-PANIC] {}: {}", id, e.what()));
  } catch (...) {
    common::diagnostics::err_line(fmt::format("[FIRE-PANIC] {}: unknown fault", id));
  }
  return false;
}

FireOutcome fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view self_id, bool report) {
  // Read once, so the whole pass judges by one instant. An entry due at exactly this second fires
  // here, and next_pulse_epoch() looks only at later ones, so the two tests never both claim an
  // entry for the same instant.
  std::int64_t now = common::time::now_secs_checked();
  FireOutcome out;
  for (const auto& e : entries) {
    // A due entry whose spool write failed stays, to be tried again by the next pass.
    if (e.epoch <= now && fire_pulse(e, self_id, report)) ++out.fired;
    else out.remaining.push_back(e);
  }
  return out;
}

void FireRetry::after_pass(bool failed, Clock::time_point now) {
  if (!failed) {
    next_try_.reset();
    pause_ = kFirstPause;
    return;
  }
  // The current pause is used before it is doubled: failures in a row wait one, two, then four
  // times kFirstPause, up to kLongestPause. A pass without failure starts the series over.
  next_try_ = now + pause_;
  pause_ = std::min<std::chrono::seconds>(pause_ * 2, kLongestPause);
}

// The cache serves as a cheap first test: while nothing in it is due, the file is neither locked
// nor read. A caller must therefore refresh the cache to learn of entries added since.
void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view self_id, const fs::path& path,
                          bool report) {
  common::trace::line("DRAIN-DEBUG", fmt::format("called with {} entries", cache.size()));
  if (cache.empty()) {
    common::trace::line("DRAIN-DEBUG", "cache empty, returning early");
    return;
  }
  std::int64_t now = common::time::now_secs_checked();
  common::trace::line("DRAIN-DEBUG", fmt::format("now_secs()={}, entries: {}", now, describe(cache)));
  bool any_due = false;
  for (const auto& e : cache) any_due = any_due || e.epoch <= now;
  if (!any_due) {
    common::trace::line("DRAIN-DEBUG", fmt::format("fired=0, remaining={}", cache.size()));
    return;
  }

  // The file, not the cache, says what is due: new-alarm may have added entries since the cache
  // was read, and only what fires here may leave the file.
  auto lock = platform::file_lock::acquire_exclusive(lock_path(path));
  // The cache is left as it was, so its due entries are still due and the next call tries again.
  if (!lock) {
    common::diagnostics::err_line(fmt::format("[FIRE-ERROR] pulse file lock failed for {}: {}", self_id, lock.error()));
    return;
  }
  // Calls read_pulses() and not load_with_mtime(), which would ask for the lock already held here.
  // That lock lasts until the function returns, so no alarm can be added between this read and the
  // store below.
  auto outcome = fire_expired_inline(read_pulses(path).entries, self_id, report);
  common::trace::line("DRAIN-DEBUG", fmt::format("fired={}, remaining={}", outcome.fired, outcome.remaining.size()));
  // When nothing fired, the remaining list equals the one just read, and a rewrite would change
  // nothing.
  if (outcome.fired > 0) {
    if (auto written = store(path, outcome.remaining); !written)
      common::diagnostics::err_line(
          fmt::format("[FIRE-ERROR] pulse file write failed for {}: {}", self_id, written.error()));
  }
  // The cache now mirrors the list from the file, entries added by others included.
  cache = std::move(outcome.remaining);
}

namespace {

// Standard input, read only when the body is taken from it, through stdio as std::cin would: the
// standard stream objects would be set up in every process, hooks included.
class StdinBuffer : public std::streambuf {
 protected:
  // The stream calls this when its buffer is used up. setg() marks the bytes just read as the new
  // get area, and to_int_type() keeps a byte of 0xFF from being taken for the end of input.
  int_type underflow() override {
    std::size_t n = std::fread(buf_, 1, sizeof buf_, stdin);
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[65536];
};

}  // namespace

// The id, the body and the time are all checked before add_entry(), so a refused call leaves the
// pulse file untouched. Returns 0 once the alarm is stored, or 1 after one error report.
int run(const std::string& self_id, const std::string& time_spec,
        const std::optional<std::filesystem::path>& message_path, const std::vector<std::string>& message) {
  std::optional<std::string> message_file;
  if (message_path) message_file = common::utf8::from_path(*message_path);
  // The id names a file in the pulses directory: only a valid agent id may.
  if (auto valid = common::id_validate::validate_id(self_id); !valid) {
    common::diagnostics::err_line("NEW-ALARM-INVALID: " + valid.error().message());
    return 1;
  }
  // Takes the place of a terminal: a call without a body then fails at once with the kNoBody text
  // and does not wait for someone to type.
  std::istringstream no_input;
  StdinBuffer stdin_buffer;
  std::istream stdin_stream(&stdin_buffer);
  std::istream& input = platform::console::stdin_is_terminal() ? static_cast<std::istream&>(no_input) : stdin_stream;
  auto body = resolve_body(message, message_file, input);
  if (!body) {
    common::diagnostics::err_line(body.error());
    return 1;
  }
  if (is_msys_mangled(*body)) {
    common::diagnostics::err_line(fmt::format(
        "NEW-ALARM-INVALID: message body looks rewritten by the Git Bash shell ('{}'); pass it with --message-file "
        "or on stdin",
        *body));
    return 1;
  }
  // Resolved after the body, so "+5m" counts from the moment the input has been read to its end,
  // not from the start of the command.
  auto epoch = parse_time_spec(time_spec);
  if (!epoch) {
    common::diagnostics::err_line("NEW-ALARM-INVALID: " + epoch.error());
    return 1;
  }
  fs::path path = pulse_path(self_id);
  if (auto added = add_entry(path, PulseEntry{*epoch, *body}); !added) {
    common::diagnostics::err_line(fmt::format("NEW-ALARM-FAILED: {}: {}", self_id, added.error()));
    return 1;
  }
  // Comes after the store, and the result of the print is dropped: the alarm stands even if the
  // line cannot be written.
  std::string when = common::time::format_rfc3339_local(platform::clock::to_local(*epoch));
  (void)common::diagnostics::out_line(fmt::format("Alarm set for {} at {} (epoch {})", self_id, when, *epoch));
  return 0;
}

}  // namespace yav::new_alarm
