// Measures the messaging path of a built yav on Linux and prints one table, each figure beside a
// floor measured in the same run. Run by scripts/bench.sh, never by the tests. It is a tool beside
// the product, Linux only, so it calls the operating system directly.
//
// Usage: yav_bench YAV TRIVIAL WORKDIR
//   YAV      the yav binary under test
//   TRIVIAL  a static program that exits at once (or sleeps for the seconds given as argument)
//   WORKDIR  an empty scratch directory; each section gets its own KDT_HOME below it
//   then optionally the sections to run (latency, spooled, spool, idle, wrapper, list, hooks, kept,
//   rest, claimed); all by default. Each row's floor is measured interleaved with its own runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_yav, g_trivial;
fs::path g_work;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "yav_bench: %s\n", what.c_str());
  std::exit(1);
}

// Nearest-rank percentile of a copy of `v`.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Stats {
  double p25 = 0, p50 = 0, p75 = 0, p99 = 0;
  std::size_t n = 0;
};
Stats stats(const std::vector<double>& v) { return {pct(v, 25), pct(v, 50), pct(v, 75), pct(v, 99), v.size()}; }

std::string fmt_num(double x) {
  char buf[64];
  if (x >= 100) std::snprintf(buf, sizeof buf, "%.0f", x);
  else if (x >= 10) std::snprintf(buf, sizeof buf, "%.1f", x);
  else std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}
// "median (p25–p75) unit"
std::string fmt_stats(const Stats& s, const char* unit) {
  return fmt_num(s.p50) + " " + unit + " (" + fmt_num(s.p25) + "–" + fmt_num(s.p75) + ")";
}

// "median (min–max) unit", for a handful of rounds
std::string fmt_rounds(const std::vector<double>& v, const char* unit) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt_num(pct(v, 50)) + " " + unit + " (min " + fmt_num(*lo) + ", max " + fmt_num(*hi) + ")";
}

void set_home(const std::string& section) {
  fs::path home = g_work / section;
  fs::create_directories(home);
  setenv("KDT_HOME", home.c_str(), 1);
}

// Starts argv with the given standard streams (-1: /dev/null). The caller keeps its own fds.
pid_t spawn(const std::vector<std::string>& args, int in_fd = -1, int out_fd = -1, int err_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto stream = [&](int fd, int target, int flags) {
    if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, target);
    else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  stream(in_fd, 0, O_RDONLY);
  stream(out_fd, 1, O_WRONLY);
  if (err_fd >= 0 || !std::getenv("YAV_BENCH_STDERR")) stream(err_fd, 2, O_WRONLY);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A pipe whose read end holds `text` (a file, for more than a pipe holds), ready to be a child's
// standard input.
int stdin_with(const std::string& text) {
  if (text.size() > 60000) {
    // More than a pipe holds before anyone reads: a file stands in.
    fs::path file = g_work / "large-stdin";
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0)
      die("stdin file");
    return fd;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
  if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("pipe write");
  close(p[1]);
  return p[0];
}

// Runs `args` to its end with `input` on standard input; its status.
int run(const std::vector<std::string>& args, const std::string& input = {}) {
  int in = stdin_with(input);
  pid_t pid = spawn(args, in);
  close(in);
  return wait_status(pid);
}

// A child whose standard output the driver reads line by line.
class Reader {
 public:
  explicit Reader(const std::vector<std::string>& args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
    fd_ = p[0];
    pid_ = spawn(args, -1, p[1]);
    close(p[1]);
  }
  ~Reader() { stop(); }
  pid_t pid() const { return pid_; }
  // The next line, or nullopt when none came within `timeout_ms` or the stream ended.
  std::optional<std::string> line(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || fd_ < 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, left) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for a line containing `needle`, dropping others; false on timeout.
  bool until(const std::string& needle, int timeout_ms) {
    auto t0 = Clock::now();
    while (ms_since(t0) < timeout_ms) {
      auto l = line(timeout_ms - static_cast<int>(ms_since(t0)));
      if (!l) return false;
      if (l->find(needle) != std::string::npos) return true;
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_status(pid_);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// CPU time used so far by every thread of `pid`, in milliseconds (scheduler statistics, ns exact).
double cpu_ms(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e6;
  }
  return total;
}

std::string event_end(const std::string& body) { return ">" + body + "</EVENT>"; }

// --- floors ------------------------------------------------------------------------------------

// One start of the trivial program, waited for: the floor measured beside each figure, run for
// run, so that a machine whose speed drifts moves both alike.
double floor_once() {
  auto t0 = Clock::now();
  pid_t pid = spawn({g_trivial});
  wait_status(pid);
  return ms_since(t0);
}

std::string ratio_text(const Stats& s, const Stats& floor) { return fmt_num(s.p50 / floor.p50) + "x"; }

std::vector<double> process_start_floor(int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    pid_t pid = spawn({g_trivial});
    wait_status(pid);
    v.push_back(ms_since(t0));
  }
  return v;
}

std::vector<double> tcp_floor(int n) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 16) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("loopback listener");
  char msg[64] = "floor", got[64];
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("loopback connect");
    int a = accept(ls, nullptr, nullptr);
    if (write(c, msg, sizeof msg) != sizeof msg) die("loopback write");
    std::size_t have = 0;
    while (have < sizeof got) {
      ssize_t r = read(a, got + have, sizeof got - have);
      if (r <= 0) die("loopback read");
      have += static_cast<std::size_t>(r);
    }
    close(c);
    close(a);
    v.push_back(ms_since(t0));
  }
  close(ls);
  return v;
}

