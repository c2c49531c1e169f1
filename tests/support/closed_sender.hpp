#pragma once
// Test-only: a sender that writes its bytes and closes at once, with its close held back, so that
// a listener meets it closed by its process but not yet through its close however late it looks.
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace test_support {

// Connects to `to`, writes `bytes` and closes at once. So much of them is left unsent (the
// listener reads nothing before it looks) that the close waits behind them until the listener
// reads. nullopt when done; else why it cannot be done here, for a test's skip line.
std::optional<std::string> write_and_close_held(const platform::socket::Address& to, std::string_view bytes);

}  // namespace test_support
