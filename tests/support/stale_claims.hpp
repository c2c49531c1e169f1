#pragma once
// Test-only: claims in a spool's message_claims as other processes would leave them, the ones
// that must hold nothing beside the one that holds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "platform/process.hpp"

namespace test_support {

// A child that keeps running until the object goes: the id a claim can name.
class RunningChild {
 public:
  RunningChild();
  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }
  // Ends the child and waits for it.
  void end();

 private:
  std::optional<platform::process::Child> child_;
};

// One claim on a row: how the test writes it and whether a hook or another poll must leave the
// row alone for it.
struct ClaimCase {
  std::string name;
  std::function<common::sqlite::Result<void>(common::sqlite::Database&, std::int64_t id)> write;
  bool holds = false;
};

// The claims of `live`, a running child: its own (which holds), one whose start is another's (its
// id reused), one whose claimant could not read its start, one of pid 1 begun at another time, a
// pid stored as text, one of a child that has ended, one as an older release writes it, without a
// start, and one whose start is of another pid (an older release took the row over); and by the
// claim's age: made within the bound (holds) or beyond it either way, a time kept for another
// pid, and one that keeps no time (an older build's), judged by its row's arrival. `dead` is the
// pid of that ended child and `dead_began` its start_of.
std::vector<ClaimCase> claim_cases(std::uint32_t live, std::uint32_t dead, std::int64_t dead_began);

// A running child and claim_cases against it and against a child that has ended, for as long as
// the object lives.
class StaleClaims {
 public:
  StaleClaims();
  // The running child is there to be named.
  bool ready() const { return live_.pid() != 0; }
  const std::vector<ClaimCase>& cases() const { return cases_; }

 private:
  RunningChild live_;
  std::vector<ClaimCase> cases_;
};

// When `pid` began as a claim keeps it (platform::process::start_stamp); nullopt once it has ended.
std::optional<std::int64_t> start_of(std::uint32_t pid);

}  // namespace test_support
