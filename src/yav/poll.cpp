#include "yav/poll.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/file_stamp.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/process.hpp"
#include "common/session_perch.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "yav/line_order.hpp"
#include "yav/monitor_line.hpp"
#include "yav/new_alarm.hpp"
#include "yav/poll_output.hpp"
#include "yav/poll_support.hpp"

namespace yav::poll {

namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;
using SteadyClock = std::chrono::steady_clock;

// Longest pass without a pulse interval: the spool, alarms, drop files and the ready marker are
// looked at least this often, whatever the accept timeout.
constexpr std::uint64_t kPassMs = 1000;
// The shortest accept timeout a poll uses.
constexpr std::uint64_t kMinAcceptMs = 100;
constexpr std::uint64_t kMaxPulseSecs = 100ull * 365 * 24 * 3600;
// How often a running poll asks whether a newer executable waits.
constexpr auto kHandoffCheckEvery = std::chrono::seconds(2);
// Reread the pulse file this often even when its time stamp looks unchanged (coarse clocks).
constexpr auto kAlarmReloadEvery = std::chrono::seconds(5);
// Rows read from the spool at a time.
constexpr std::size_t kSpoolBatch = 256;
// Look into the spool this often even when its files seem unchanged.
constexpr auto kSpoolRelookEvery = std::chrono::seconds(60);
// How long a poll waits for the perch's lock while another poll holds it, and how often it tries.
constexpr auto kLockWait = std::chrono::milliseconds(2000);
constexpr auto kLockRetry = std::chrono::milliseconds(50);
// At its end a poll gives a line still being written this long to get out.
constexpr auto kEndGrace = std::chrono::seconds(2);
// How often a poll whose line is stuck looks whether it got out.
constexpr std::uint64_t kStuckPassMs = 100;
// The longest a frame's store waits for the spool: well within its sender's wait for the
// acknowledgement (after the frame's own read), so only one of the two stores it.
constexpr auto kStoreLimit = std::chrono::milliseconds(2000);
static_assert(kStoreLimit + common::listener::kFrameReadLimit < common::delivery::kAckLimit);

constexpr char kSetupDone[] = "perch {} set up (mode {})";
constexpr char kStopped[] = "error: perch {} is stopped (no ready marker); poll it with --setup to start it again";
constexpr char kBadSession[] =
    "error: {} is no session id the hooks can match (1 to 64 of A-Z, a-z, 0-9, '-' and '_'); nothing was set up";
constexpr char kWriteFailed[] = "error: cannot write the record of {}: {}";
constexpr char kAlreadyPolled[] = "error: perch {} is already polled by another process";
constexpr char kLockFailed[] = "error: cannot lock perch {}: {}";
constexpr char kRingElsewhere[] = "ring: {} is polled by another process; the reply will arrive at that poll";
constexpr char kNoOutput[] = "error: poll {}: standard output is closed; no message is taken";
constexpr char kHandoffFailed[] = "warning: hand-off to {} failed: {}; this poll goes on";

using platform::fs::present;
using common::yavery::touch_ready;

std::optional<fs::file_time_type> mtime_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

bool under_wrapper() { return platform::env::get(common::handoff::UNDER_WRAPPER_ENV) == std::optional<std::string>("1"); }

// A stream poll that the agent host runs for its monitor: the host sets CLAUDECODE for the
// commands of a session, and its monitor reads the poll's output through a pipe. A person's
// terminal, a --once poll read back whole and a wrapper's inner poll get whole lines.
bool under_monitor(bool once, bool wrapped) {
  if (once || wrapped || platform::console::stdout_is_terminal()) return false;
  return platform::env::get("CLAUDECODE") == std::optional<std::string>("1");
}

void record_project_history(std::string_view id) {
  common::yavery::append_project_history(id, common::yavery::derive_current_repo_names());
}

// Every way a perch is made ready goes through here. A stop took the `ready` and `.has-messages`
// markers and left the spool: whatever still waits there, an announced row left to the hooks
// included, gets its marker back, or no hook would give it until the next message came.
std::expected<void, std::string> make_ready(std::string_view id) {
  auto ready = touch_ready(id);
  if (ready) (void)common::spool::mark_if_waiting(id, common::yavery::yavery_dir());
  return ready;
}

// The record of a perch that is already set up, brought up to date for this poll.
std::expected<void, std::string> refresh_record(std::string_view id, InfoJson info) {
  info.set_own_pid();
  if (auto parent = common::process::get_parent_pid()) info.set_parent(*parent);
  if (auto w = common::types::write_info(id, info); !w) {
    return std::unexpected(fmt::format(kWriteFailed, id, w.error()));
  }
  record_project_history(id);
  return {};
}

// A frame's payload as sender and body ("__REPLY_TO__:{from}\n{body}\n" or "{body}\n").
std::pair<std::string, std::string> split_payload(std::string_view payload) {
  constexpr std::string_view kReplyTo = "__REPLY_TO__:";
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  if (!payload.starts_with(kReplyTo)) return {"", std::string(payload)};
  payload.remove_prefix(kReplyTo.size());
  const std::size_t nl = payload.find('\n');
  if (nl == std::string_view::npos) return {std::string(payload), ""};
  return {std::string(payload.substr(0, nl)), std::string(payload.substr(nl + 1))};
}

class Poller {
 public:
  explicit Poller(const Options& options)
      : opt_(options),
        yavery_(common::yavery::yavery_dir()),
        ready_(common::yavery::ready_file(options.id)) {
    std::error_code ec;
    cwd_ = fs::current_path(ec);
  }

