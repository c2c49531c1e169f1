#pragma once
// The receiving end of a perch while a poll runs: a loopback listener whose address is published
// in the registry. It takes one connection at a time and reads one frame from it. A sender that
// waits learns that its message is safe only when the owner acknowledges the frame after
// printing (or storing) it, and spools the message otherwise; one that closes once its frame is
// taken has handed the message over with it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "platform/socket.hpp"

namespace common::listener {

using Clock = std::chrono::steady_clock;

// The byte a listener writes back once the frame's delivery is printed and flushed.
inline constexpr char kAcknowledgement = '\x06';
// Longest time an accepted connection may take to hand over its frame.
inline constexpr std::chrono::milliseconds kFrameReadLimit{1000};
// Wait used when no accept timeout is set.
inline constexpr std::uint32_t kDefaultAcceptTimeoutMs = 500;

// One frame read from a connection that stays open until the frame is acknowledged. Dropping it
// unacknowledged closes the connection, and the sender then spools the message itself.
class Delivery {
 public:
  Delivery(std::string text, platform::socket::Socket connection)
      : text_(std::move(text)), connection_(std::move(connection)) {}
  Delivery(Delivery&&) noexcept = default;
  Delivery& operator=(Delivery&&) noexcept = default;

  // The frame's whole payload, sender line and final line feed included.
  const std::string& text() const { return text_; }
  // Tells the sender the message is safe (call after its EVENT line is printed and flushed), then
  // closes the connection. A sender that has gone already is no error; a second call does nothing.
  void acknowledge();

 private:
  std::string text_;
  platform::socket::Socket connection_;
};

// The wait of one accept call: min(time to `deadline` in whole ms, `timeout_ms`), kept within
// 1 ms and 2^31-1 ms so no value makes the caller spin.
std::int32_t wait_ms(Clock::time_point deadline, Clock::time_point now, std::uint32_t timeout_ms);

class PerchListener {
 public:
  // Binds 127.0.0.1 on a port the system chooses and registers it for `id` in the yavery directory.
  // Errors: "Failed to bind TCP listener: {}", "Failed to get local address: {}", "Failed to
  // register address: {}"; nothing stays registered after a failure.
  static std::expected<PerchListener, std::string> create(std::string id, std::chrono::milliseconds accept_timeout);

  // Going away, unless released: deletes the registry row and marks the record "BUSY", each only
  // while it still names this process (a newer poll of the same perch keeps both). Then closes
  // the socket, so every connection still queued fails and its sender spools.
  ~PerchListener();
  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&&) = delete;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;

  // Waits for a connection for at most wait_ms(deadline, now, accept timeout), then takes it as
  // accept_message does. nullopt when nothing usable came.
  std::optional<Delivery> accept_blocking_until(Clock::time_point deadline);
  // Takes a connection only when one is pending already; never waits for one.
  std::optional<Delivery> accept_ready();
  // Accepts one pending connection and reads one frame within the frame read limit. A peer not
  // confirmed to run as our user is closed unread, with a trace line: another user's, and one
  // whose close is through before the look, which names no owner any more (one still closing is
  // judged by the owner the kernel keeps for it, as root and as any other user). Where the system
  // names no owner for any connection it is taken, with a trace line. nullopt for no connection,
  // a refused peer or a frame that cannot be read.
  std::optional<Delivery> accept_message();

  // The time a frame may take to arrive, kFrameReadLimit unless set otherwise (a test of the
  // largest frame on a loaded machine).
  void set_frame_read_limit(std::chrono::milliseconds limit) { frame_read_limit_ = limit; }

  // From now on going away leaves the registry row and the record exactly as they are.
  void release() { released_ = true; }
  bool released() const { return released_; }

  const std::string& id() const { return id_; }
  const std::filesystem::path& info_path() const { return info_path_; }
  std::uint32_t accept_timeout_ms() const { return accept_timeout_ms_; }
  // The registered address.
  const platform::socket::Address& address() const { return address_; }

 private:
  PerchListener() = default;

  std::string id_;
  std::filesystem::path yavery_dir_;
  std::filesystem::path info_path_;
  std::uint32_t accept_timeout_ms_ = kDefaultAcceptTimeoutMs;
  std::chrono::milliseconds frame_read_limit_ = kFrameReadLimit;
  platform::socket::Socket listener_;
  platform::socket::Address address_;
  // Held open while listening: the registry's WAL files then outlive each sender's connection,
  // so a send neither creates nor deletes them.
  std::optional<sqlite::Database> registry_;
  std::uint32_t pid_ = 0;
  bool released_ = false;
  bool owner_ = false;  // false once moved from
};

// Rewrites the record at `info_path` with pid "BUSY" through the atomic record writer, but only
// while it names `owner_pid`. A missing or unreadable record is left alone; never reports an error.
void mark_perch_busy(const std::filesystem::path& info_path, std::uint32_t owner_pid);

}  // namespace common::listener