// Runs `per_worker` jobs in each of `workers` forked processes at once; wall time in ms, or
// nullopt when a job failed. `job(worker, i)` returns the exit status of one job.
template <typename Job>
std::optional<double> parallel(int workers, int per_worker, Job job) {
  auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (int w = 0; w < workers; ++w) {
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      for (int i = 0; i < per_worker; ++i)
        if (job(w, i) != 0) _exit(1);
      _exit(0);
    }
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t p : pids) ok = wait_status(p) == 0 && ok;
  double ms = ms_since(t0);
  if (!ok) return std::nullopt;
  return ms;
}

// --- the table ---------------------------------------------------------------------------------

struct Row {
  std::string measure, result, floor, ratio, target;
};
std::vector<Row> rows;
std::vector<std::string> notes;

void section_latency(const Stats& tcp) {
  set_home("latency");
  Reader poll({g_yav, "poll", "lat", "--setup"});
  // The first delivery proves the poll listens; it may come through the spool.
  if (run({g_yav, "send", "lat", "bench"}, "warm-up") != 0 || !poll.until(event_end("warm-up"), 10000)) {
    notes.push_back("direct delivery: no streaming poll answered (send/poll unavailable?)");
    return;
  }
  std::vector<double> v, floors;
  for (int i = 0; i < 300; ++i) {
    floors.push_back(floor_once());
    std::string body = "lat-" + std::to_string(i);
    int in = stdin_with(body);
    auto t0 = Clock::now();
    pid_t pid = spawn({g_yav, "send", "lat", "bench"}, in);
    close(in);
    bool seen = poll.until(event_end(body), 10000);
    double ms = ms_since(t0);
    int st = wait_status(pid);
    if (!seen || st != 0) {
      notes.push_back("direct delivery: message " + std::to_string(i) + " not seen or send failed");
      return;
    }
    v.push_back(ms);
  }
  Stats s = stats(v), f = stats(floors);
  rows.push_back({"direct delivery p50 (300 sends)", fmt_stats(s, "ms"), "process start " + fmt_stats(f, "ms"),
                  ratio_text(s, f), "<= 2x process start"});
  rows.push_back({"direct delivery p99", fmt_num(s.p99) + " ms", "loopback TCP connect+write+read " + fmt_stats(tcp, "ms"),
                  fmt_num(s.p99 / f.p50) + "x", ""});
}

// A send to a perch without a listener: the message is on disk in its spool before the send ends.
void section_spooled() {
  set_home("spooled");
  if (run({g_yav, "setup", "offline"}) != 0) {
    notes.push_back("spooled send: setup failed");
    return;
  }
  std::vector<double> v, floors;
  for (int i = 0; i < 300; ++i) {
    floors.push_back(floor_once());
    int in = stdin_with("spooled " + std::to_string(i));
    auto t0 = Clock::now();
    pid_t pid = spawn({g_yav, "send", "offline", "bench"}, in);
    close(in);
    int st = wait_status(pid);
    v.push_back(ms_since(t0));
    if (st != 0) {
      notes.push_back("spooled send: a send failed");
      return;
    }
  }
  Stats s = stats(v), f = stats(floors);
  rows.push_back({"spooled send, durable (300 sends)", fmt_stats(s, "ms"), "process start " + fmt_stats(f, "ms"),
                  ratio_text(s, f), "<= 2.25x process start"});
}

