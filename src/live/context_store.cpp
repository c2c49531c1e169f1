// Saving a context whole, and clearing what is stored for an id.
#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/git.hpp"
#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"
#include "platform/fs.hpp"

namespace live::context {

namespace {

std::expected<void, std::string> check_id(std::string_view self_id) {
  if (auto valid = common::id_validate::validate_id(self_id); !valid) return std::unexpected(valid.error().message());
  return {};
}

}  // namespace

fs::path context_file_path(std::string_view self_id) {
  return common::yavery::psyche_dir() / common::utf8::to_path(fmt::format("{}.md", self_id));
}

std::expected<ContextSaveOutcome, std::string> context_save_result(std::string_view self_id,
                                                                   std::string_view summary) {
  if (auto ok = check_id(self_id); !ok) return std::unexpected(ok.error());
  std::string_view body = common::utf8::trim(summary);
  if (body.empty()) return std::unexpected(std::string("empty context body"));
  fs::path dir = common::yavery::psyche_dir();
  (void)platform::fs::create_private_dirs(dir);
  std::string text = common::git::yaml_frontmatter(common::git::stamp());
  text += body;
  text += '\n';
  // A fold in progress would otherwise write its older read of the context over this save.
  auto lock = lock_context(self_id);
  if (!lock) return std::unexpected(fmt::format("failed to write context file: {}", lock.error()));
  // Replaced atomically: a crash mid-write must never leave an empty context behind.
  if (auto written = common::atomic_file::write(context_file_path(self_id), text); !written)
    return std::unexpected(fmt::format("failed to write context file: {}", written.error()));
  ContextSaveOutcome outcome;
  if (auto versioned = git_commit_context(dir, self_id); !versioned) outcome.not_versioned = versioned.error();
  return outcome;
}

std::expected<ClearPsycheOutcome, std::string> clear_psyche_result(std::string_view self_id) {
  if (auto ok = check_id(self_id); !ok) return std::unexpected(ok.error());
  const std::string id(self_id);
  // A running Psyche would save its context again and leave half a clear behind.
  if (common::yavery::perch_process_alive(common::id_validate::psyche_id(id)))
    return std::unexpected(
        fmt::format("clear-psyche: the Psyche of {0} is running; stop it first (live stop {0})", id));
  fs::path dir = common::yavery::psyche_dir();
  std::vector<std::string> names = {id + ".md", id + "-memformat.xml"};
  std::error_code ec;
  for (const auto& name : names) {
    fs::remove(dir / common::utf8::to_path(name), ec);
    if (ec) return std::unexpected(fmt::format("clear-psyche: cannot remove {}: {}", name, ec.message()));
  }
  // Staged as removals, so the history keeps what was cleared and can give it back.
  ClearPsycheOutcome outcome;
  if (auto versioned = git_commit_context(dir, id, names); !versioned) outcome.not_versioned = versioned.error();
  fs::remove(psyche_status_path(id), ec);
  if (ec) return std::unexpected(fmt::format("clear-psyche: cannot remove the status record: {}", ec.message()));
  return outcome;
}

}  // namespace live::context
