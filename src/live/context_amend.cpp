// Notes added to a stored context after signoff, each with its own time and provenance; the
// file's head front matter stays that of the last save.
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/id_validate.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"

namespace live::context {

std::string amendment_text(std::string_view existing, const platform::clock::LocalTime& at,
                           const common::git::Stamp& stamp, std::string_view note) {
  std::string out(common::utf8::trim_end(existing));
  out += fmt::format("\n\n## Post-Signoff Amendment ({})\n", common::time::format_rfc3339_local(at));
  out += common::git::yaml_frontmatter(stamp);
  out += common::utf8::trim(note);
  out += '\n';
  return out;
}

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                     std::string_view message) {
  if (auto valid = common::id_validate::validate_id(self_id); !valid) return std::unexpected(valid.error().message());
  if (common::utf8::trim(message).empty()) return std::unexpected(std::string("empty amendment body"));
  fs::path context = context_file_path(self_id);
  std::error_code ec;
  if (!fs::exists(context, ec))
    return std::unexpected(
        fmt::format("{}{} (nothing to amend \u2014 no stored context)", NO_CONTEXT_PREFIX, self_id));
  {
    // A fold between our read and our write would otherwise be lost.
    auto lock = lock_context(self_id);
    if (!lock) return std::unexpected(fmt::format("failed to write amended context: {}", lock.error()));
    auto existing = common::utf8::read_file(context);
    if (!existing) return std::unexpected(fmt::format("failed to read context file: {}", existing.error()));
    auto at = platform::clock::to_local(common::time::now_secs());
    std::string text = amendment_text(*existing, at, common::git::stamp(), message);
    if (auto written = common::atomic_file::write(context, text); !written)
      return std::unexpected(fmt::format("failed to write amended context: {}", written.error()));
    common::yavery::record_commune_now(self_id);
    // Committed under the context lock too, so a fold cannot write between our write and our commit.
    AmendSignoffOutcome outcome;
    if (auto versioned = git_commit_context(common::yavery::psyche_dir(), self_id); !versioned)
      outcome.not_versioned = versioned.error();
    return outcome;
  }
}

}  // namespace live::context