void section_spool(double floor_rate) {
  constexpr int kWriters = 8, kEach = 500, kRounds = 3;
  std::vector<double> send_rates, drain_rates;
  for (int round = 0; round < kRounds; ++round) {
    set_home("spool-" + std::to_string(round));
    if (run({g_yav, "setup", "box"}) != 0) {
      notes.push_back("spool: setup failed");
      return;
    }
    auto ms = parallel(kWriters, kEach, [](int w, int i) {
      return run({g_yav, "send", "box", "w" + std::to_string(w)}, "w" + std::to_string(w) + "-" + std::to_string(i));
    });
    if (!ms) {
      notes.push_back("spool: a send failed");
      return;
    }
    send_rates.push_back(kWriters * kEach / (*ms / 1000.0));

    // One drain: a streaming poll prints the whole spool; read until every message is out.
    auto t0 = Clock::now();
    Reader poll({g_yav, "poll", "box"});
    std::map<int, int> next;  // writer -> next number expected
    int got = 0, dup_or_order = 0;
    while (got < kWriters * kEach) {
      auto l = poll.line(15000);
      if (!l) break;
      auto at = l->rfind('>', l->find("</EVENT>"));
      auto end = l->find("</EVENT>");
      if (at == std::string::npos || end == std::string::npos) continue;
      std::string body = l->substr(at + 1, end - at - 1);
      int w = 0, i = 0;
      if (std::sscanf(body.c_str(), "w%d-%d", &w, &i) != 2) continue;
      if (next[w] != i) ++dup_or_order;
      next[w] = i + 1;
      ++got;
    }
    double drain_ms = ms_since(t0);
    poll.stop();
    if (got != kWriters * kEach || dup_or_order != 0) {
      notes.push_back("spool round " + std::to_string(round) + ": drained " + std::to_string(got) + " of " +
                      std::to_string(kWriters * kEach) + ", " + std::to_string(dup_or_order) +
                      " out of order or repeated");
      return;
    }
    drain_rates.push_back(got / (drain_ms / 1000.0));
  }
  // The floor: the same 4000 rows taken one at a time, the spool opened to look and again to flag.
  std::vector<double> per_row_rates;
  for (int round = 0; round < kRounds; ++round) {
    set_home("spool-floor-" + std::to_string(round));
    const fs::path root = g_work / ("spool-floor-" + std::to_string(round)) / "yavery";
    for (int i = 0; i < kWriters * kEach; ++i)
      if (!common::spool::spool_message("box", "w0", "w0-" + std::to_string(i), root)) {
        notes.push_back("spool floor: an insert failed");
        return;
      }
    auto t0 = Clock::now();
    int taken = 0;
    for (;;) {
      auto row = common::spool::peek_one_non_deferred("box", root);
      if (!row || !*row) break;
      if (!common::spool::mark_delivered("box", {(*row)->id}, root)) break;
      ++taken;
    }
    per_row_rates.push_back(taken / (ms_since(t0) / 1000.0));
  }
  Stats s = stats(send_rates);
  Stats drain = stats(drain_rates);
  Stats per_row = stats(per_row_rates);
  rows.push_back({"spool sends, 8 writers x 500 (3 rounds)", fmt_rounds(send_rates, "msg/s"),
                  "8 x 500 process starts " + fmt_num(floor_rate) + " /s", fmt_num(s.p50 / floor_rate) + "x",
                  ">= 2000 msg/s"});
  rows.push_back({"spool drain of 4000, one streaming poll", fmt_rounds(drain_rates, "msg/s"),
                  "per-row drain " + fmt_num(per_row.p50) + " msg/s", fmt_num(drain.p50 / per_row.p50) + "x",
                  ">= 20x per-row; exactly once, per-sender order: ok"});
}

