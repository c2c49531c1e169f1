#pragma once
// The one way a message reaches a perch: straight to its listener over loopback, acknowledged,
// or else into its spool. Nothing is ever reported to the caller and nothing is printed.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/spool.hpp"

namespace common::delivery {

// Longest wait for a listener to accept the connection.
inline constexpr std::chrono::milliseconds kConnectLimit{2000};
// Longest wait for the frame to be written, and then for the listener's acknowledgement.
inline constexpr std::chrono::milliseconds kAckLimit{5000};

// The sender's waits, and how long the spool's store waits when the listener did not take the
// message. Only a test that must tell a direct delivery from a spooled one on a busy machine waits
// longer than the defaults; a hook waits less (kHookLimits).
struct Limits {
  std::chrono::milliseconds connect = kConnectLimit;
  std::chrono::milliseconds ack = kAckLimit;
  spool::Wait spool = spool::Wait::Crowd;
};

// A hook's: the agent host's session waits for it. A listener on loopback accepts at once and a
// poll acknowledges as soon as its line is printed; one slower than this is stalled or queued
// behind a stalled sender (up to listener::kFrameReadLimit), so the message is stored instead,
// for at most spool::kBriefWait (a listener that still takes it later shows it twice rather than
// never). Connect, frame, acknowledgement and store add up to 1.5 s at the most.
inline constexpr Limits kHookLimits{std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                    spool::Wait::Brief};

// Delivers `body` to perch `target` from `from` (empty: anonymous). Direct delivery counts only
// once the listener acknowledges the frame, and a frame is written only to a listening socket
// confirmed as the registered process's and our user's; every other outcome spools the message.
// A target that is not one path component is dropped. A registration is deleted when the
// connection to it fails and its process is dead, or when its port is held by someone else.
// Error: the spool's, when the message was stored nowhere. Exceptions are not caught here.
std::expected<void, std::string> deliver_message(std::string_view target, std::string_view from,
                                                 std::string_view body, const Limits& limits = {});

// deliver_message, with every failure contained: never throws.
void deliver_body(std::string_view target, std::string_view from, std::string_view body,
                  const Limits& limits = {}) noexcept;
// deliver_body with no sender.
void deliver_body_anonymous(std::string_view target, std::string_view body) noexcept;

}  // namespace common::delivery
