/*
 * Records size and modification time for each named file in a directory, in the order given.
 */
#include "common/file_stamp.hpp"

#include <system_error>

namespace common::file_stamp {

Stamp of(const std::filesystem::path& dir, std::initializer_list<const char*> names) {
  Stamp stamp;
  for (const char* name : names) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir / name, ec);
    if (ec) {
      // An empty slot keeps later names at their positions.
      stamp.emplace_back();
      continue;
    }
    const auto time = std::filesystem::last_write_time(dir / name, ec);
    // An unreadable time becomes the default one; the size still counts.
    stamp.emplace_back(std::pair{size, ec ? std::filesystem::file_time_type{} : time});
  }
  return stamp;
}

}  // namespace common::file_stamp
