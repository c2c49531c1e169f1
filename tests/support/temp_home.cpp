#include "support/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/wait.hpp"

namespace test_support {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("yav-test-" + std::to_string(platform::process::current_pid()) + "-" + std::to_string(stamp) + "-" +
           std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool set_times_back(const std::filesystem::path& dir) {
  // 2001-09-09: any fixed moment will do, the same at every call.
  const auto past = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1000000000)));
  std::error_code ec;
  std::vector<std::filesystem::path> all{dir};
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    all.push_back(it->path());
  if (ec) return false;
  // Deepest first: setting a child's time leaves its directory's time alone, but be sure of it.
  for (auto p = all.rbegin(); p != all.rend(); ++p) {
    std::filesystem::last_write_time(*p, past, ec);
    if (ec) return false;
  }
  return true;
}

void ScopedEnv::remember(const std::string& name) {
  for (const auto& [n, _] : saved_)
    if (n == name) return;
  saved_.emplace_back(name, platform::env::get(name));
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  platform::env::set(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  platform::env::unset(name);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) platform::env::set(it->first, *it->second);
    else platform::env::unset(it->first);
  }
}

void TempHomeTest::SetUp() {
  env_.set("KDT_HOME", common::utf8::from_path(dir_.path()));
  // A suite run from a session of the agent host behaves as one run from a terminal.
  env_.unset("CLAUDECODE");
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Wine renames a file by a handle that keeps the new name open a moment, and an open without
  // delete sharing fails meanwhile: a file that is there is tried again until it opens.
  for (auto until = std::chrono::steady_clock::now() + kHangBound; !in && std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    in = std::ifstream(path, std::ios::binary);
  }
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
