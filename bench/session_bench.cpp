// The session-start benchmark: one `plugin-session-start` as the agent host runs it at every
// session start, for a session that owns a perch, in a directory outside any git repository,
// beside the process-start floor measured interleaved with it, then the same with a thousand other
// processes on the machine. Run by scripts/bench.sh (section "session"), never by the tests.
//
// Usage: yav_session_bench YAV TRIVIAL WORKDIR
//   YAV      the release yav binary
//   TRIVIAL  the smallest static program (the floor)
//   WORKDIR  an empty scratch directory
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "yav_session_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path.string());
}

// Runs `args` in `cwd` with `input` on standard input and its output dropped; milliseconds taken.
double timed_run(const std::vector<std::string>& args, const std::string& input, const fs::path& cwd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe");
  if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) die("pipe write");
  close(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[0]);
  if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) die("waitpid");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die(args[0] + " failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string stats(const std::vector<double>& v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f ms (%.2f–%.2f)", pct(v, 50), pct(v, 25), pct(v, 75));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: yav_session_bench YAV TRIVIAL WORKDIR");
  // Absolute: the hook runs in the project directory.
  std::string yav = fs::absolute(argv[1]).string(), trivial = fs::absolute(argv[2]).string();
  fs::path work = fs::absolute(argv[3]);
  fs::path kdt = work / "kdt", home = work / "home", project = work / "project", env_file = work / "session.env";
  fs::create_directories(project);
  setenv("KDT_HOME", kdt.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("CLAUDE_ENV_FILE", env_file.c_str(), 1);
  for (const char* name : {"USERPROFILE", "CLAUDE_CONFIG_DIR", "YAV_SESSION_ID", "CLAUDE_PLUGIN_ROOT"}) unsetenv(name);

  // The session's perch, bound to this process (the hook's parent), its listener alive.
  const std::string session = "5b8e2c1d-3f4a-4e6b-9c7d-1a2b3c4d5e6f";
  char info[512];
  std::snprintf(info, sizeof info,
                R"({"yav_id":"bench","started":"2026-01-01 00:00:00 PT","mode":"listen","pid":%d,)"
                R"("session_id":"%s","state":"listener","parent_pid":%d})",
                static_cast<int>(getpid()), session.c_str(), static_cast<int>(getpid()));
  write_file(kdt / "yavery" / "bench" / "info.json", info);
  write_file(kdt / "yavery" / "bench" / "ready", "");
  write_file(home / ".claude" / "settings.json", "{}");
  const std::string input = R"({"session_id":")" + session +
                            R"(","transcript_path":"/x.jsonl","hook_event_name":"SessionStart","source":"startup"})";

  // Warm-up: the first start writes the settings, the version sentinel and the primer marker.
  for (int i = 0; i < 20; ++i) timed_run({trivial}, "", {});
  timed_run({yav, "plugin-session-start"}, input, project);

  // 300 starts, each beside a floor run measured just before it.
  auto measure = [&](std::vector<double>& floor, std::vector<double>& hook) {
    for (int i = 0; i < 300; ++i) {
      if (i % 50 == 0) write_file(env_file, "");  // the host gives each session a fresh file
      floor.push_back(timed_run({trivial}, "", {}));
      hook.push_back(timed_run({yav, "plugin-session-start"}, input, project));
    }
  };
  std::vector<double> floor, hook, crowded_floor, crowded_hook;
  measure(floor, hook);

  // The same with a thousand other processes on the machine, each asleep.
  constexpr int kOthers = 1000;
  std::vector<pid_t> others;
  for (int i = 0; i < kOthers; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    char seconds[] = "600";
    char* args[] = {const_cast<char*>(trivial.c_str()), seconds, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) break;
    others.push_back(pid);
  }
  if (others.size() == kOthers) measure(crowded_floor, crowded_hook);
  for (pid_t pid : others) kill(pid, SIGKILL);
  for (pid_t pid : others) waitpid(pid, nullptr, 0);

  std::printf("| measure | median (p25–p75) | floor, same run | ratio | target |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| plugin-session-start with a perch, no git repository (300 runs) | %s | process start %s | %.1fx | <= 2.5x "
              "process start |\n",
              stats(hook).c_str(), stats(floor).c_str(), pct(hook, 50) / pct(floor, 50));
  if (crowded_hook.empty()) {
    std::printf("\nnot measured: %zu of %d other processes could be started\n", others.size(), kOthers);
    return 1;
  }
  std::printf("| the same with %d other processes on the machine (300 runs) | %s | process start %s | %.1fx | <= 2.5x "
              "process start |\n",
              kOthers, stats(crowded_hook).c_str(), stats(crowded_floor).c_str(),
              pct(crowded_hook, 50) / pct(crowded_floor, 50));
  return 0;
}
