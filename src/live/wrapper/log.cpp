/*
 * Builds the wrapper log's path and appends time-stamped lines to it, with failures kept from the
 * caller so that logging cannot stop a wrapper.
 */
#include "live/wrapper/log.hpp"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "platform/fs.hpp"

namespace live::wrapper::log {

namespace fs = std::filesystem;

fs::path log_path(std::string_view self_id) {
  fs::path dir = common::yavery::logs_dir_path();
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing; the path is returned
  // either way.
  fs::create_directories(dir, ec);
  return dir / common::utf8::to_path(fmt::format("psyche-wrapper-{}.log", self_id));
}

std::string format_line(const platform::clock::LocalTime& at, std::string_view message) {
  // Each part is padded to two digits: 9, 5, 7 and "ready" give "[09:05:07] ready" and a newline.
  return fmt::format("[{:02}:{:02}:{:02}] {}\n", at.hour, at.minute, at.second, message);
}

void append_line(const fs::path& path, std::string_view message) {
  const auto now = common::time::now_secs();
  std::string line = format_line(platform::clock::to_local(now), message);
  // Opened per line, so a log rotated or removed meanwhile is simply started again.
  (void)platform::fs::append_file(path, line, false);
}

}  // namespace live::wrapper::log
