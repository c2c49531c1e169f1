#pragma once
// The poll's standard output, written on a thread of its own: a reader that stops reading holds
// up the line being written, not the poll, which goes on taking deliveries into the spool.
#include <chrono>
#include <memory>
#include <string>

namespace yav::poll_output {

class Writer {
 public:
  Writer();
  // A line still being written at the end is left to its thread, which the process's exit ends.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Withheld: the process was asked to end before the line was begun, so it was never written
  // (the agent host's monitor passes on nothing printed after its stop request).
  enum class State { Idle, Busy, Written, Failed, Withheld };
  // Hands `line` and a line end to the writing thread; only while idle.
  void start(std::string line);
  // Waits up to `limit` for the line handed over: Written, Failed or Withheld (idle again after),
  // Busy while it is still being written, Idle when none was handed over.
  State wait(std::chrono::milliseconds limit);
  bool busy() const;
  // start, then wait for as long as the write takes: true once the whole line is out before any
  // request to end.
  bool write(std::string line);

  // What the writing thread shares with its owner; it outlives a writer left stuck at the end.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace yav::poll_output
