/*
 * Answers with the reason alone: neither parameter is read and no socket is touched.
 */
#include "support/closed_sender.hpp"

namespace test_support {

std::optional<std::string> write_and_close_held(const platform::socket::Address&, std::string_view) {
  return "a close cannot be held back behind unsent bytes from here on Windows";
}

}  // namespace test_support
