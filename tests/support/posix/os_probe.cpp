/*
 * Gives tests direct control of descriptors, signals, pipes and child processes through POSIX
 * calls and Linux's /proc. The two pipe helpers keep descriptors in unsigned fields as the value
 * plus one where zero has to mean that nothing is open. The child runner opens its streams first,
 * forks, puts them in place in the child and then waits, so a stream that cannot be opened is
 * reported without starting a process.
 */
#include "support/os_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace test_support {

std::uint64_t open_inheritable(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  return fd < 0 ? 0 : static_cast<std::uint64_t>(fd);
}

void close_inheritable(std::uint64_t value) { ::close(static_cast<int>(value)); }

bool handle_names_file(std::uint64_t value, const std::string& file_name) {
  // The links under /proc/self/fd exist only for open descriptors, so a closed or unused value
  // ends in an error and gives false.
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(value), ec);
  return !ec && target.string().ends_with(file_name);
}

bool request_stop(std::uint32_t pid, StopRequest how) {
  const int sig = how == StopRequest::Interrupt ? SIGINT : how == StopRequest::HangUp ? SIGHUP : SIGTERM;
  return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

bool pause_process(std::uint32_t pid, bool pause) {
  return ::kill(static_cast<pid_t>(pid), pause ? SIGSTOP : SIGCONT) == 0;
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

FullFifo::FullFifo(const std::filesystem::path& path) {
  if (!make_fifo(path)) return;
  // The reader must come first: a non-blocking open for writing fails with ENXIO while nobody has
  // the FIFO open for reading, and a blocking one would hang here.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return;
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) {
    ::close(reader);
    return;
  }
  // Whole pages first, then single bytes: a write that finds no room at all fails at once.
  const std::string page(4096, '.');
  for (std::size_t chunk : {page.size(), std::size_t{1}}) {
    for (;;) {
      // A page is no longer than Linux's PIPE_BUF, so this write goes in whole or fails with
      // EAGAIN, which moves the loop on to single bytes.
      const ssize_t n = ::write(writer, page.data(), chunk);
      if (n <= 0) break;
      filling_ += static_cast<std::size_t>(n);
    }
  }
  ::close(writer);
  // Set last, so that ok() stays false after each early return above.
  reader_ = static_cast<std::uint64_t>(reader) + 1;
}

FullFifo::~FullFifo() {
  if (reader_ != 0) ::close(static_cast<int>(reader_ - 1));
}

const std::string& FullFifo::read_more() {
  if (reader_ == 0) return got_;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(reader_ - 1), buf, sizeof buf);
    // Ends on EAGAIN when a writer is connected but nothing waits, and on 0 when no writer has the
    // FIFO open. Neither is final: a later call can find more.
    if (n <= 0) break;
    // The filling comes out before anything written later. With 10 bytes of filling left and 30
    // read, skip is 10 and the last 20 bytes are appended.
    std::size_t skip = std::min(filling_, static_cast<std::size_t>(n));
    filling_ -= skip;
    got_.append(buf + skip, static_cast<std::size_t>(n) - skip);
  }
  return got_;
}

StdinPipe::StdinPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // children must not hold the pipe open themselves
  int saved = ::dup(STDIN_FILENO);
  // The copy that dup2 makes at descriptor 0 has no close-on-exec flag, so children inherit the
  // reading end although the writing end stays here.
  if (saved < 0 || ::dup2(fds[0], STDIN_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (saved >= 0) ::close(saved);
    return;
  }
  ::fcntl(saved, F_SETFD, FD_CLOEXEC);
  ::close(fds[0]);
  saved_ = static_cast<std::uint64_t>(saved);
  writer_ = static_cast<std::uint64_t>(fds[1]) + 1;  // 0 means closed
  ok_ = true;
}

StdinPipe::~StdinPipe() {
  if (!ok_) return;
  // Putting the old input back below also closes this process's last reading end, as dup2 replaces
  // descriptor 0.
  close_writer();
  ::dup2(static_cast<int>(saved_), STDIN_FILENO);
  ::close(static_cast<int>(saved_));
}

bool StdinPipe::write(std::string_view text) {
  if (writer_ == 0) return false;
  while (!text.empty()) {
    ssize_t n = ::write(static_cast<int>(writer_ - 1), text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void StdinPipe::close_writer() {
  if (writer_ != 0) ::close(static_cast<int>(writer_ - 1));
  writer_ = 0;
}

std::optional<int> run_with_streams(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd, const std::array<ChildStream, 3>& streams) {
  // Everything the child needs is made before the fork: after it only system calls are safe.
  std::array<int, 3> from{-1, -1, -1};
  auto close_all = [&] {
    for (int fd : from)
      if (fd >= 0) ::close(fd);
  };
  for (int i = 0; i < 3; ++i) {
    const ChildStream& s = streams[static_cast<std::size_t>(i)];
    if (s.kind == ChildStream::Kind::File) {
      // Input is opened without O_CREAT, so a missing input file makes the whole call return
      // nullopt.
      int flags = i == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
      from[static_cast<std::size_t>(i)] = ::open(s.file.c_str(), flags | O_CLOEXEC, 0600);
    } else if (s.kind == ChildStream::Kind::BrokenPipe) {
      int p[2];
      // With its only reader closed at once, a write to this pipe raises SIGPIPE, or fails with
      // EPIPE where that signal is ignored.
      if (::pipe2(p, O_CLOEXEC) == 0) {
        ::close(p[0]);
        from[static_cast<std::size_t>(i)] = p[1];
      }
    } else {
      // Keeps -1, which the child takes as the order to close this stream.
      continue;
    }
    if (from[static_cast<std::size_t>(i)] < 0) {
      close_all();
      return std::nullopt;
    }
  }
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string dir = cwd.string();
  pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    return std::nullopt;
  }
  // The child leaves by _exit, so it neither runs the test program's exit handlers nor flushes
  // buffers copied by the fork. Status 126 means the directory could not be entered, 127 that the
  // program could not be executed.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < 3; ++i) {
      if (from[static_cast<std::size_t>(i)] >= 0) ::dup2(from[static_cast<std::size_t>(i)], i);
      else ::close(i);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  close_all();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is reported as a shell does it: SIGPIPE, number 13, gives 141.
  return 128 + WTERMSIG(status);
}

}  // namespace test_support
