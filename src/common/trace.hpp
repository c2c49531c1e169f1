#pragma once
// The KDT_TRACE switch for trace lines.
#include <string_view>

namespace common::trace {

// True when KDT_TRACE is set, valid Unicode, non-empty and not exactly "0"; read on every call.
bool enabled();

// Writes "[<tag>] <line>" to standard error when tracing is enabled.
void line(std::string_view tag, std::string_view text);

}  // namespace common::trace
