#include "live/fork.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/self_id.hpp"
#include "live/start.hpp"
#include "platform/fs.hpp"

namespace live::fork {

namespace {

namespace fs = std::filesystem;

// Reads all of `from` and puts it at `to` atomically, so an interrupted fork never leaves a
// half-written context under the new id. Error: the system's text.
std::expected<void, std::string> copy_atomically(const fs::path& from, const fs::path& to) {
  auto bytes = platform::fs::read_file(from);
  if (!bytes) return std::unexpected(bytes.error().message());
  return common::atomic_file::write(to, *bytes);
}

std::string path_text(const fs::path& path) { return common::utf8::from_path(path); }

}  // namespace

std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  using common::id_validate::validate_id;
  if (auto ok = validate_id(src); !ok) return std::unexpected(fmt::format("INVALID_SRC:{} ({})", src, ok.error().message()));
  if (auto ok = validate_id(new_id); !ok)
    return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, ok.error().message()));
  if (src == new_id) return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
  std::error_code ec;
  if (fs::exists(common::yavery::info_file(new_id), ec))
    return std::unexpected(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));

  const fs::path dir = common::yavery::psyche_dir();
  const fs::path src_md = dir / common::utf8::to_path(fmt::format("{}.md", src));
  const fs::path new_md = dir / common::utf8::to_path(fmt::format("{}.md", new_id));
  if (!fs::exists(src_md, ec))
    return std::unexpected(
        fmt::format("NO_CONTEXT:{} (no {}.md in psyches/tracked/ \u2014 nothing to fork)", src, src));
  if (auto copied = copy_atomically(src_md, new_md); !copied)
    return std::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", path_text(src_md), path_text(new_md), copied.error()));

  const fs::path src_mem = dir / common::utf8::to_path(fmt::format("{}-memformat.xml", src));
  if (fs::exists(src_mem, ec)) {
    const fs::path new_mem = dir / common::utf8::to_path(fmt::format("{}-memformat.xml", new_id));
    if (auto copied = copy_atomically(src_mem, new_mem); !copied) {
      common::diagnostics::err_line(fmt::format("[fork] memformat copy failed (non-fatal): {}", copied.error()));
    }
  }
  return {};
}

int run(const std::string& src, const std::string& new_id, std::optional<std::uint64_t> period) {
  // Refused before the copy, so a fork the start would refuse leaves no context behind.
  if (period && *period == 0) {
    common::diagnostics::err_line(live::start::kPeriodZero);
    return 1;
  }
  // Also refused before the copy: a new id too long for its Psyche perch.
  if (common::id_validate::validate_id(src) && common::id_validate::validate_id(new_id)) {
    if (auto bad = live::invalid_live_id_message(new_id)) {
      common::diagnostics::err_line("error: " + *bad);
      return 1;
    }
  }
  // And a start that could not run the new id's Psyche.
  if (auto missing = live::start::missing_host_message()) {
    common::diagnostics::err_line(*missing);
    return 1;
  }
  if (auto forked = fork_files_only(src, new_id); !forked) {
    common::diagnostics::err_line(forked.error());
    return 1;
  }
  (void)common::diagnostics::out_line(fmt::format("forked {} to {}", src, new_id));
  return live::start::run_start(new_id, period);
}

}  // namespace live::fork
