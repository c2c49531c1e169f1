#pragma once
// Waiting for something another process does. The limit only bounds a hang: a loaded machine
// (or wine starting each process slowly) can take many seconds for what takes milliseconds here.
#include <chrono>
#include <thread>

namespace test_support {

// Far above what any wait in the suite needs on a busy machine, well below CTest's limit.
inline constexpr std::chrono::seconds kHangBound{120};

// Polls `done` every 20 ms until it holds or `limit` has passed; the last answer of `done`.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = kHangBound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace test_support
