#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>

#include "platform/posix/read_appending.hpp"
#include "platform/utf8.hpp"

namespace platform::console {

namespace {

volatile std::sig_atomic_t g_stop = 0;

MissingStreams g_missing;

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

void keep_stop_requests_off_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, sig);
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

MissingStreams open_missing_standard_streams() {
  bool* missing[3] = {&g_missing.input, &g_missing.output, &g_missing.error};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *missing[fd] = true;
    // The lowest free descriptor is this one, since those below it are open by now.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got > fd) {
      (void)::dup2(got, fd);
      (void)::close(got);
    }
  }
  return g_missing;
}

MissingStreams missing_at_start() { return g_missing; }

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

StdinText read_stdin(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  StdinText out;
  std::size_t chunk = 1024;
  // The clock starts at the first wait: a hook's input is there at once, and a process's first
  // look at the clock costs it two page faults.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    // poll first: a read on an open pipe with nothing in it would wait for ever.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + timeout;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      if (left.count() <= 0) {
        out.end = StdinEnd::deadline;
        return out;
      }
      ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    }
    if (ready < 0 && errno != EINTR) {
      out.end = StdinEnd::read_error;
      return out;
    }
    if (ready <= 0) continue;
    const ssize_t n = posix::read_appending(STDIN_FILENO, out.text, std::min(chunk, max_bytes + 1 - out.text.size()));
    if (n > 0) {
      chunk = std::min<std::size_t>(chunk * 2, 1 << 20);
      if (out.text.size() > max_bytes) {
        out.end = StdinEnd::too_large;
        return out;
      }
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR || errno == EAGAIN) continue;
    out.end = StdinEnd::read_error;
    return out;
  }
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform::console
