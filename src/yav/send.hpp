#pragma once
// The `send` command (also `deliver`) and the deprecated `reply`: the body comes from standard input.
#include <optional>
#include <string>
#include <string_view>

namespace yav::send {

// Standard-error notice of the deprecated `reply`.
inline constexpr std::string_view kReplyDeprecated =
    "warning: `yav reply` is deprecated; use `yav send TARGET --reply-to ME` instead";

// Checks the ids, settles the sender (FROM and --reply-to name one sender), reads the body from
// standard input and delivers it, or with `deferred` spools it for the hooks alone. Prints nothing
// on success. Returns 0, or 1 after a one-line error, nothing sent.
int run(const std::string& target, const std::optional<std::string>& from, const std::optional<std::string>& reply_to,
        bool deferred);

// `reply SENDER [MY_ID]`: the deprecation notice, then run(sender, my_id, none, false).
int run_reply(const std::string& sender, const std::optional<std::string>& my_id);

}  // namespace yav::send
