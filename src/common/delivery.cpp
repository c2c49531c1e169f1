#include "common/delivery.hpp"

#include "common/listener.hpp"
#include "common/process.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/socket_stream.hpp"
#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "platform/socket.hpp"

namespace common::delivery {

namespace sk = platform::socket;

namespace {

// Sends one frame and waits for the acknowledgement. Without it the message may have been lost
// with a poll that ended or was killed, so the caller spools it.
bool send_direct(const sk::Address& address, std::string_view from, std::string_view body, bool* connected) {
  auto connection = sk::connect(address, kConnectLimit);
  *connected = connection.has_value();
  if (!connection) return false;
  socket_stream::SocketStream stream(*connection, sk::Clock::now() + kAckLimit);
  if (!protocol::write_frame(stream, from, body)) return false;
  char ack = 0;
  auto n = sk::read_some(*connection, &ack, 1, sk::Clock::now() + kAckLimit);
  return n && *n == 1 && ack == listener::kAcknowledgement;
}

}  // namespace

void deliver_message(std::string_view target, std::string_view from, std::string_view body) {
  if (!yavery::is_path_component(target)) return;
  const std::filesystem::path dir = yavery::yavery_dir();
  if (auto text = registry::lookup_address(target, dir)) {
    if (auto address = sk::parse_address(*text)) {
      bool connected = false;
      if (send_direct(*address, from, body, &connected)) return;
      if (!connected) {
        // Only a registration whose process is gone is stale; a newer one of the same perch stays.
        auto pid = registry::lookup_pid(target, dir);
        if (pid && !process::is_process_alive(*pid)) (void)registry::unregister_agent_if_pid(target, *pid, dir);
      }
    }
  }
  (void)spool::spool_message(target, from, body, dir);
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) noexcept {
  try {
    deliver_message(target, from, body);
  } catch (...) {
    // The callers are hooks and wrappers: a failed delivery must never end them.
  }
}

void deliver_body_anonymous(std::string_view target, std::string_view body) noexcept {
  deliver_body(target, "", body);
}

}  // namespace common::delivery
