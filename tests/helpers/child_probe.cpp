// A child for the process tests: each mode shows one thing about how it was started.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "common/utf8.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/os_probe.hpp"

namespace {

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The flush lets a waiting parent see the text at once, and holder needs it because _Exit need not
// flush.
void write_all(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Reads to end of file, so it blocks for as long as some process holds the write end of the pipe
// open.
std::string read_stdin() {
  std::string in;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
  return in;
}

}  // namespace

// The program's own name is looked at first: run as git it plays git, otherwise args[1] picks a
// mode. An unknown mode, or a wrong word count in a mode that checks it, falls through to 64.
int main(int argc, char** argv) {
  platform::console::init_stdio();
  auto args = platform::console::utf8_args(argc, argv).value_or(std::vector<std::string>{});
  auto self = platform::process::current_exe().value_or(std::filesystem::path());
  // stem drops the extension, so git and git.exe both match.
  if (self.stem() == "git") {
    // Stand-in for git: optionally slow, then a fixed answer.
    if (auto log = platform::env::get("YAV_FAKE_GIT_LOG")) {
      // Append mode gathers successive calls, one line each and without the program name: git
      // status -s adds "status -s".
      std::ofstream out(common::utf8::to_path(*log), std::ios::binary | std::ios::app);
      for (std::size_t i = 1; i < args.size(); ++i) out << (i > 1 ? " " : "") << args[i];
      out << "\n";
    }
    if (auto ms = platform::env::get("YAV_FAKE_GIT_SLEEP_MS")) sleep_ms(std::atol(ms->c_str()));
    write_all(stdout, platform::env::get("YAV_FAKE_GIT_OUTPUT").value_or("fake-git\n"));
    // atoi turns text that is no number into 0, so such a value reads as success.
    return std::atoi(platform::env::get("YAV_FAKE_GIT_EXIT").value_or("0").c_str());
  }
  if (args.size() < 2) return 64;
  const std::string& mode = args[1];
  if (mode == "out" && args.size() == 3) {
    std::size_t total = std::stoul(args[2]);
    std::string chunk_o(1000, 'o'), chunk_e(1000, 'e');
    // A total of 2500 goes out as 1000, 1000 and 500 bytes on each stream. The streams grow
    // together, so with a large total a parent that drains one pipe to its end before the other
    // would stall.
    for (std::size_t done = 0; done < total; done += 1000) {
      std::size_t n = std::min<std::size_t>(1000, total - done);
      std::fwrite(chunk_o.data(), 1, n, stdout);
      std::fwrite(chunk_e.data(), 1, n, stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
  }
  if (mode == "env" && args.size() == 3) {
    write_all(stdout, platform::env::get(args[2]).value_or("<unset>"));
    return 0;
  }
  if (mode == "exit" && args.size() == 3) return std::atoi(args[2].c_str());
  if (mode == "sleep" && args.size() == 3) {
    sleep_ms(std::atol(args[2].c_str()));
    write_all(stdout, "woke");
    return 0;
  }
  if (mode == "stdin") {
    write_all(stdout, read_stdin());
    return 0;
  }
  if (mode == "cwd") {
    write_all(stdout, common::utf8::from_path(std::filesystem::current_path()));
    return 0;
  }
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) write_all(stdout, args[i] + "\n");
    return 0;
  }
  if (mode == "handle" && args.size() == 4) {
    write_all(stdout, test_support::handle_names_file(std::stoull(args[2]), args[3]) ? "open" : "closed");
    return 0;
  }
  // The printed pid belongs to the child in late mode, which is still waiting when this process
  // returns.
  if (mode == "detach" && args.size() == 3) {
    // Starts a child that outlives us, then leaves at once.
    auto pid = platform::process::spawn_detached(self, {"late", args[2]});
    if (!pid) {
      write_all(stderr, pid.error());
      return 2;
    }
    write_all(stdout, std::to_string(*pid));
    return 0;
  }
  if (mode == "tree" && args.size() == 3) {
    // A stand-in for a wrapper with a child: starts a sleeping child, names it in the report
    // file, and sleeps itself.
    auto child = platform::process::spawn_detached(self, {"sleep", "60000"});
    if (!child) {
      write_all(stderr, child.error());
      return 2;
    }
    const auto report = common::utf8::to_path(args[2]);
    {
      // The unnamed stream closes at the end of the statement, so the pid is on disk before the
      // rename; a test polling for the report never finds it half written.
      std::ofstream(common::utf8::to_path(args[2] + ".tmp"), std::ios::binary) << *child;
    }
    std::filesystem::rename(common::utf8::to_path(args[2] + ".tmp"), report);
    sleep_ms(60000);
    return 0;
  }
  if (mode == "stamp" && args.size() == 3) {
    // Two stamps in a fresh process: the git warning must show once.
    auto dir = common::utf8::to_path(args[2]);
    (void)common::git::stamp_in(dir);
    write_all(stdout, common::git::event_attrs(common::git::stamp_in(dir)));
    return 0;
  }
  if (mode == "holder") {
    // Leaves a sleeping child that shares our output pipes, names it, and ends first.
    std::thread([self] { (void)platform::process::run_inherit_stdio(self, {"sleep", "60000"}, {}); }).detach();
    // The helper thread is busy running the child and hands back no pid, so the child is looked up
    // in the process table by parent id and program name.
    const auto me = platform::process::current_pid();
    // Up to 2000 looks with 5 ms between them give the child about ten seconds to appear, after
    // which the mode ends with 3.
    for (int i = 0; i < 2000; ++i) {
      if (auto table = platform::process::snapshot())
        for (const auto& e : *table)
          if (e.ppid == me && e.exe_name == common::utf8::from_path(self.filename())) {
            write_all(stdout, "held " + std::to_string(e.pid));
            std::fflush(stdout);
            // Leaves without running destructors or exit handlers while the detached thread is
            // still inside its call.
            std::_Exit(0);
          }
      sleep_ms(5);
    }
    return 3;
  }
  if (mode == "late" && args.size() == 3) {
    // Three seconds give the process that started this one time to end first.
    sleep_ms(3000);
    std::string in = read_stdin();
    bool out_ok = std::fputs("into the void\n", stdout) >= 0;
    // The result goes to a file because by now nobody may be reading the output streams.
    std::ofstream(common::utf8::to_path(args[2]), std::ios::binary)
        << "stdin=" << (in.empty() ? "empty" : "data") << " stdout=" << (out_ok ? "ok" : "fail");
    return 0;
  }
  return 64;
}