void section_idle() {
  set_home("idle");
  Reader poll({g_yav, "poll", "idle", "--setup"});
  if (run({g_yav, "send", "idle", "bench"}, "warm-up") != 0 || !poll.until(event_end("warm-up"), 10000)) {
    notes.push_back("idle: no streaming poll answered");
    return;
  }
  // The floor sleeps through the same ten seconds beside it.
  pid_t sleeper = spawn({g_trivial, "11"});
  std::vector<double> per_second;
  double poll0 = cpu_ms(poll.pid()), sleep0 = cpu_ms(sleeper), last = poll0;
  for (int s = 0; s < 10; ++s) {
    usleep(1000000);
    double now = cpu_ms(poll.pid());
    per_second.push_back((now - last) / 10.0);  // ms per 1000 ms, as percent of a core
    last = now;
  }
  double total = (last - poll0) / 100.0;
  double floor = (cpu_ms(sleeper) - sleep0) / 100.0;
  kill(sleeper, SIGTERM);
  wait_status(sleeper);
  rows.push_back({"idle streaming poll, 10 s", fmt_num(total) + " % of a core (each second " +
                  fmt_stats(stats(per_second), "%") + ")",
                  "sleeping process " + fmt_num(floor) + " %", "", "< 1 %"});
}

// Under the host's monitor a poll rests 2 s after each line; a message that comes during the rest
// must go out as the rest ends, not at the poll's next 1 s pass. Each round sends one 1.5 s into
// the rest and measures how long after the rest's end (or its store, when later) its line came.
void section_rest() {
  set_home("rest");
  setenv("CLAUDECODE", "1", 1);
  Reader poll({g_yav, "poll", "rest", "--setup", "--session-id", "bench-rest", "--timeout", "10000"});
  auto line_of = [&](const std::string& body) {
    return poll.until(event_end(body), 10000) ? std::optional(Clock::now()) : std::nullopt;
  };
  auto line_at = run({g_yav, "send", "rest", "bench"}, "warm-up") == 0 ? line_of("warm-up") : std::nullopt;
  std::vector<double> late;
  for (int round = 0; line_at && round < 20; ++round) {
    const auto rest_end = *line_at + std::chrono::seconds(2);
    std::this_thread::sleep_until(*line_at + std::chrono::milliseconds(1500));
    const std::string body = "rest-" + std::to_string(round);
    if (run({g_yav, "send", "rest", "bench"}, body) != 0) line_at.reset();
    const auto stored = Clock::now();
    if (line_at) line_at = line_of(body);
    if (line_at) late.push_back(std::chrono::duration<double, std::milli>(*line_at - std::max(rest_end, stored)).count());
  }
  unsetenv("CLAUDECODE");
  if (!line_at) {
    notes.push_back("rest: a line did not come under the monitor");
    return;
  }
  rows.push_back({"line after the monitor's rest, 20 rounds", fmt_stats(stats(late), "ms") + ", max " +
                  fmt_num(*std::max_element(late.begin(), late.end())) + " ms",
                  "the poll's pass 1000 ms", "", "well under the pass (a look at the next pass: about 500 ms)"});
}

// A poll beside a row that another running process shows leaves it alone for up to the claim's
// bound, and must wait meanwhile, not look again and again. The bench itself holds the claim.
void section_claimed() {
  set_home("claimed");
  const fs::path root = g_work / "claimed" / "yavery";
  if (run({g_yav, "setup", "held"}) != 0) {
    notes.push_back("claimed: setup failed");
    return;
  }
  Reader poll({g_yav, "poll", "held"});
  if (run({g_yav, "send", "held", "bench"}, "warm-up") != 0 || !poll.until(event_end("warm-up"), 10000)) {
    notes.push_back("claimed: no streaming poll answered");
    return;
  }
  // Stored already claimed, as a hook that shows it does: the poll never had it to itself.
  auto db = common::spool::open_spool("held", root);
  auto stored = db ? common::spool::store_claimed(*db, "held", "bench", "claimed") : std::unexpected(db.error());
  if (!stored) {
    notes.push_back("claimed: " + stored.error());
    return;
  }
  const auto claimed_at = Clock::now();
  pid_t sleeper = spawn({g_trivial, "6"});
  double poll0 = cpu_ms(poll.pid()), sleep0 = cpu_ms(sleeper);
  usleep(5000000);
  double used = (cpu_ms(poll.pid()) - poll0) / 50.0, floor = (cpu_ms(sleeper) - sleep0) / 50.0;
  kill(sleeper, SIGTERM);
  wait_status(sleeper);
  // Once the claim's bound has passed the poll shows the row itself.
  if (!poll.until(event_end("claimed"), 30000)) {
    notes.push_back("claimed: the row never came once its claim ran out");
    return;
  }
  rows.push_back({"streaming poll beside another's claim, 5 s", fmt_num(used) + " % of a core",
                  "sleeping process " + fmt_num(floor) + " %", "",
                  "< 1 %; the row then came " + fmt_num(ms_since(claimed_at) / 1000) + " s after its claim"});
}

