/*
 * Writes tagged trace lines through diagnostics::err_line, asking the environment again for each
 * one, so a disabled trace formats nothing.
 */
#include "common/trace.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "platform/env.hpp"

namespace common::trace {

bool enabled() {
  auto v = platform::env::get("KDT_TRACE");
  return v && !v->empty() && *v != "0";
}

void line(std::string_view tag, std::string_view text) {
  if (!enabled()) return;
  diagnostics::err_line(fmt::format("[{}] {}", tag, text));
}

}  // namespace common::trace
