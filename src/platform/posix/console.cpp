#include "platform/console.hpp"

#include <unistd.h>

#include <csignal>

#include "platform/utf8.hpp"

namespace platform::console {

void init_stdio() {
  // A reader that goes away must not kill us mid-write; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
}

std::optional<std::vector<std::string>> utf8_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string a(argv[i]);
    if (!platform::utf8::is_valid(a)) return std::nullopt;
    out.push_back(std::move(a));
  }
  return out;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace platform::console