// CPU time of `root` and its live descendants, with the children it has reaped already.
double tree_cpu_ms(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) children[ppid].push_back(static_cast<pid_t>(std::atoi(e.path().filename().c_str())));
  }
  double total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    total += cpu_ms(pid);
    for (pid_t c : children[pid]) todo.push_back(c);
  }
  // cutime and cstime of the root: its inner polls and host runs that have ended.
  std::ifstream in(fs::path("/proc") / std::to_string(root) / "stat");
  std::string line;
  if (std::getline(in, line) && line.rfind(')') != std::string::npos) {
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // Fields 16 and 17 of the whole line; the list here starts at field 3.
    if (f.size() > 14) total += (std::stod(f[13]) + std::stod(f[14])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// A Psyche wrapper with nothing to do: one inner poll waiting out its period.
void section_wrapper() {
  set_home("wrapper");
  const fs::path home = g_work / "wrapper", project = home / "project", bin = home / "bin";
  fs::create_directories(project);
  fs::create_directories(bin);
  fs::create_directories(home / "host");
  // The host stand-in answers every run with an empty result for the session it was given.
  {
    std::ofstream host(bin / "claude");
    host << "#!/bin/sh\ncat >/dev/null\nsid=; prev=\nfor a in \"$@\"; do\n"
            "  if [ \"$prev\" = --session-id ] || [ \"$prev\" = --resume ]; then sid=$a; fi; prev=$a\ndone\n"
            "printf '{\"type\":\"result\",\"is_error\":false,\"num_turns\":1,\"result\":\"\",\"session_id\":\"%s\"}\\n' \"$sid\"\n";
  }
  fs::permissions(bin / "claude", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("CLAUDE_CONFIG_DIR", (home / "host").c_str(), 1);  // no plugin install: no hand-off
  const fs::path before = fs::current_path();
  fs::current_path(project);

  auto finish = [&] {
    run({g_yav, "live", "stop", "idlew"});
    fs::current_path(before);
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("CLAUDE_CONFIG_DIR");
  };
  if (run({g_yav, "live", "start", "idlew", "--period", "600"}) != 0) {
    notes.push_back("wrapper: live start failed");
    return finish();
  }
  const fs::path log = home / "logs" / "psyche-wrapper-idlew.log";
  auto polling = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("poll iteration 1 starting") != std::string::npos;
  };
  for (int i = 0; i < 100 && !polling(); ++i) usleep(100000);
  std::ifstream pid_in(home / ".psyche-wrapper-idlew.pid");
  pid_t wrapper = 0;
  if (!polling() || !(pid_in >> wrapper) || wrapper <= 0) {
    notes.push_back("wrapper: the wrapper did not reach its first inner poll");
    return finish();
  }
  usleep(1000000);  // the inner poll settles into its wait

  pid_t sleeper = spawn({g_trivial, "11"});
  std::vector<double> per_second;
  double start = tree_cpu_ms(wrapper), sleep0 = cpu_ms(sleeper), last = start;
  for (int s = 0; s < 10; ++s) {
    usleep(1000000);
    double now = tree_cpu_ms(wrapper);
    per_second.push_back((now - last) / 10.0);
    last = now;
  }
  double total = (last - start) / 100.0;
  double floor = (cpu_ms(sleeper) - sleep0) / 100.0;
  kill(sleeper, SIGTERM);
  wait_status(sleeper);
  rows.push_back({"idle Psyche wrapper with its inner poll, 10 s",
                  fmt_num(total) + " % of a core (each second " + fmt_stats(stats(per_second), "%") + ")",
                  "sleeping process " + fmt_num(floor) + " %", "", "< 1 %"});
  finish();
}

void section_list() {
  set_home("list");
  constexpr int kPerches = 1000;
  auto ms = parallel(8, kPerches / 8, [](int w, int i) {
    char id[32];
    std::snprintf(id, sizeof id, "p%d-%03d", w, i);
    return run({g_yav, "setup", id});
  });
  if (!ms) {
    notes.push_back("list: setup failed");
    return;
  }
  std::vector<double> v, floors;
  std::size_t lines = 0;
  for (int r = 0; r < 20; ++r) {
    floors.push_back(floor_once());
    auto t0 = Clock::now();
    Reader list({g_yav, "list", "--all"});
    std::size_t n = 0;
    while (list.line(10000)) ++n;
    list.stop();
    v.push_back(ms_since(t0));
    lines = n;
  }
  Stats s = stats(v), f = stats(floors);
  rows.push_back({"list --all over 1000 perches (20 runs, " + std::to_string(lines) + " lines)", fmt_stats(s, "ms"),
                  "process start " + fmt_stats(f, "ms"), ratio_text(s, f), ""});
}

// One hook-check run with its output read to the end; its time in ms, or nullopt when it failed.
std::optional<double> hook_check(const std::string& in, std::string* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
  int stdin_fd = stdin_with(in);
  auto t0 = Clock::now();
  pid_t pid = spawn({g_yav, "hook-check"}, stdin_fd, p[1]);
  close(stdin_fd);
  close(p[1]);
  std::string got;
  char chunk[65536];
  for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  close(p[0]);
  int st = wait_status(pid);
  double ms = ms_since(t0);
  if (st != 0) return std::nullopt;
  if (out) *out = std::move(got);
  return ms;
}

// The page faults (minor and major) of one run of `args` to its end with `input` on standard
// input, from the kernel's account of the child; nullopt when it failed or printed.
std::optional<double> faults_of(const std::vector<std::string>& args, const std::string& input = {}) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
  int stdin_fd = stdin_with(input);
  pid_t pid = spawn(args, stdin_fd, p[1]);
  close(stdin_fd);
  close(p[1]);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  close(p[0]);
  int st = 0;
  rusage ru{};
  while (wait4(pid, &st, 0, &ru) < 0)
    if (errno != EINTR) return std::nullopt;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !got.empty()) return std::nullopt;
  return static_cast<double>(ru.ru_minflt + ru.ru_majflt);
}

