#include "platform/console.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <signal.h>

#include "platform/utf8.hpp"

namespace platform::console {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_request(int) { g_stop = 1; }

}  // namespace

void catch_stop_requests() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_request;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns early and the loop sees the flag
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

bool stop_requested() { return g_stop != 0; }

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
