#include "yav/ring.hpp"

#include <cstdio>
#include <string_view>

#include "common/delivery.hpp"
#include "common/diagnostics.hpp"
#include "common/id_validate.hpp"
#include "yav/message_input.hpp"
#include "yav/poll.hpp"

namespace yav::ring {

namespace {

int fail(std::string_view line) {
  common::diagnostics::err_line(line);
  return 1;
}

}  // namespace

int run(const std::string& target, const std::optional<std::string>& from) {
  // Without a sender the reply would have nowhere to go.
  if (!from) return fail(kNeedsFrom);
  for (const std::string* id : {&target, &*from}) {
    if (auto v = common::id_validate::validate_id(*id); !v) return fail(v.error().message());
  }
  auto body = yav::message_input::read_body_from_stdin(*from);
  if (!body) return fail(body.error());

  if (auto sent = common::delivery::deliver_message(target, *from, *body); !sent)
    return fail("error: could not spool the message for '" + target + "': " + sent.error());

  yav::poll::Options wait;
  wait.id = *from;
  wait.once = true;
  // A successor would stream forever instead of ending with the reply.
  wait.may_hand_off = false;
  wait.bring_online = true;
  wait.ring_reply = true;
  return yav::poll::run(wait);
}

}  // namespace yav::ring