// The hook the agent host runs before every tool use: with nothing waiting it must cost about one
// process start, and draining ten messages a few.
void section_hooks() {
  set_home("hooks");
  const std::string session = "0b7d2f8e-4c1a-4d3b-9e6f-2a5c8d1e7f90";
  setenv("YAV_SESSION_ID", session.c_str(), 1);
  // Through a shell that is gone afterwards: the perch records the shell as its host process, so
  // no hook started by this driver can take the perch for its own by parent process.
  int setup = run({"/bin/sh", "-c", "\"$0\" setup hk; exit $?", g_yav});
  unsetenv("YAV_SESSION_ID");
  if (setup != 0) {
    notes.push_back("hook-check: setup failed");
    return;
  }
  const std::string input = "{\"session_id\":\"" + session +
                            "\",\"hook_event_name\":\"PreToolUse\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}";
  auto hook = hook_check;

  std::string out;
  for (int i = 0; i < 5; ++i) hook(input, nullptr);  // the session cache is written on the first run
  std::vector<double> empty, waiting, unknown, empty_floor, waiting_floor, unknown_floor;
  for (int i = 0; i < 300; ++i) {
    empty_floor.push_back(floor_once());
    auto ms = hook(input, &out);
    if (!ms || !out.empty()) {
      notes.push_back("hook-check: a run with nothing waiting failed or printed");
      return;
    }
    empty.push_back(*ms);
  }
  // The start's pages: a count that grows when the start order no longer fits the code.
  std::vector<double> faults, faults_floor;
  for (int i = 0; i < 100; ++i) {
    auto f = faults_of({g_trivial});
    auto h = faults_of({g_yav, "hook-check"}, input);
    if (!f || !h) {
      notes.push_back("hook-check page faults: a run failed or printed");
      return;
    }
    faults_floor.push_back(*f);
    faults.push_back(*h);
  }
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 10; ++i) {
      if (run({g_yav, "send", "hk", "bench", "--deferred"}, "waiting message " + std::to_string(i)) != 0) {
        notes.push_back("hook-check: a deferred send failed");
        return;
      }
    }
    waiting_floor.push_back(floor_once());
    auto ms = hook(input, &out);
    if (!ms || out.find("waiting message 9</yav_message>") == std::string::npos) {
      notes.push_back("hook-check: ten waiting messages did not come out in one run");
      return;
    }
    waiting.push_back(*ms);
  }
  // A session of the agent host that owns no perch: no record names it and none was set up under
  // its host process. Its hooks find that out once and remember it.
  const std::string stranger = "{\"session_id\":\"11111111-2222-4333-8444-555555555555\"}";
  for (int i = 0; i < 300; ++i) {
    unknown_floor.push_back(floor_once());
    auto ms = hook(stranger, &out);
    if (!ms || !out.empty()) {
      notes.push_back("hook-check: a run in a session without a perch failed or printed");
      return;
    }
    unknown.push_back(*ms);
  }
  // Another connection holds the spool's write lock while a message waits: a hook must not stall
  // the session for it, and the message must still be there for the next hook.
  if (run({g_yav, "send", "hk", "bench"}, "held back") != 0) {
    notes.push_back("hook-check beside a held spool lock: the send failed");
    return;
  }
  std::vector<double> locked, locked_floor;
  int locked_printed = 0;
  {
    auto holder = common::sqlite::Database::open(g_work / "hooks" / "yavery" / "hk" / "spool.db");
    if (!holder || !holder->exec("BEGIN IMMEDIATE")) {
      notes.push_back("hook-check beside a held spool lock: the lock could not be taken");
      return;
    }
    for (int i = 0; i < 20; ++i) {
      locked_floor.push_back(floor_once());
      auto ms = hook(input, &out);
      if (!ms) {
        notes.push_back("hook-check beside a held spool lock: a run failed");
        return;
      }
      if (!out.empty()) ++locked_printed;
      locked.push_back(*ms);
    }
    (void)holder->exec("ROLLBACK");
  }
  // A hook that printed nothing under the lock left the message for the next one.
  if (locked_printed == 0 && (!hook(input, &out) || out.find("held back</yav_message>") == std::string::npos)) {
    notes.push_back("hook-check beside a held spool lock: the waiting message did not come out once the lock went");
    return;
  }
  // One object of 80,000 keys (about 1.3 MB): its cost must grow with the input, not its square.
  std::string wide = "{\"hook_event_name\":\"PreToolUse\"";
  for (int i = 0; i < 80000; ++i) wide += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += ",\"session_id\":\"" + session + "\"}";
  std::vector<double> many, many_floor;
  for (int i = 0; i < 20; ++i) {
    many_floor.push_back(floor_once());
    auto ms = hook(wide, &out);
    if (!ms || !out.empty()) {
      notes.push_back("hook-check: a run with an input of 80,000 keys failed or printed");
      return;
    }
    many.push_back(*ms);
  }
  Stats e = stats(empty), w = stats(waiting), u = stats(unknown), m = stats(many);
  Stats ef = stats(empty_floor), wf = stats(waiting_floor), uf = stats(unknown_floor), mf = stats(many_floor);
  rows.push_back({"hook-check, nothing waiting (300 runs)", fmt_stats(e, "ms"), "process start " + fmt_stats(ef, "ms"),
                  ratio_text(e, ef), "<= 1.25x process start"});
  Stats fa = stats(faults), ff = stats(faults_floor);
  auto count = [](const Stats& c) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f faults (%.0f–%.0f)", c.p50, c.p25, c.p75);
    return std::string(buf);
  };
  char more[32];
  std::snprintf(more, sizeof more, "%+.0f", fa.p50 - ff.p50);
  rows.push_back({"page faults of one hook-check, nothing waiting (100 runs)", count(fa), "process start " + count(ff),
                  more, ""});
  rows.push_back({"hook-check, 10 messages waiting (100 runs)", fmt_stats(w, "ms"),
                  "process start " + fmt_stats(wf, "ms"), ratio_text(w, wf), "<= 3x process start"});
  rows.push_back({"hook-check, session without a perch (300 runs)", fmt_stats(u, "ms"),
                  "process start " + fmt_stats(uf, "ms"), ratio_text(u, uf), "<= 1.25x process start"});
  Stats l = stats(locked), lf = stats(locked_floor);
  rows.push_back({"hook-check beside a held spool lock, 1 message waiting (20 runs, " +
                      std::to_string(locked_printed) + " printed)",
                  fmt_stats(l, "ms"),
                  "process start " + fmt_stats(lf, "ms"), ratio_text(l, lf), ""});
  rows.push_back({"hook-check, input of 80,000 keys (20 runs)", fmt_stats(m, "ms"),
                  "process start " + fmt_stats(mf, "ms"), ratio_text(m, mf), ""});
}

