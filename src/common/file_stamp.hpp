#pragma once
// The sizes and modification times of a few files side by side: a stamp taken again and found
// equal says none of them was written since (within the file system's clock).
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace common::file_stamp {

// One entry per name, in their order: nullopt for a file whose size cannot be read (a missing
// one); the time is the clock's zero when it alone cannot be read.
using Stamp = std::vector<std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>>>;

Stamp of(const std::filesystem::path& dir, std::initializer_list<const char*> names);

}  // namespace common::file_stamp
