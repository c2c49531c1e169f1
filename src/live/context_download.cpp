// The download payload: what an agent stored, where the project stands now, and the drops still
// pending, as one text for a fresh Psyche or a resumed Self.
#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/context.hpp"

namespace live::context {

const std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be offered.\n"
    "-->\n";

// Another project is never drift, whatever else differs. Within one project a single difference is
// enough: the same branch and machine with the head moved from a1 to b2 gives true.
bool has_drift(const common::git::Stamp& stored, const common::git::Stamp& current) {
  if (stored.project != current.project) return false;
  return stored.branch != current.branch || stored.head_sha != current.head_sha || stored.machine != current.machine;
}

std::optional<std::string> download_payload_in(std::string_view self_id, const std::optional<fs::path>& cwd) {
  if (!common::id_validate::validate_id(self_id)) return std::nullopt;
  fs::path dir = common::yavery::psyche_dir();
  fs::path context = context_file_path(self_id);
  std::string out;
  // The current position is written in every payload, so the text is never empty and cannot show
  // whether the agent had anything stored; this flag does.
  bool found = false;

  if (auto memformat = common::utf8::read_file(dir / common::utf8::to_path(fmt::format("{}-memformat.xml", self_id)))) {
    out += "<memformat>\n";
    out += *memformat;
    out += "</memformat>\n\n";
    found = true;
  }

  std::error_code ec;
  std::optional<common::git::Stamp> stored;
  // Stays empty when the file is missing or its head block does not parse. The payload then has no
  // stored stamp and no drift directive, but a readable body is still included.
  if (fs::exists(context, ec)) stored = parse_yaml_frontmatter(context);
  if (stored) out += fmt::format("<psyche-stamp{}/>\n", common::git::event_attrs(*stored));

  fs::path here = cwd.value_or(fs::path("."));
  common::git::Stamp current = common::git::stamp_in(here);
  std::uint64_t since = 0;
  // Zero also stands for unknown: no stored head, or a count that could not be made.
  if (stored && stored->head_sha) since = common::git::commits_since_in(here, *stored->head_sha).value_or(0);
  std::uint64_t unpulled = common::git::commits_unpulled_in(here).value_or(0);
  out += fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n", common::git::event_attrs(current),
                     since, unpulled);

  // Has to come after both stamps, because the directive tells Self to compare the elements above
  // it. The marker is looked up only once drift is found, when both stamps name the same project.
  if (stored && has_drift(*stored, current) && !is_suppressed(self_id, current.project)) out += DRIFT_DIRECTIVE;

  // Read before the fold, so a section folded now is in this payload once.
  if (auto text = common::utf8::read_file(context)) {
    // The head block is dropped because its stamp, when it parses, is already given above.
    out += strip_frontmatter(*text);
    found = true;
  }

  // A folded drop counts as found by itself, so an agent with no context file yet still gets a
  // payload.
  if (cwd && append_pending_sections(out, *cwd, self_id)) found = true;
  if (!found) return std::nullopt;
  return out;
}

std::optional<std::string> download_payload(std::string_view self_id) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the current directory cannot be determined, no path is passed on, which leaves pending
  // drops where they are.
  return download_payload_in(self_id, ec ? std::nullopt : std::optional<fs::path>(cwd));
}

// Not a pure read: drops are folded into the context file before the cut is made. Pending sections
// come last in the payload, so a pulse log in the body removes them from this text as well.
std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto payload = download_payload(self_id);
  if (!payload) return std::nullopt;
  return strip_pulse_log(*payload);
}

}  // namespace live::context
