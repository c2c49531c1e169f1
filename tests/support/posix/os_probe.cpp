#include "support/os_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

namespace test_support {

std::uint64_t open_inheritable(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  return fd < 0 ? 0 : static_cast<std::uint64_t>(fd);
}

void close_inheritable(std::uint64_t value) { ::close(static_cast<int>(value)); }

bool handle_names_file(std::uint64_t value, const std::string& file_name) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(value), ec);
  return !ec && target.string().ends_with(file_name);
}

bool request_stop(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

}  // namespace test_support
