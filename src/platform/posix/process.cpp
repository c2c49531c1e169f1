#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"

extern char** environ;

namespace platform::process {

namespace fs = std::filesystem;

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

namespace {

// State letter and parent id from /proc/<pid>/stat; the name in parentheses may hold anything,
// so the fields are read after the last ')'.
struct StatLine {
  std::string comm;
  char state = '?';
  std::uint32_t ppid = 0;
};

// Files under /proc are read with read(2): a process can end between the open and the read, which
// then fails with ESRCH (a stream would throw). That process is simply gone.
std::optional<StatLine> read_stat(const std::string& pid_text) {
  auto text = platform::fs::read_file("/proc/" + pid_text + "/stat");
  if (!text) return std::nullopt;
  auto open = text->find('(');
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine st;
  st.comm = text->substr(open + 1, close - open - 1);
  const char* p = text->c_str() + close + 1;
  char state = 0;
  long long ppid = 0;
  if (std::sscanf(p, " %c %lld", &state, &ppid) != 2 || ppid < 0) return std::nullopt;
  st.state = state;
  st.ppid = static_cast<std::uint32_t>(ppid);
  return st;
}

bool pid_in_range(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX); }

}  // namespace

bool is_alive(std::uint32_t pid) {
  // kill(0, 0) would test our own group and 4294967295 would become -1 (every process).
  if (!pid_in_range(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;  // ESRCH, or EPERM: not ours to count
  auto st = read_stat(std::to_string(pid));
  if (st && (st->state == 'Z' || st->state == 'X')) return false;
  return true;
}

std::optional<std::uint64_t> start_stamp(std::uint32_t pid) {
  if (!pid_in_range(pid)) return std::nullopt;
  auto text = platform::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state is field 3 and the start time, in clock ticks since boot, field 22.
  const char* p = text->c_str() + close + 1;
  char state = 0;
  unsigned long long ticks = 0;
  if (std::sscanf(p, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
                  &ticks) != 2)
    return std::nullopt;
  // A zombie has ended; only its parent's wait keeps its row.
  if (state == 'Z' || state == 'X') return std::nullopt;
  return static_cast<std::uint64_t>(ticks);
}

std::optional<std::chrono::system_clock::time_point> start_time(std::uint32_t pid) {
  const auto ticks = start_stamp(pid);
  if (!ticks) return std::nullopt;
  using namespace std::chrono;
  // The moment of boot is taken once: read anew for each process it would differ by the time
  // between two clock reads, and two processes of one clock tick would not compare equal.
  static const std::optional<nanoseconds> booted = []() -> std::optional<nanoseconds> {
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    return (seconds(real.tv_sec) + nanoseconds(real.tv_nsec)) - (seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec));
  }();
  static const long hz = ::sysconf(_SC_CLK_TCK);
  if (!booted || hz <= 0) return std::nullopt;
  const auto since_boot = nanoseconds(static_cast<long long>(*ticks) * (1'000'000'000LL / hz));
  return system_clock::time_point(duration_cast<system_clock::duration>(*booted + since_boot));
}

bool terminate(std::uint32_t pid) {
  if (!pid_in_range(pid) || pid == 1 || pid == current_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool terminate_if_began(std::uint32_t pid, std::chrono::system_clock::time_point began) {
  if (!pid_in_range(pid) || pid == 1 || pid == current_pid()) return false;
  // The pidfd holds this very process: checked after it is open, the start says whose it is.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    // A kernel without pidfds: ids come back only after the whole range, so a check just before
    // the signal is all but as good.
    if (errno != ENOSYS || start_time(pid) != began) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  }
  const bool ok = start_time(pid) == began && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return ok;
}

namespace {

// The row of the process whose /proc directory is named `name`.
std::optional<ProcessEntry> read_entry(const std::string& name) {
  auto st = read_stat(name);
  if (!st) return std::nullopt;
  ProcessEntry row;
  row.pid = static_cast<std::uint32_t>(std::stoul(name));
  row.ppid = st->ppid;
  row.exe_name = st->comm;
  if (auto cmd = platform::fs::read_file("/proc/" + name + "/cmdline"); cmd && !cmd->empty()) {
    std::string arg0 = cmd->substr(0, cmd->find('\0'));
    auto slash = arg0.rfind('/');
    row.arg0_name = slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
  }
  return row;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> snapshot() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto row = read_entry(name)) out.push_back(std::move(*row));
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessEntry> entry(std::uint32_t pid) {
  if (!pid_in_range(pid)) return std::nullopt;
  return read_entry(std::to_string(pid));
}

namespace {

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  auto path = env::get("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::string entry = path->substr(start, end - start);
    start = end + 1;
    // Empty, "." and relative entries would search wherever we happen to run.
    if (entry.empty() || entry.front() != '/') continue;
    fs::path candidate = fs::path(entry) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The child's environment: ours without `remove` and with `env` set on top, or `env` alone.
std::vector<std::string> build_env(const EnvList& env, bool replace, const std::vector<std::string>& remove) {
  std::vector<std::string> out;
  if (!replace) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view key = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& [k, v] : env)
        if (env::same_name(k, key)) overridden = true;
      for (const auto& k : remove)
        if (env::same_name(k, key)) overridden = true;
      if (!overridden) out.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

// Stream wiring for one spawn: -1 leaves the descriptor as inherited, -2 means the null device.
struct Wiring {
  int in = -2, out = -2, err = -2;
};

enum class Kind { Captured, Detached, Inherit };

std::expected<pid_t, std::string> spawn(const fs::path& program, const std::vector<std::string>& args,
                                        const RunOptions& options, const Wiring& wiring, Kind kind) {
  fs::path resolved = program;
  if (!program.has_parent_path()) {
    auto found = find_executable(program.native());
    if (!found) return std::unexpected(errno_text(ENOENT));
    resolved = *found;
  }
  ignore_broken_pipe();

  std::vector<std::string> env_strings = build_env(options.env, options.replace_env, options.env_remove);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings;
  argv_strings.push_back(resolved.native());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  auto wire = [&](int source, int target, int null_flags) {
    if (source == -2)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
    else if (source >= 0)
      posix_spawn_file_actions_adddup2(&fa, source, target);
  };
  wire(wiring.in, 0, O_RDONLY);
  wire(wiring.out, 1, O_WRONLY);
  wire(wiring.err, 2, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &mask);
  if (kind == Kind::Captured) {
    // Its own group, so a watchdog ends whatever it started too.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  } else if (kind == Kind::Detached) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, resolved.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return pid;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Fd in, out, err;
  std::string stdin_text;
  std::size_t output_limit = SIZE_MAX;
  std::mutex mu;
  bool reaped = false;
  bool waited = false;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (state_ && !state_->waited) {
    terminate();
    (void)wait();
  }
}

std::uint32_t Child::pid() const { return static_cast<std::uint32_t>(state_->pid); }

void Child::terminate() {
  std::lock_guard lock(state_->mu);
  // Until we reap it the id (and its group id) cannot be given to another process.
  if (state_->reaped || state_->pid <= 0) return;
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);
}

namespace {

// Keeps what a child writes to its output streams, within the output limit.
class Collector {
 public:
  Collector(Captured& result, std::size_t limit) : result_(result), limit_(limit) {}

  // One read of a stream that poll found ready; its end (or an error) closes it.
  void read_ready(Fd& fd, std::string& into) {
    ssize_t got = ::read(fd.fd, buf_, sizeof buf_);
    if (got > 0)
      keep(into, static_cast<std::size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
      fd.reset();
  }

  // What the child wrote before it ended is still in the pipe; take that and no more.
  void drain_ended(Fd& fd, std::string& into) {
    if (fd.fd < 0) return;
    ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) | O_NONBLOCK);
    for (std::size_t taken = 0; taken < (std::size_t{64} << 20);) {
      ssize_t got = ::read(fd.fd, buf_, sizeof buf_);
      if (got > 0) {
        keep(into, static_cast<std::size_t>(got));
        taken += static_cast<std::size_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    fd.reset();
  }

 private:
  void keep(std::string& into, std::size_t got) {
    std::size_t room = limit_ - std::min(limit_, into.size());
    if (got > room) result_.over_limit = true;
    into.append(buf_, std::min(got, room));
  }

  Captured& result_;
  std::size_t limit_;
  char buf_[65536];
};

// True once the child has exited; it stays unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Writes what the pipe takes of the rest of `text`; closes it once all is written or a write fails.
void feed(Fd& in, const std::string& text, std::size_t& written) {
  ssize_t put = ::write(in.fd, text.data() + written, text.size() - written);
  if (put > 0) written += static_cast<std::size_t>(put);
  if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == text.size()) in.reset();
}

// Feeds standard input and reads both output streams until the child has ended and its pipes
// are drained (or closed).
void pump(Child::State& s, Captured& result) {
  Collector collect(result, s.output_limit);
  std::size_t written = 0;
  if (s.in.fd >= 0) ::fcntl(s.in.fd, F_SETFL, ::fcntl(s.in.fd, F_GETFL) | O_NONBLOCK);
  if (s.in.fd >= 0 && s.stdin_text.empty()) s.in.reset();
  // The child's end tells when it is gone: a grandchild that inherited its output pipes may hold
  // them open for ever, so the end of the child, not the end of the pipes, ends the wait.
  Fd gone(static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0)));
  while (s.out.fd >= 0 || s.err.fd >= 0 || s.in.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_gone = -1;
    if (s.out.fd >= 0) fds[idx_out = n++] = {s.out.fd, POLLIN, 0};
    if (s.err.fd >= 0) fds[idx_err = n++] = {s.err.fd, POLLIN, 0};
    if (s.in.fd >= 0) fds[idx_in = n++] = {s.in.fd, POLLOUT, 0};
    if (gone.fd >= 0) fds[idx_gone = n++] = {gone.fd, POLLIN, 0};
    // Without a pidfd (an old kernel) the end is looked for between short naps.
    int ready = ::poll(fds, n, gone.fd >= 0 ? -1 : 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_out >= 0 && fds[idx_out].revents != 0) collect.read_ready(s.out, result.out);
    if (idx_err >= 0 && fds[idx_err].revents != 0) collect.read_ready(s.err, result.err);
    if (idx_in >= 0 && fds[idx_in].revents != 0) feed(s.in, s.stdin_text, written);
    if ((idx_gone >= 0 && fds[idx_gone].revents != 0) || (gone.fd < 0 && ready == 0 && has_exited(s.pid))) {
      collect.drain_ended(s.out, result.out);
      collect.drain_ended(s.err, result.err);
      s.in.reset();
    }
  }
}

// Waits for the child's end without reaping, then reaps it under the lock that terminate()
// takes. Its exit status, -1 when it could not be read.
int reap(Child::State& s) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(s.mu);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(s.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  s.reaped = true;
  return r == s.pid ? decode_status(status) : -1;
}

}  // namespace

Captured Child::wait() {
  State& s = *state_;
  s.waited = true;
  Captured result;
  pump(s, result);
  result.exit_code = reap(s);
  return result;
}

std::expected<Child, std::string> start_captured(const fs::path& program, const std::vector<std::string>& args,
                                                 const RunOptions& options) {
  auto state = std::make_unique<Child::State>();
  Fd out_w, err_w, in_r;
  if (!make_pipe(state->out, out_w)) return std::unexpected(errno_text(errno));
  if (options.capture_stderr && !make_pipe(state->err, err_w)) return std::unexpected(errno_text(errno));
  if (options.stdin_text && !make_pipe(in_r, state->in)) return std::unexpected(errno_text(errno));
  Wiring w;
  w.out = out_w.fd;
  w.err = options.capture_stderr ? err_w.fd : -2;
  w.in = options.stdin_text ? in_r.fd : -2;
  auto pid = spawn(program, args, options, w, Kind::Captured);
  if (!pid) return std::unexpected(pid.error());
  state->pid = *pid;
  if (options.stdin_text) state->stdin_text = *options.stdin_text;
  if (options.output_limit) state->output_limit = *options.output_limit;
  return Child(std::move(state));
}

std::expected<std::uint32_t, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                         const RunOptions& options) {
  auto pid = spawn(program, args, options, Wiring{}, Kind::Detached);
  if (!pid) return std::unexpected(pid.error());
  // Reap it whenever it ends, so a long-lived parent collects no zombies.
  std::thread([p = *pid] {
    int status;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(*pid);
}

std::expected<int, std::string> run_inherit_stdio(const fs::path& program, const std::vector<std::string>& args,
                                                  const EnvList& env) {
  RunOptions options;
  options.env = env;
  auto pid = spawn(program, args, options, Wiring{-1, -1, -1}, Kind::Inherit);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != *pid) return std::unexpected(errno_text(errno));
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace platform::process
