#pragma once
// The one fatal stop.
#include <string>
#include <string_view>

namespace common {

// What `fatal()` throws. Not a std::exception, so no handler below the command dispatcher that
// turns ordinary errors into messages can take it for one; the dispatcher alone catches it.
class FatalStop {
 public:
  explicit FatalStop(std::string message) : message_(std::move(message)) {}
  // The one line the dispatcher prints, without its line end.
  const std::string& message() const { return message_; }
  // The status the command ends with (a hook still ends with 0).
  int status() const { return 1; }

 private:
  std::string message_;
};

// Stops the command: throws FatalStop(message), so the stack unwinds (registry rows are taken
// back, children reaped) before the dispatcher prints `message` on standard error and ends.
[[noreturn]] void fatal(std::string_view message);

}  // namespace common
