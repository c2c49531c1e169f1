#include "yav/send.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "yav/message_input.hpp"

namespace yav::send {

namespace {

int fail(std::string_view line) {
  common::diagnostics::err_line(line);
  return 1;
}

std::optional<std::string> invalid(std::string_view id) {
  if (auto valid = common::id_validate::validate_id(id); !valid) return "error: " + valid.error().message();
  return std::nullopt;
}

}  // namespace

int run(const std::string& target, const std::optional<std::string>& from, const std::optional<std::string>& reply_to,
        bool deferred) {
  if (from && reply_to && *from != *reply_to)
    return fail(fmt::format("error: FROM '{}' and --reply-to '{}' name different senders", *from, *reply_to));
  const std::string sender = from ? *from : reply_to.value_or("");
  if (auto bad = invalid(target)) return fail(*bad);
  if (from || reply_to)
    if (auto bad = invalid(sender)) return fail(*bad);

  auto body = message_input::read_body_from_stdin(sender);
  if (!body) return fail(body.error());

  if (deferred) {
    auto spooled = common::spool::spool_message_deferred(target, sender, *body, common::yavery::yavery_dir());
    if (!spooled) return fail(fmt::format("error: could not spool the message for '{}': {}", target, spooled.error()));
    return 0;
  }
  // The message is either with the target's listener, in its spool, or reported lost here.
  auto sent = common::delivery::deliver_message(target, sender, *body);
  if (!sent) return fail(fmt::format("error: could not spool the message for '{}': {}", target, sent.error()));
  return 0;
}

int run_reply(const std::string& sender, const std::optional<std::string>& my_id) {
  common::diagnostics::err_line(kReplyDeprecated);
  return run(sender, my_id, std::nullopt, false);
}

}  // namespace yav::send
