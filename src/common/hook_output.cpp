#include "common/hook_output.hpp"

#include <system_error>

#include "common/yavery.hpp"

namespace common::hook_output {

std::filesystem::path session_cache_path() { return yavery::yavery_dir() / ".session-cache"; }

void clear_session_cache() {
  std::error_code ec;
  std::filesystem::remove(session_cache_path(), ec);
}

}  // namespace common::hook_output