  int run();

 private:
  // Defers to a wrapper's hand-off, takes the drainer lock, sets the perch up and opens the
  // listener; the status to end with when this poll does not listen.
  std::optional<int> take_up_perch(bool wrapped);
  // The passes of a listening poll until it ends: alarms, drop files, the spool, then one
  // delivery or the pulse. Its exit status.
  int listen(bool wrapped);
  // A due hand-off: deferred to the wrapper, or done; the status to end with, nullopt to go on.
  std::optional<int> hand_off_if_due(bool wrapped);
  enum class Locked { Ours, Elsewhere, Failed };
  // Takes the perch's drainer lock; reports a failure itself.
  Locked lock_perch();
  enum class Prepared { Ready, Stopped, Failed };
  // The status of a poll refused before it touches the perch (a session id the hooks never match,
  // a perch stopped on purpose), after its one line; the session id of a record to write is kept.
  std::optional<int> refusal();
  // Sets the perch up, or brings its record up to date; reports what went wrong itself.
  Prepared prepare_perch();
  std::expected<void, std::string> open_listener();
  // Starts the successor and waits for it; nullopt when it could not be started.
  std::optional<int> hand_off(const fs::path& exe);
  // The newer executable, when this poll should hand off now.
  std::optional<fs::path> due_handoff(bool force);
  // Reads the request to end: after each blocking wait and at each hand-over of a line. At the
  // first, what the line order says of the pending line is carried out. True once asked.
  bool asked_to_end();
  // What a step of the poll came to: nothing shown and the pass goes on (On), a line out
  // (Printed), the pass stops here (Halted: a line pending, a spool that failed, a request to
  // end), or standard output gone.
  enum class Went { On, Printed, Halted, OutputGone };
  // Claims one waiting row and shows it with no lock held; On when a hook or another process
  // took or began it meanwhile.
  Went show_row(const common::spool::SpooledMessage& message);
  // Hands the line of `message` (the whole message, or for the monitor its announcement) to the
  // writer and waits up to kLineGrace for it.
  Went show(std::string line, yav::line_order::Line message, std::string_view from, std::size_t size);
  // Waits up to `limit` for the writer and carries out what becomes of the line: Printed once it
  // is out, OutputGone when the output failed, Halted while it is still pending, else On.
  Went collect(std::chrono::milliseconds limit);
  // Carries out what the line order says of a line's message, and tells the order how it went.
  void carry_out(const yav::line_order::Step& step);
  // Carries out again the steps that the spool could not take before (flags, hand-overs to the hooks).
  void retry_failed();
  // Opens the spool connection the poll keeps; false when it cannot be opened.
  bool ensure_spool();
  // Prints the waiting non-deferred rows (one with --once) in id order, taking connections that
  // wait meanwhile between rows. Looks into the spool only when its files changed.
  Went print_spooled();
  // A direct delivery, as the line order says: printed, or stored in the spool behind what waits
  // there and acknowledged once stored, to be printed from there. Under the monitor it is stored,
  // claimed by this poll, before its line; off it, it is acknowledged once its line is out (a line
  // stuck makes it such a row). Unacknowledged when it cannot be stored: its sender spools it.
  Went take(common::listener::Delivery& delivery);
  // The line of a received text ("__REPLY_TO__:{from}\n{body}" or the body), as the monitor
  // shows it where it reads the lines.
  std::string line_of(std::string_view received) const;
  // Stores a row claimed by this poll, as store() does an unclaimed one; its id, nullopt when it
  // could not be stored.
  std::optional<std::int64_t> store_claimed(std::string_view from, std::string_view body);
  // Puts a delivery into this perch's spool, giving up before its sender's wait for the
  // acknowledgement ends; false when it could not be stored.
  bool store(const common::listener::Delivery& delivery);
  // The spool files' sizes and times: unchanged, nothing was written since they were read.
  using Stamp = common::file_stamp::Stamp;
  std::optional<Stamp> spool_stamp() const;
  // True when the spool changed since the last look that found nothing to show.
  bool spool_moved() const { return spool_stamp() != spool_seen_; }
  void fire_alarms();
  void announce_drop_files();

