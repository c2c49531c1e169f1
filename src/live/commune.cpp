/*
 * Turns text from standard input into one commune event and hands it to the Psyche perch derived
 * from Self's id. The entry point resolves the id and reads the body, leaves the choice between
 * live delivery and spooling to commune_result, and then reports the returned outcome or error
 * text as one line. Self's own records are touched only once the event has been handed over.
 */
#include "live/commune.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/agent_ids.hpp"
#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/event_escape.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/yavery.hpp"
#include "live/self_id.hpp"
#include "yav/message_input.hpp"

namespace live::commune {

namespace {

// Chosen at run time through fmt::runtime, so the compiler does not check them: a second
// placeholder would throw when the line is formatted.
constexpr char kDeliveredLive[] = "commune delivered to {}";
constexpr char kSpooled[] = "commune spooled for {} (its Psyche is not listening; it reads it when it starts)";

}  // namespace

std::string commune_envelope(std::string_view timestamp, const common::git::Stamp& stamp, std::string_view body) {
  // No space stands before the second placeholder, so event_attrs has to bring its own leading
  // one.
  return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\"{}>{}</EVENT>", timestamp,
                     common::git::event_attrs(stamp), common::event_escape::envelope_body_escape(body));
}

bool is_perch_registered(std::string_view id) {
  // With the error code overload a failed lookup counts as not registered instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(common::yavery::info_file(id), ec);
}

std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id, std::string_view body) {
  const std::string_view trimmed = common::utf8::trim(body);
  // Tested after trimming, so a body of blanks alone is refused before any perch is looked at.
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyBody));
  CommuneOutcome outcome{common::id_validate::psyche_id(self_id), false};
  const std::string timestamp = common::time::format_timestamp();
  const std::string envelope = commune_envelope(timestamp, common::git::stamp(), trimmed);

  std::error_code ec;
  const bool ready = std::filesystem::exists(common::yavery::ready_file(outcome.target), ec);
  // The marker alone is not enough, since it can outlast its process: with a marker but no live
  // process the event goes to the spool, provided the perch has a record.
  if (ready && common::yavery::perch_process_alive(outcome.target)) {
    common::delivery::deliver_body_anonymous(outcome.target, envelope);
    outcome.delivered_live = true;
  } else if (is_perch_registered(outcome.target)) {
    // A lost spool write would be a lost commune reported as sent.
    if (auto spooled = common::spool::spool_message(outcome.target, "", envelope, common::yavery::yavery_dir());
        !spooled)
      return std::unexpected("error: " + spooled.error());
  } else {
    return std::unexpected(fmt::format(kNoPerch, outcome.target));
  }
  common::yavery::record_commune_now(self_id);
  common::agent_ids::bump_project(self_id, common::agent_ids::BumpKind::Commune);
  return outcome;
}

int run(const std::optional<std::string>& self_id) {
  auto id = resolve_self_id(self_id);
  if (!id) {
    common::diagnostics::err_line(id.error());
    return 1;
  }
  auto body = yav::message_input::read_body_from_stdin("");
  // An empty input is the commune's own "empty commune body".
  std::string text;
  if (body) text = std::move(*body);
  else if (body.error() != yav::message_input::kEmptyBody) {
    common::diagnostics::err_line(body.error());
    return 1;
  }
  // The text may still be empty here; commune_result is what refuses it.
  auto outcome = commune_result(*id, text);
  if (!outcome) {
    common::diagnostics::err_line(outcome.error());
    return 1;
  }
  (void)common::diagnostics::out_line(
      fmt::format(fmt::runtime(outcome->delivered_live ? kDeliveredLive : kSpooled), outcome->target));
  return 0;
}

}  // namespace live::commune
