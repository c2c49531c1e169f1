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

  enum class State { Idle, Busy, Written, Failed };
  // Hands `line` and a line end to the writing thread; only while idle.
  void start(std::string line);
  // Waits up to `limit` for the line handed over: Written or Failed (idle again after either),
  // Busy while it is still being written, Idle when none was handed over.
  State wait(std::chrono::milliseconds limit);
  bool busy() const;
  // start, then wait for as long as the write takes: true once the whole line is out.
  bool write(std::string line);

  // What the writing thread shares with its owner; it outlives a writer left stuck at the end.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace yav::poll_output