  Options opt_;
  fs::path yavery_;
  fs::path ready_;
  fs::path pulse_path_;
  fs::path cwd_;
  // The session id that refusal() settled for a record this poll writes.
  std::optional<std::string> session_;
  // Held while this poll drains the perch: one drainer per perch. Declared before the listener,
  // so the listener's going away (its registry row, the record's "BUSY") is done before the next
  // poll can take the perch.
  std::optional<platform::file_lock::Lock> lock_;
  std::optional<common::listener::PerchListener> listener_;
  bool may_hand_off_ = false;
  // A Psyche's inner poll: the message it prints stays undelivered in the spool (its row id on
  // standard error) until the wrapper has had it answered, so a wrapper that dies meanwhile
  // loses nothing.
  bool hold_ = false;
  // What is printed next, and when.
  yav::line_order::LineOrder order_{false, false};
  SteadyClock::time_point last_handoff_check_{};
  // Kept open while the poll runs, so its WAL files are not created and deleted at every look.
  std::optional<common::sqlite::Database> spool_;
  std::optional<Stamp> spool_seen_;
  SteadyClock::time_point spool_looked_{};
  // The last look stopped at a row that another process shows: when to look again though the
  // spool has not moved (its claimant may end, or its claim run out, without a write).
  std::optional<SteadyClock::time_point> held_elsewhere_;
  yav::poll_output::Writer out_;
  // The frame of the pending line while the line order has it stored nowhere (its row 0): off the
  // monitor, acknowledged once the line is out.
  struct Unstored {
    common::listener::Delivery frame;
    std::string from;
    std::string body;
  };
  std::optional<Unstored> unstored_;
  std::vector<yav::new_alarm::PulseEntry> alarms_;
  std::optional<fs::file_time_type> alarms_mtime_;
  SteadyClock::time_point alarms_loaded_{};
  yav::new_alarm::FireRetry alarm_retry_;
  // kind -> the drop file as last announced to the Psyche.
  std::map<std::string, yav::poll_support::AnnouncedDrop> announced_;
};

Poller::Locked Poller::lock_perch() {
  const fs::path dir = common::yavery::perch_dir(opt_.id);
  if (auto ec = platform::fs::create_private_dirs(dir)) {
    common::diagnostics::err_line(fmt::format(kLockFailed, opt_.id, ec.message()));
    return Locked::Failed;
  }
  // A poll that is ending (the host ends a watch and arms the next at once) lets go in a moment.
  const auto give_up = common::time::now_monotonic() + kLockWait;
  for (;;) {
    auto lock = platform::file_lock::try_acquire_exclusive(dir / kPollLockName);
    if (!lock) {
      common::diagnostics::err_line(fmt::format(kLockFailed, opt_.id, lock.error()));
      return Locked::Failed;
    }
    if (*lock) {
      lock_.emplace(std::move(**lock));
      return Locked::Ours;
    }
    if (common::time::now_monotonic() >= give_up) return Locked::Elsewhere;
    std::this_thread::sleep_for(kLockRetry);
  }
}

std::optional<int> Poller::refusal() {
  const std::string& id = opt_.id;
  if (opt_.setup || !common::types::read_info(id)) {
    auto session = session_id_for(opt_.session_id);
    if (!session) {
      common::diagnostics::err_line(session.error());
      return 1;
    }
    session_ = std::move(*session);
  } else if (!present(ready_) && !opt_.bring_online) {
    // Stopped on purpose: coming back to life here would undo the stop behind its owner's back.
    common::diagnostics::err_line(fmt::format(kStopped, id));
    return 1;
  }
  return std::nullopt;
}

Poller::Prepared Poller::prepare_perch() {
  const std::string& id = opt_.id;
  auto info = common::types::read_info(id);
  std::expected<void, std::string> done;
  if (opt_.setup || !info) {
    auto session = session_ ? std::expected<std::string, std::string>(*session_) : session_id_for(opt_.session_id);
    done = session ? set_up_perch(id, opt_.mode, PidValue::Number(platform::process::current_pid()),
                                  std::move(*session), state_for(opt_.live, opt_.psyche))
                   : std::unexpected(std::move(session.error()));
  } else if (!present(ready_) && !opt_.bring_online) {
    common::diagnostics::err_line(fmt::format(kStopped, id));
    return Prepared::Stopped;
  } else {
    if (!present(ready_)) done = make_ready(id);
    if (done) done = refresh_record(id, std::move(*info));
  }
  if (!done) {
    common::diagnostics::err_line(done.error());
    return Prepared::Failed;
  }
  return Prepared::Ready;
}

std::expected<void, std::string> Poller::open_listener() {
  // However short the accept timeout asked for, a pass waits this long: --timeout 0 must not spin.
  auto timeout = std::clamp<std::uint64_t>(opt_.timeout_ms, kMinAcceptMs, std::numeric_limits<std::int32_t>::max());
  auto l = common::listener::PerchListener::create(opt_.id, std::chrono::milliseconds(timeout));
  if (!l) return std::unexpected(l.error());
  listener_.emplace(std::move(*l));
  return {};
}

std::optional<fs::path> Poller::due_handoff(bool force) {
  if (!may_hand_off_) return std::nullopt;
  auto now = common::time::now_monotonic();
  if (!force && now - last_handoff_check_ < kHandoffCheckEvery) return std::nullopt;
  last_handoff_check_ = now;
  return common::handoff::handoff_available();
}

std::optional<int> Poller::hand_off(const fs::path& exe) {
  // The successor owns the perch from here: our going away must not touch its row or record,
  // and our socket closes so senders queued on it spool instead.
  if (listener_) {
    listener_->release();
    listener_.reset();
  }
  // The successor takes the perch's lock in its turn.
  lock_.reset();
  auto args = yav::poll_support::argv_rewrite(opt_.id, opt_.live, opt_.psyche);
  auto status = common::handoff::spawn_and_wait_inherit_stdio(exe, args, {{common::handoff::HANDOFF_CHILD_ENV, "1"}});
  if (status) return *status;
  common::diagnostics::err_line(fmt::format(kHandoffFailed, common::utf8::from_path(exe), status.error()));
  may_hand_off_ = false;
  (void)lock_perch();
  return std::nullopt;
}

void Poller::fire_alarms() {
  auto now = common::time::now_monotonic();
  auto mtime = mtime_of(pulse_path_);
  if (mtime != alarms_mtime_ || now - alarms_loaded_ >= kAlarmReloadEvery) {
    auto loaded = yav::new_alarm::load_with_mtime(pulse_path_);
    alarms_ = std::move(loaded.entries);
    alarms_mtime_ = loaded.mtime;
    alarms_loaded_ = now;
  }
  if (alarms_.empty() || !alarm_retry_.may_try(now)) return;
  auto before = alarms_.size();
  yav::new_alarm::drain_due_into_cache(alarms_, opt_.id, pulse_path_, alarm_retry_.report());
  if (alarms_.size() != before) alarms_mtime_ = mtime_of(pulse_path_);
  // A due alarm still in the list could not be spooled: try again later, not at every pass.
  const std::int64_t secs = common::time::now_secs_checked();
  alarm_retry_.after_pass(std::ranges::any_of(alarms_, [&](const auto& e) { return e.epoch <= secs; }), now);
}

void Poller::announce_drop_files() {
  auto found = yav::poll_support::scan_drop_files(cwd_, opt_.id);
  std::map<std::string, yav::poll_support::AnnouncedDrop> seen;
  const std::string psyche = common::id_validate::psyche_id(opt_.id);
  const auto now = common::time::now_monotonic();
  for (auto& [kind, path] : found) {
    auto mtime = mtime_of(common::utf8::to_path(path));
    auto it = announced_.find(kind);
    std::optional<yav::poll_support::AnnouncedDrop> last;
    if (it != announced_.end()) last = it->second;
    // A change at the next pass; an unchanged file again now and then while it is still there.
    if (yav::poll_support::drop_file_due(last, path, mtime, now)) {
      common::delivery::deliver_body(psyche, opt_.id, yav::poll_support::compose_file_drop_event(kind, path, opt_.id));
      seen.emplace(kind, yav::poll_support::AnnouncedDrop{path, mtime, now});
    } else {
      seen.emplace(kind, *last);
    }
  }
  announced_ = std::move(seen);
}

std::optional<Poller::Stamp> Poller::spool_stamp() const {
  auto stamp = common::spool::files_stamp(opt_.id, yavery_);
  if (!stamp.front()) return std::nullopt;  // no spool at all: nothing waits
  return stamp;
}

bool Poller::asked_to_end() {
  if (order_.stopping()) return true;
  if (!platform::console::stop_requested()) return false;
  // A line the writer has put out by now is held, and so goes to the hooks with the stop.
  if (order_.pending()) (void)collect(std::chrono::milliseconds(0));
  if (common::trace::enabled()) {
    const auto held = order_.held_for(common::time::now_monotonic());
    common::trace::line("yav", fmt::format("perch {}: asked to end, {}", opt_.id,
                                           held ? fmt::format("its line held for {} ms",
                                                              std::chrono::duration_cast<std::chrono::milliseconds>(*held).count())
                                           : order_.pending() ? std::string("its line still being written")
                                                              : std::string("no line pending")));
  }
  carry_out(order_.stop());
  return true;
}

bool Poller::store(const common::listener::Delivery& delivery) {
  if (!ensure_spool()) return false;
  auto [from, body] = split_payload(delivery.text());
  if (!common::spool::store_waiting(*spool_, opt_.id, from, body)) return false;
  order_.rows_wait();
  spool_seen_.reset();  // look at the next pass, however coarse the file times
  return true;
}

std::string Poller::line_of(std::string_view received) const {
  std::string line = yav::poll_support::emit_event_line(received);
  return order_.monitor() ? yav::monitor_line::shown(line) : line;
}

std::optional<std::int64_t> Poller::store_claimed(std::string_view from, std::string_view body) {
  if (!ensure_spool()) return std::nullopt;
  auto id = common::spool::store_claimed(*spool_, opt_.id, from, body);
  if (!id) return std::nullopt;
  spool_seen_.reset();  // look at the next pass, however coarse the file times
  return *id;
}

Poller::Went Poller::take(common::listener::Delivery& delivery) {
  // A complete frame is taken whether or not its sender still waits: most senders write one
  // frame and close. Only our own send that gave up waiting has spooled a copy too; that rare
  // message then arrives twice, never not at all.
  if (asked_to_end() || order_.frame(common::time::now_monotonic(), spool_moved()) != yav::line_order::Frame::Print) {
    // Unacknowledged when it cannot be stored: a waiting sender then spools it itself.
    if (store(delivery)) delivery.acknowledge();
    return Went::On;
  }
  auto [from, body] = split_payload(delivery.text());
  std::string line = line_of(delivery.text());
  yav::line_order::Line message;
  message.announced = order_.form(line) == yav::line_order::Form::Announced;
  if (order_.store_before_line()) {
    // Stored, claimed by this poll, before it is acknowledged: should its line never reach the
    // model, the hooks give it from the spool. Unstored, the sender spools it itself.
    auto id = store_claimed(from, body);
    if (!id) return Went::On;
    delivery.acknowledge();
    message.row = *id;
  } else {
    unstored_.emplace(Unstored{std::move(delivery), from, body});
  }
  return show(std::move(line), message, from, body.size());
}

void Poller::carry_out(const yav::line_order::Step& step) {
  using yav::line_order::Do;
  const std::int64_t row = step.line.row;
  // Row 0: the line's message is the frame this poll keeps, stored nowhere yet.
  const bool frame = row == 0;
  bool done = true;
  switch (step.what) {
    case Do::None: return;
    case Do::Flag:
      if (frame && unstored_) {
        unstored_->frame.acknowledge();
        unstored_.reset();
      }
      // Flagged before anything else is printed (the claim keeps it ours meanwhile).
      if (!frame) done = common::spool::mark_delivered(*spool_, {row}).has_value();
      break;
    case Do::ToHooks:
      // Until it is handed over the claim stays, so nobody shows the row again meanwhile.
      if (!frame) done = common::spool::hand_to_hooks(*spool_, opt_.id, row).has_value();
      break;
    case Do::GiveBack:
      if (frame && unstored_) {
        // Not delivered: kept waiting in the spool, and only then acknowledged, so a sender that
        // waits does not spool it again and one that has closed (or is about to) loses nothing.
        // Unstored, it stays unacknowledged and a waiting sender spools it itself.
        if (store(unstored_->frame)) unstored_->frame.acknowledge();
        unstored_.reset();
      } else if (!frame && spool_ && !hold_) {
        (void)common::spool::release_claim(*spool_, row);
      }
      break;
    case Do::Park: {
      if (!unstored_) return;
      auto id = store_claimed(unstored_->from, unstored_->body);
      // Unstored, the sender spools it itself once its wait ends.
      order_.parked(id);
      if (id) unstored_->frame.acknowledge();
      unstored_.reset();
      done = id.has_value();
      break;
    }
    case Do::Keep: common::diagnostics::err_line(fmt::format("{}{}", kHeldRowTag, row)); break;
  }
  order_.finished(step, done);
}

Poller::Went Poller::collect(std::chrono::milliseconds limit) {
  if (!order_.pending()) return Went::On;
  const auto state = out_.wait(limit);
  const auto now = common::time::now_monotonic();
  switch (state) {
    case yav::poll_output::Writer::State::Written:
      carry_out(order_.out(now));
      return Went::Printed;
    case yav::poll_output::Writer::State::Failed:
      carry_out(order_.not_out());
      return Went::OutputGone;
    case yav::poll_output::Writer::State::Withheld: carry_out(order_.not_out()); break;
    case yav::poll_output::Writer::State::Busy:
    case yav::poll_output::Writer::State::Idle: break;
  }
  carry_out(order_.due(now));
  return order_.pending() ? Went::Halted : Went::On;
}

Poller::Went Poller::show(std::string line, yav::line_order::Line message, std::string_view from, std::size_t size) {
  if (message.announced) line = yav::monitor_line::announcement(from, message.row, size);
  if (asked_to_end()) {
    // Nothing starts once asked to end: the message waits as it was.
    carry_out({yav::line_order::Do::GiveBack, message});
    return Went::Halted;
  }
  order_.started(common::time::now_monotonic(), message);
  out_.start(std::move(line));
  const Went went = collect(yav::line_order::kLineGrace);
  (void)asked_to_end();
  return went;
}

Poller::Went Poller::show_row(const common::spool::SpooledMessage& message) {
  auto claimed = common::spool::claim_for_showing(*spool_, message.id);
  if (!claimed) return Went::Halted;
  if (!*claimed) return Went::On;  // taken or begun by a hook meanwhile
  std::string line = line_of(common::spool::drained_text(message.from_id, message.body));
  return show(std::move(line), {message.id, order_.form(line) == yav::line_order::Form::Announced},
              message.from_id, message.body.size());
}

bool Poller::ensure_spool() {
  if (spool_) return true;
  auto db = common::spool::open_spool(opt_.id, yavery_);
  if (!db) return false;
  // A flag lost with the machine's power only repeats a row; a flag is never worth a sync.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  // A frame's store gives up before its sender stops waiting for the acknowledgement, so that a
  // store that cannot be made leaves the message to the sender instead of to both.
  (void)db->set_busy_timeout(static_cast<int>(kStoreLimit.count()));
  // This poll holds the perch: a claim left in the spool is from a poll that has died.
  (void)common::spool::clear_claims(*db);
  spool_.emplace(std::move(*db));
  return true;
}

void Poller::retry_failed() {
  if (!order_.retrying() || !ensure_spool()) return;
  for (const auto& step : order_.retries()) carry_out(step);
}

Poller::Went Poller::print_spooled() {
  auto now = common::time::now_monotonic();
  // Nothing more is printed while a line is pending, while the monitor rests, or once asked to end.
  if (!order_.may_start(now)) return Went::On;
  auto stamp = spool_stamp();
  // Unchanged files hold nothing new: an idle poll neither opens nor touches the spool. A look
  // now and then covers file systems whose times are coarse.
  const bool recheck = held_elsewhere_ && now >= *held_elsewhere_;
  if (stamp == spool_seen_ && now - spool_looked_ < kSpoolRelookEvery && !recheck) return Went::On;
  held_elsewhere_.reset();
  if (!stamp) {
    spool_seen_ = stamp;
    order_.spool_empty();
    return Went::On;
  }
  spool_looked_ = now;
  if (!ensure_spool()) return Went::On;
  Went result = Went::On;
  std::int64_t after = 0;
  for (;;) {
    // Taken before the look: whatever is written after it changes the stamp for the next pass.
    auto before = spool_stamp();
    auto batch = common::spool::peek_batch_non_deferred(*spool_, after, opt_.once ? 1 : kSpoolBatch);
    if (!batch) return result;
    if (batch->empty()) {
      spool_seen_ = before;
      order_.spool_empty();
      // Senders and hooks never checkpoint on their way out: the poll, which stays, moves what it
      // took into the database, so the next short process finds a short log.
      if (result == Went::Printed) (void)spool_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return result;
    }
    order_.rows_wait();
    for (const auto& message : *batch) {
      if (!order_.may_start(common::time::now_monotonic())) return result;
      after = message.id;
      // Senders waiting meanwhile are served between rows instead of timing out and spooling;
      // with rows still waiting, the line order stores them behind those.
      while (auto delivery = opt_.once || order_.stopping() ? std::nullopt : listener_->accept_ready()) {
        if (take(*delivery) == Went::OutputGone) return Went::OutputGone;
      }
      if (hold_) {
        // Left unclaimed and undelivered: the wrapper flags it once it has had it answered.
        return show(line_of(common::spool::drained_text(message.from_id, message.body)), {message.id, false},
                    message.from_id, message.body.size());
      }
      // Shown elsewhere right now: what came after it waits for it. Until the spool moves, or the
      // next look a pass later, there is nothing more to do here.
      if (message.claimed) {
        spool_seen_ = before;
        held_elsewhere_ = common::time::now_monotonic() + std::chrono::milliseconds(kPassMs);
        return result;
      }
      // Begun by the hooks, which carry it on.
      if (message.shown > 0) continue;
      switch (show_row(message)) {
        case Went::Printed: result = Went::Printed; break;
        case Went::On: break;
        case Went::Halted: return result;
        case Went::OutputGone: return Went::OutputGone;
      }
      if (opt_.once && result == Went::Printed) return result;
    }
  }
}

int Poller::run() {
  const bool wrapped = under_wrapper();
  may_hand_off_ = opt_.may_hand_off && !yav::poll_support::is_handoff_child();
  hold_ = wrapped && opt_.psyche && opt_.once;
  order_ = yav::line_order::LineOrder(under_monitor(opt_.once, wrapped), hold_);
  if (auto status = take_up_perch(wrapped)) return *status;
  // Made only for a poll that listens: the pulse directory is created on the way.
  pulse_path_ = yav::new_alarm::pulse_path(opt_.id);
  return listen(wrapped);
}

std::optional<int> Poller::take_up_perch(bool wrapped) {
  const std::string& id = opt_.id;
  // Under a wrapper the deferral leaves the perch exactly as it was before this poll.
  if (wrapped && due_handoff(true)) {
    common::diagnostics::err_line(fmt::format("{}{}", kHandoffDeferTag, id));
    return HANDOFF_DEFER_EXIT_CODE;
  }
  // Refused before the perch's directory or lock is made: a refusal leaves the home as it was.
  if (auto status = refusal()) return *status;
  // Before the record is touched: a running poll keeps its row and record.
  switch (lock_perch()) {
    case Locked::Ours: break;
    case Locked::Failed: return 1;
    case Locked::Elsewhere:
      if (opt_.ring_reply) {
        common::diagnostics::out_line(fmt::format(kRingElsewhere, id));
        return 0;
      }
      common::diagnostics::err_line(fmt::format(kAlreadyPolled, id));
      return wrapped ? PERCH_HELD_EXIT_CODE : 1;
  }
  switch (prepare_perch()) {
    case Prepared::Ready: break;
    case Prepared::Stopped: return 1;
    case Prepared::Failed: return 1;
  }
  if (!wrapped) {
    if (auto exe = due_handoff(true)) {
      if (auto status = hand_off(*exe)) return *status;
    }
  }
  platform::console::catch_stop_requests();
  if (auto l = open_listener(); !l) {
    common::diagnostics::err_line(l.error());
    return 1;
  }
  return std::nullopt;
}

std::optional<int> Poller::hand_off_if_due(bool wrapped) {
  auto exe = due_handoff(false);
  if (!exe) return std::nullopt;
  if (wrapped) {
    listener_->release();
    common::diagnostics::err_line(fmt::format("{}{}", kHandoffDeferTag, opt_.id));
    return HANDOFF_DEFER_EXIT_CODE;
  }
  if (auto status = hand_off(*exe)) return *status;
  if (auto l = open_listener(); !l) {
    common::diagnostics::err_line(l.error());
    return 1;
  }
  return std::nullopt;
}

int Poller::listen(bool wrapped) {
  std::optional<std::chrono::milliseconds> pulse;
  if (opt_.pulse_interval_secs) {
    // Beyond a century the interval never runs out anyway; the cap keeps the arithmetic in range.
    pulse = std::chrono::milliseconds(std::min<std::uint64_t>(*opt_.pulse_interval_secs, kMaxPulseSecs) * 1000);
  }
  auto last_printed = common::time::now_monotonic();

  // Ending of itself, the poll gives a line still on its way a moment, and a line out counts as
  // shown: the reader reads to the end. Asked to end, the line order has settled it already.
  auto end = [&](int status) {
    if (order_.pending() && !order_.stopping()) {
      (void)collect(std::chrono::duration_cast<std::chrono::milliseconds>(kEndGrace));
      carry_out(order_.ending());
    }
    retry_failed();
    return status;
  };
  // What a step came to: the status to end with, nullopt to go on.
  auto after = [&](Went went) -> std::optional<int> {
    switch (went) {
      case Went::Printed:
        last_printed = common::time::now_monotonic();
        if (opt_.once) return end(0);
        break;
      case Went::OutputGone: return end(1);
      case Went::On:
      case Went::Halted: break;
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto status = after(collect(std::chrono::milliseconds(0)))) return *status;
    retry_failed();
    // Asked to end: the listener's going away deletes the row and marks the record.
    if (order_.stopping()) return end(0);
    // Stopped or cleaned up from outside: the perch no longer wants a listener.
    if (!present(ready_)) return end(0);
    if (!order_.pending())
      if (auto status = hand_off_if_due(wrapped)) return *status;

    fire_alarms();
    if (opt_.live && !opt_.psyche) announce_drop_files();

    if (auto status = after(print_spooled())) return *status;
    if (order_.stopping()) return end(0);

    const auto now = common::time::now_monotonic();
    std::uint64_t wait_ms = order_.pending() ? kStuckPassMs : kPassMs;
    // The pending line's window, or the end of the monitor's rest while rows wait for it; rows that
    // wait behind another process's line only at the next look.
    const bool moved = spool_moved();
    auto wake = order_.next_wake(moved);
    if (wake && held_elsewhere_ && !moved && !order_.pending()) wake = std::max(*wake, *held_elsewhere_);
    if (wake && *wake > now) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = std::min<std::uint64_t>(wait_ms, static_cast<std::uint64_t>(until));
    } else if (wake) {
      wait_ms = 0;
    }
    if (pulse && !order_.pending()) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_printed);
      if (idle >= *pulse) {
        return out_.write(pulse_trigger_line()) ? 0 : 1;
      }
      wait_ms = std::min(wait_ms, static_cast<std::uint64_t>((*pulse - idle).count()));
    }
    auto deadline = yav::poll_support::compute_loop_deadline(wait_ms, yav::new_alarm::next_pulse_epoch(alarms_));
    auto delivery = listener_->accept_blocking_until(deadline);
    if (asked_to_end()) {
      // Taken before the request was read: stored, for the hooks or the next poll.
      if (delivery) (void)take(*delivery);
      return end(0);
    }
    if (delivery)
      if (auto status = after(take(*delivery))) return *status;
  }
}

}  // namespace

