#include "common/delivery.hpp"

#include "common/listener.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/registry_snapshot.hpp"
#include "common/socket_stream.hpp"
#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "platform/socket.hpp"

namespace common::delivery {

namespace sk = platform::socket;

namespace {

enum class Direct { Delivered, NotConnected, Impostor, Failed };

// A stalled connection ahead in the listener's queue holds it at most the frame read limit, so a
// sender behind it still hears the acknowledgement in time.
static_assert(listener::kFrameReadLimit < kAckLimit);

// Every listener is a poll of this program.
constexpr std::string_view kProgramName = "yav";

// Sends one frame and waits for the acknowledgement. Without it the message may have been lost
// with a poll that ended or was killed, so the caller spools it. Nothing is written until the
// socket listening there is confirmed to be the registered process's and ours: a stale row's
// port may have been taken by anyone since.
Direct send_direct(const sk::Address& address, std::optional<std::uint32_t> pid, std::string_view from,
                   std::string_view body, const Limits& limits) {
  auto connection = sk::connect(address, limits.connect);
  if (!connection) return Direct::NotConnected;
  if (!pid || !sk::listener_held_by(address, *pid, kProgramName)) return Direct::Impostor;
  socket_stream::SocketStream stream(*connection, sk::Clock::now() + limits.ack);
  if (!protocol::write_frame(stream, from, body)) return Direct::Failed;
  char ack = 0;
  auto n = sk::read_some(*connection, &ack, 1, sk::Clock::now() + limits.ack);
  return n && *n == 1 && ack == listener::kAcknowledgement ? Direct::Delivered : Direct::Failed;
}

}  // namespace

std::expected<void, std::string> deliver_message(std::string_view target, std::string_view from,
                                                 std::string_view body, const Limits& limits) {
  if (!yavery::is_path_component(target)) return {};
  const std::filesystem::path dir = yavery::yavery_dir();
  // The one look at the registry this send makes; a stale row is removed afterwards through a
  // writing connection of its own.
  const auto looked = registry::lookup_for_send(target, dir);
  const auto [text, pid] = looked.found.value_or(registry::Registration{});
  if (text) {
    if (auto address = sk::parse_address(*text)) {
      switch (send_direct(*address, pid, from, body, limits)) {
        case Direct::Delivered: return {};
        case Direct::NotConnected:
          // Only a registration whose process is gone is stale; a newer one of the same perch stays.
          if (pid && !process::named_by_record(*pid, registry::last_written_file(dir)))
            (void)registry::unregister_agent_if_pid(target, *pid, dir);
          break;
        case Direct::Impostor:
          // The registered poll no longer listens there; a newer registration of the perch stays.
          if (pid) (void)registry::unregister_agent_if_pid(target, *pid, dir);
          break;
        case Direct::Failed: break;
      }
    }
  }
  // Without a registered listener no poll is likely to have the spool open.
  return spool::spool_message(target, from, body, dir,
                              looked.read && !text ? spool::Holders::Unlisted : spool::Holders::Unknown,
                              limits.spool);
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body,
                  const Limits& limits) noexcept {
  try {
    (void)deliver_message(target, from, body, limits);
  } catch (...) {
    // The callers are hooks and wrappers: a failed delivery must never end them.
  }
}

void deliver_body_anonymous(std::string_view target, std::string_view body) noexcept {
  deliver_body(target, "", body);
}

}  // namespace common::delivery
