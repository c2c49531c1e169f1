#pragma once
// A sender for tests that tell a direct delivery from a spooled one. The program's own sender
// gives up after a few seconds and spools, which is sound but on a busy machine turns the one into
// the other; this one waits for the acknowledgement as long as a hang allows.
#include <string_view>

#include <gtest/gtest.h>

#include "common/delivery.hpp"
#include "support/wait.hpp"

namespace test_support {

inline void deliver_patiently(std::string_view target, std::string_view from, std::string_view body) {
  const common::delivery::Limits patient{kHangBound, kHangBound};
  auto r = common::delivery::deliver_message(target, from, body, patient);
  EXPECT_TRUE(r.has_value()) << r.error();
}

}  // namespace test_support