// A session without a perch in a home that has kept many perch directories (cleanup and stop keep
// each directory with its record and spool): its hooks must cost what they cost beside one.
void section_kept() {
  const std::string stranger = "{\"session_id\":\"11111111-2222-4333-8444-555555555555\"}";
  struct Home {
    int perches;
    fs::path dir;
    std::vector<double> ms;
  };
  std::vector<Home> homes{{1, g_work / "kept-1", {}}, {1000, g_work / "kept-1000", {}}};
  for (auto& home : homes) {
    setenv("KDT_HOME", home.dir.c_str(), 1);
    for (int i = 0; i < home.perches; ++i) {
      fs::path perch = home.dir / "yavery" / ("kept-" + std::to_string(i));
      fs::create_directories(perch);
      std::ofstream(perch / "info.json", std::ios::binary)
          << "{\"yav_id\":\"kept-" << i << "\",\"started\":\"2026-01-01 00:00:00 PST\",\"mode\":\"listen\","
          << "\"pid\":\"BUSY\",\"session_id\":\"ended-" << i << "\",\"state\":\"listener\"}";
      if (!common::spool::spool_message("kept-" + std::to_string(i), "bench", "kept", home.dir / "yavery")) {
        notes.push_back("hook-check over kept perches: a spool could not be made");
        return;
      }
    }
    for (int i = 0; i < 5; ++i) hook_check(stranger, nullptr);  // the absence is remembered on the first run
  }
  std::vector<double> floors;
  std::string out;
  for (int i = 0; i < 300; ++i) {
    floors.push_back(floor_once());
    for (auto& home : homes) {
      setenv("KDT_HOME", home.dir.c_str(), 1);
      auto ms = hook_check(stranger, &out);
      if (!ms || !out.empty()) {
        notes.push_back("hook-check over kept perches: a run failed or printed");
        return;
      }
      home.ms.push_back(*ms);
    }
  }
  Stats f = stats(floors), one = stats(homes[0].ms);
  for (const auto& home : homes) {
    Stats s = stats(home.ms);
    rows.push_back({"hook-check, session without a perch, " + std::to_string(home.perches) +
                        (home.perches == 1 ? " perch directory" : " perch directories") + " (300 runs)",
                    fmt_stats(s, "ms"), "process start " + fmt_stats(f, "ms"), ratio_text(s, f),
                    home.perches == 1 ? "<= 1.25x process start" : "within 1.1x of 1 perch directory (" +
                                                                      fmt_num(s.p50 / one.p50) + "x)"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: yav_bench YAV TRIVIAL WORKDIR [latency|spooled|spool|idle|wrapper|list|hooks|kept|rest|claimed ...]");
  g_yav = fs::absolute(argv[1]).string();
  g_trivial = fs::absolute(argv[2]).string();
  g_work = fs::absolute(argv[3]);
  signal(SIGPIPE, SIG_IGN);

  process_start_floor(20);  // warm the page cache
  Stats tcp = stats(tcp_floor(1000));
  auto floor_ms = parallel(8, 500, [](int, int) {
    pid_t pid = spawn({g_trivial});
    return wait_status(pid);
  });
  double floor_rate = floor_ms ? 4000 / (*floor_ms / 1000.0) : 0;

  auto wanted = [&](const char* name) {
    if (argc == 4) return true;
    for (int i = 4; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  if (wanted("latency")) section_latency(tcp);
  if (wanted("spooled")) section_spooled();
  if (wanted("spool")) section_spool(floor_rate);
  if (wanted("idle")) section_idle();
  if (wanted("wrapper")) section_wrapper();
  if (wanted("list")) section_list();
  if (wanted("hooks")) section_hooks();
  if (wanted("kept")) section_kept();
  if (wanted("rest")) section_rest();
  if (wanted("claimed")) section_claimed();

  std::printf("| measure | median (p25–p75) | floor, same run | ratio | target |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s | %s | %s |\n", r.measure.c_str(), r.result.c_str(), r.floor.c_str(), r.ratio.c_str(),
                r.target.c_str());
  for (const auto& n : notes) std::printf("\nnot measured: %s\n", n.c_str());
  return notes.empty() ? 0 : 1;
}
