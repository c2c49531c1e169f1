/*
 * Binds a loopback socket, publishes its address in the registry and hands each frame out as a
 * Delivery that owns its connection. Both waiting calls test the socket for readability and then
 * share accept_message, which checks the peer before it reads a byte. The caller ends the exchange
 * by acknowledging the Delivery or by dropping it. On destruction an unreleased owner withdraws
 * its row and its record before it closes the socket, so senders stop finding the address first.
 */
#include "common/listener.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/socket_stream.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/yavery.hpp"
#include "platform/process.hpp"

namespace common::listener {

namespace sk = platform::socket;

namespace {

constexpr std::int64_t kMaxWaitMs = std::numeric_limits<std::int32_t>::max();

// A zero or negative timeout becomes 1 ms; the upper bound keeps the value within the int32 that
// wait_ms returns.
std::uint32_t clamp_timeout(std::chrono::milliseconds timeout) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout.count(), 1, kMaxWaitMs));
}

}  // namespace

// The write gets a fresh deadline counted from now, not what is left of the frame's, and its
// result is dropped because the connection closes either way.
void Delivery::acknowledge() {
  if (!connection_.valid()) return;
  (void)sk::write_all(connection_, std::string_view(&kAcknowledgement, 1), Clock::now() + kFrameReadLimit);
  connection_.close();
}

std::int32_t wait_ms(Clock::time_point deadline, Clock::time_point now, std::uint32_t timeout_ms) {
  // With 300 ms left and a timeout of 500 the wait is 300. The cast drops fractions, so 0.4 ms
  // left counts as 0, as a passed deadline does, and the clamp below raises both to 1.
  std::int64_t to_deadline =
      deadline <= now ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  std::int64_t wait = std::min<std::int64_t>(to_deadline, timeout_ms);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(wait, 1, kMaxWaitMs));
}

std::expected<PerchListener, std::string> PerchListener::create(std::string id,
                                                                 std::chrono::milliseconds accept_timeout) {
  PerchListener l;
  l.yavery_dir_ = yavery::yavery_dir();
  l.info_path_ = yavery::info_file(id);
  auto socket = sk::listen_loopback();
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error()));
  auto address = sk::local_address(*socket);
  if (!address) return std::unexpected(fmt::format("Failed to get local address: {}", address.error()));
  // Opened first, so that registering is not the last connection to close either.
  if (auto db = registry::open_registry(l.yavery_dir_)) l.registry_ = std::move(*db);
  if (auto r = registry::register_agent(id, sk::to_string(*address), l.yavery_dir_); !r)
    return std::unexpected(fmt::format("Failed to register address: {}", r.error()));
  // Moved only now, because registering above still reads id.
  l.id_ = std::move(id);
  l.listener_ = std::move(*socket);
  l.address_ = *address;
  l.accept_timeout_ms_ = clamp_timeout(accept_timeout);
  l.pid_ = platform::process::current_pid();
  // Set last: a failure return before this point destroys l without touching the registry or the
  // record.
  l.owner_ = true;
  return l;
}

// A defaulted move would copy owner_ and leave it true in both objects, so the moved-from one
// would run the teardown as well. The exchange leaves one owner.
PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      yavery_dir_(std::move(other.yavery_dir_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      frame_read_limit_(other.frame_read_limit_),
      listener_(std::move(other.listener_)),
      address_(other.address_),
      registry_(std::move(other.registry_)),
      pid_(other.pid_),
      released_(other.released_),
      owner_(std::exchange(other.owner_, false)) {}

PerchListener::~PerchListener() {
  if (!owner_) return;
  if (!released_) {
    // The registry row goes first: a sender that finds none spools instead of connecting.
    (void)registry::unregister_agent_if_pid(id_, pid_, yavery_dir_);
    mark_perch_busy(info_path_, pid_);
  }
  listener_.close();
}

std::optional<Delivery> PerchListener::accept_blocking_until(Clock::time_point deadline) {
  // One call waits no longer than the accept timeout even when the deadline is further off, so
  // nullopt does not mean that the deadline has passed.
  std::int32_t wait = wait_ms(deadline, Clock::now(), accept_timeout_ms_);
  if (!sk::wait_readable(listener_, wait)) return std::nullopt;
  return accept_message();
}

std::optional<Delivery> PerchListener::accept_ready() {
  if (!sk::wait_readable(listener_, 0)) return std::nullopt;
  return accept_message();
}

std::optional<Delivery> PerchListener::accept_message() {
  auto connection = sk::accept(listener_);
  if (!connection) return std::nullopt;
  auto peer = sk::check_peer_user(*connection);
  // A peer that cannot be confirmed as ours is refused, unless the system can tell nobody: a
  // sender whose close is through before the look has left no owner behind, and another user's
  // looks just the same. An honest sender keeps its end open until the acknowledgement.
  if (peer.user == sk::PeerUser::Other || peer.user == sk::PeerUser::Unknown) {
    trace::line("yav", fmt::format("perch {}: refused a connection not confirmed as ours ({})", id_,
                                   peer.user == sk::PeerUser::Other ? std::string("another user") : peer.detail));
    return std::nullopt;
  }
  if (peer.user == sk::PeerUser::Unverifiable)
    trace::line("yav", fmt::format("perch {}: peer owner unverifiable ({}), accepting", id_, peer.detail));
  // The limit becomes one fixed point in time here, after the peer check, so it covers the frame
  // as a whole.
  socket_stream::SocketStream stream(*connection, Clock::now() + frame_read_limit_);
  auto text = protocol::read_frame(stream);
  // Returning here drops the connection without an acknowledgement, so a sender that waits for one
  // spools its message.
  if (!text) return std::nullopt;
  return Delivery(std::move(*text), std::move(*connection));
}

void mark_perch_busy(const std::filesystem::path& info_path, std::uint32_t owner_pid) {
  auto info = types::read_info_file(info_path);
  // An empty optional compares unequal to every pid, so a record that holds no numeric pid is left
  // alone too.
  if (!info || info->pid.number() != owner_pid) return;
  info->pid = types::PidValue::Text("BUSY");
  (void)types::write_info_file(info_path, *info);
}

}  // namespace common::listener