PerchState state_for(bool live, bool psyche) {
  if (psyche) return PerchState::Psyche;
  if (live) return PerchState::Live;
  return PerchState::Listener;
}

std::expected<std::string, std::string> session_id_for(const std::optional<std::string>& given) {
  std::optional<std::string> id = given;
  const char* source = "--session-id";
  if (!id) {
    if (auto env = platform::env::get("YAV_SESSION_ID"); env && !env->empty()) {
      id = std::move(*env);
      source = "YAV_SESSION_ID";
    }
  }
  if (!id) return common::yavery::generate_session_id();
  // A record naming an id that no hook looks up would take the perch's messages out of reach.
  if (!common::session_perch::usable_session_id(*id)) return std::unexpected(fmt::format(kBadSession, source));
  return std::move(*id);
}

namespace {

// The working directory a Live perch records; nullopt for other perches or when it cannot be read.
std::optional<std::string> recorded_cwd(PerchState state) {
  if (state != PerchState::Live) return std::nullopt;
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return std::nullopt;
  return common::yavery::to_forward_slash(here);
}

std::expected<void, std::string> write_ready_record(std::string_view id, const InfoJson& info) {
  if (auto w = common::types::write_info(id, info); !w) {
    return std::unexpected(fmt::format(kWriteFailed, id, w.error()));
  }
  record_project_history(id);
  return make_ready(id);
}

}  // namespace

