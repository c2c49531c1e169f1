/*
 * Runs a send from its arguments to its exit status. The senders are compared and the ids checked
 * before standard input is read, so a refused call consumes no input. The body then takes one of
 * two paths, the deferred spool or ordinary delivery, and a failure on either becomes one error
 * line and a nonzero status. The deprecated reply goes through the same steps.
 */
#include "yav/send.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/yavery.hpp"
#include "platform/memory.hpp"
#include "yav/message_input.hpp"

namespace yav::send {

namespace {

constexpr std::size_t kSendHeap = 256 * 1024;

// A value means the id was refused and holds the line to print; nullopt means it passed.
std::optional<std::string> invalid(std::string_view id) {
  if (auto valid = common::id_validate::validate_id(id); !valid) return "error: " + valid.error().message();
  return std::nullopt;
}

}  // namespace

int run(const std::string& target, const std::optional<std::string>& from, const std::optional<std::string>& reply_to,
        bool deferred) {
  if (from && reply_to && *from != *reply_to)
    return common::diagnostics::fail(
        fmt::format("error: FROM '{}' and --reply-to '{}' name different senders", *from, *reply_to));
  // A send's connections take about this much heap; resident at once, it costs one call instead
  // of a fault per page.
  platform::memory::grow_heap_resident(kSendHeap);
  // If both were given they are equal by now, so either will do; with neither, the sender is
  // empty.
  const std::string sender = from ? *from : reply_to.value_or("");
  if (auto bad = invalid(target)) return common::diagnostics::fail(*bad);
  // Only a sender that was named is checked: leaving out both is allowed, while an explicitly
  // empty FROM still goes through validation.
  if (from || reply_to)
    if (auto bad = invalid(sender)) return common::diagnostics::fail(*bad);

  auto body = message_input::read_body_from_stdin(sender);
  if (!body) return common::diagnostics::fail(body.error());

  // This path returns before deliver_message, so a deferred message is only spooled.
  if (deferred) {
    auto spooled = common::spool::spool_message_deferred(target, sender, *body, common::yavery::yavery_dir());
    if (!spooled)
      return common::diagnostics::fail(
          fmt::format("error: could not spool the message for '{}': {}", target, spooled.error()));
    return 0;
  }
  // The message is either with the target's listener, in its spool, or reported lost here.
  auto sent = common::delivery::deliver_message(target, sender, *body);
  if (!sent)
    return common::diagnostics::fail(
        fmt::format("error: could not spool the message for '{}': {}", target, sent.error()));
  return 0;
}

int run_reply(const std::string& sender, const std::optional<std::string>& my_id) {
  common::diagnostics::err_line(kReplyDeprecated);
  return run(sender, my_id, std::nullopt, false);
}

}  // namespace yav::send
