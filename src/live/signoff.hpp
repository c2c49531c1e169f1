#pragma once
// A signoff: Self tells its Psyche to wind down with an init_signoff envelope, which may carry a
// final commune, then takes its own perch down (its process ended, its perch soft-stopped).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/git.hpp"

namespace live::signoff {

// What a signoff did.
struct SignoffOutcome {
  bool signed_off = true;
  bool has_psyche = false;  // as the caller passed it
  bool sent = false;  // the envelope went to the Psyche (its ready marker existed)
  std::optional<std::filesystem::path> drop_file;  // where the final commune was kept, when it was
  bool drop_failed = false;  // it had to be kept and could not be
  bool operator==(const SignoffOutcome&) const = default;
};

// `<EVENT type="init_signoff" timestamp="{}"{event_attrs}>Signoff initiated by Self</EVENT>`, with
// "<br><br>FINAL COMMUNE:<br>" and the final commune when one is given: not escaped, but each of
// its line breaks made "<br>", so the envelope stays one line and keeps its type. Pure.
std::string compose_init_signoff_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                         const std::optional<std::string>& final_commune);

// <cwd>/.claude/<self_id>-signoff.md, the drop file of a final signoff commune.
std::filesystem::path signoff_drop_path(std::string_view self_id);

// The signoff of `self_id` (valid): with has_psyche and the Psyche's ready marker present the
// envelope goes to <self_id>-psyche and Self's last-commune cursor is written; a final commune
// that no running wrapper will take up is also kept in the signoff drop file (added after one
// already pending). Then the Self perch's recorded process is ended (never our own, only one of
// this program) and the perch soft-stopped. Never fails.
SignoffOutcome signoff_result(std::string_view self_id, bool has_psyche, const std::optional<std::string>& message);

// HAS_PSYCHE as a flag: absent is true; true/yes/y/on/1 and false/no/n/off/0 in any case.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& text);

// `live signoff ID [HAS_PSYCHE] [-m MESSAGE]`; `deprecated_name` set for the old top-level
// commands, which say so on standard error first. Prints one line; 0, or 1 after one error line.
int run(const std::string& id, const std::optional<std::string>& has_psyche, const std::optional<std::string>& message,
        std::optional<std::string_view> deprecated_name = std::nullopt);

}  // namespace live::signoff