std::expected<void, std::string> set_up_perch(std::string_view id, std::string_view mode, PidValue pid,
                                              std::string session_id, PerchState state) {
  const fs::path dir = common::yavery::perch_dir(id);
  if (auto ec = platform::fs::create_private_dirs(dir)) {
    return std::unexpected(
        fmt::format("error: cannot create perch {}: {}", common::utf8::from_path(dir), ec.message()));
  }
  InfoJson info = InfoJson::make(std::string(id), std::string(mode), 0, std::move(session_id), state,
                                 std::nullopt, recorded_cwd(state));
  if (auto parent = common::process::get_parent_pid()) info.set_parent(*parent);
  // Only this process's own start is known to go with a numeric pid.
  if (pid == PidValue::Number(platform::process::current_pid())) info.set_own_pid();
  else info.pid = std::move(pid);
  return write_ready_record(id, info);
}

std::expected<void, std::string> adopt_perch(std::string_view id, InfoJson info, std::string session_id,
                                             PerchState state) {
  info.state = state;
  info.session_id = std::move(session_id);
  // The session that recorded it may be long gone: its parent would tell a wrapper Self has left.
  // A caller whose own parent has gone (the Spine, detached, on Windows) is no session: the
  // record keeps the parent it names.
  if (auto parent = common::process::get_parent_pid(); parent && platform::process::is_alive(*parent))
    info.set_parent(*parent);
  if (auto cwd = recorded_cwd(state)) info.cwd = std::move(cwd);
  return write_ready_record(id, info);
}

