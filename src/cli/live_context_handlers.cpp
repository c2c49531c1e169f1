// Handlers of the live commands that keep an agent's stored context.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/session_perch.hpp"
#include "live/context.hpp"
#include "yav/message_input.hpp"

namespace cli::handlers {

namespace {

// The words joined with single blanks; standard input when there are none. An empty input
// is left to the operation to refuse in its own words.
std::expected<std::string, std::string> text_from(const std::vector<std::string>& words) {
  // A given word list wins even if its words are empty: one empty argument gives an empty text,
  // and standard input is not read.
  if (!words.empty()) {
    std::string joined;
    for (const auto& w : words) {
      // The separator depends on the text so far, not on the position, so empty leading words add
      // no blank: "", "a", "b" gives "a b", while "a", "", "b" gives two blanks in between.
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    return joined;
  }
  auto body = yav::message_input::read_body_from_stdin("");
  // Only this one error becomes an empty string; other read errors go to the caller as they are.
  if (!body && body.error() == yav::message_input::kEmptyBody) return std::string();
  return body;
}

}  // namespace

int run(const live::ContextSave& command) {
  // The id is checked before the text is fetched, so a bad id fails without waiting on standard
  // input.
  if (auto valid = common::id_validate::validate_id(command.self_id); !valid)
    return common::diagnostics::fail("error: " + valid.error().message());
  auto summary = text_from(command.summary);
  if (!summary) return common::diagnostics::fail(summary.error());
  auto saved = ::live::context::context_save_result(command.self_id, *summary);
  if (!saved) return common::diagnostics::fail(saved.error());
  // The status is read after the save, so the number is the one in force then; without a readable
  // status the message says 1.
  std::uint32_t generation = 1;
  if (auto status = ::live::context::read_psyche_status(command.self_id)) generation = status->generation;
  // Still a success: the context is stored, and saying "Saved" would hide that its version is not.
  if (saved->not_versioned) {
    common::diagnostics::err_line(fmt::format("warning: context for {} written (generation {}) but not versioned: {}",
                                              command.self_id, generation, *saved->not_versioned));
    return 0;
  }
  (void)common::diagnostics::out_line(fmt::format("Saved context for {} (generation {})", command.self_id, generation));
  return 0;
}

int run(const live::ClearPsyche& command) {
  // A given SELF_ID is used as it is; without one, the id comes from the perch of the current
  // session, and finding none is an error.
  const auto self = command.self_id ? command.self_id : common::session_perch::resolve_session_perch(std::nullopt);
  if (!self)
    return common::diagnostics::fail(
        "error: clear-psyche: no Self perch found for this session; give SELF_ID");
  const std::string& id = *self;
  auto cleared = ::live::context::clear_psyche_result(id);
  if (!cleared) return common::diagnostics::fail("error: " + cleared.error());
  // The missing version adds a warning but does not replace the success line, as it does for
  // context-save and amend-signoff.
  if (cleared->not_versioned)
    common::diagnostics::err_line(
        fmt::format("warning: clearing of {} not versioned: {}", id, *cleared->not_versioned));
  (void)common::diagnostics::out_line(fmt::format("Cleared psyche state for {}", id));
  return 0;
}

int run(const live::PsycheDownload& command) {
  const auto self = command.self_id ? command.self_id : common::session_perch::resolve_session_perch(std::nullopt);
  if (!self)
    return common::diagnostics::fail(
        "error: psyche-download: no Self perch found for this session; give SELF_ID");
  const std::string& id = *self;
  auto payload = ::live::context::download_payload(id);
  // The message begins with the context code's own constant, so that part of the wording is
  // changed there, not here.
  if (!payload)
    return common::diagnostics::fail(fmt::format("{}{} (no stored context)", ::live::context::NO_CONTEXT_PREFIX, id));
  (void)common::diagnostics::out(*payload);
  (void)common::diagnostics::out_line("");
  return 0;
}

int run(const live::AmendSignoff& command) {
  if (auto valid = common::id_validate::validate_id(command.self_id); !valid)
    return common::diagnostics::fail("error: " + valid.error().message());
  auto note = text_from(command.message);
  if (!note) return common::diagnostics::fail(note.error());
  auto amended = ::live::context::amend_signoff_result(command.self_id, *note);
  if (!amended) return common::diagnostics::fail(amended.error());
  // As for context-save, an unversioned note counts as success with status 0, and the warning
  // takes the place of the confirmation.
  if (amended->not_versioned) {
    common::diagnostics::err_line(fmt::format("warning: amendment for {} written but not versioned: {}",
                                              command.self_id, *amended->not_versioned));
    return 0;
  }
  (void)common::diagnostics::out_line(fmt::format("Amended context for {}", command.self_id));
  return 0;
}

int run(const live::SuppressDrift& command) {
  // The error text is printed as the operation words it, without the prefix that clear-psyche
  // adds.
  if (auto done = ::live::context::suppress_drift_result(command.self_id, command.project); !done)
    return common::diagnostics::fail(done.error());
  (void)common::diagnostics::out_line(
      fmt::format("Drift directive suppressed for {} in {}", command.self_id, command.project));
  return 0;
}

}  // namespace cli::handlers
