#pragma once
// What a send reads of the registry: its rows as they stood at the last change, kept in
// <dir>/.registry-snapshot under the registry mark (common::registry::mark_file) and the sizes and
// times of the registry's files. A send
// reads these two small files instead of opening the database, whose first open in a process costs
// more than the rest of a direct delivery; the database is read, and the snapshot made anew,
// whenever the mark or the files have changed since. Both files are read only as the user's own
// plain files, so no one else's file can name where a message goes.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/registry.hpp"

namespace common::registry {

struct SendLookup {
  bool read = false;                  // the registry, or a current snapshot of it, was read
  std::optional<Registration> found;  // the row of the id, when there is one
};

// The registration of `id` as a send looks it up: from a current snapshot, else from the registry
// through a read-only connection, closed again before this returns.
SendLookup lookup_for_send(std::string_view id, const std::filesystem::path& dir);

}  // namespace common::registry