std::string pulse_trigger_line() {
  return fmt::format("{}{}{}", kPulseTriggerPrefix, common::time::format_utc_z(common::time::now_secs_checked()),
                     kPulseTriggerSuffix);
}

int run(const Options& options) {
  if (auto v = common::id_validate::validate_id(options.id); !v) {
    common::diagnostics::err_line("error: " + v.error().message());
    return 1;
  }
  // What it printed would reach nobody, and the sender would count it as delivered.
  if (platform::console::missing_at_start().output) {
    common::diagnostics::err_line(fmt::format(kNoOutput, options.id));
    return 1;
  }
  return Poller(options).run();
}

int run_setup(const std::string& id, const std::string& mode) {
  if (auto v = common::id_validate::validate_id(id); !v) {
    common::diagnostics::err_line("error: " + v.error().message());
    return 1;
  }
  auto session = session_id_for(std::nullopt);
  if (!session) {
    common::diagnostics::err_line(session.error());
    return 1;
  }
  if (auto s = set_up_perch(id, mode, PidValue::Text(kBusyPid), std::move(*session), PerchState::Listener); !s) {
    common::diagnostics::err_line(s.error());
    return 1;
  }
  (void)common::diagnostics::out_line(fmt::format(kSetupDone, id, mode));
  return 0;
}

}  // namespace yav::poll
