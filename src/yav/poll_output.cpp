#include "yav/poll_output.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/console.hpp"

namespace yav::poll_output {

struct Writer::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> line;  // handed over, not yet written
  bool writing = false;
  std::optional<Writer::State> outcome;  // of the last line, until it is collected
  bool stop = false;
  std::thread thread;
};

namespace {

Writer::State write_line(const std::string& line) {
  // A stream closed at the start reaches nobody: a print there counts as failed.
  if (platform::console::missing_at_start().output) return Writer::State::Failed;
  // Nothing starts once the poll is asked to end. A line that gets out meanwhile is the line
  // order's to judge: under the monitor it counts only once the poll has run on for a while.
  if (platform::console::stop_requested()) return Writer::State::Withheld;
  return platform::console::write_stdout(line) ? Writer::State::Written : Writer::State::Failed;
}

void run(const std::shared_ptr<Writer::Shared>& shared) {
  // Requests to end go to the thread that waits for connections, whose wait they cut short.
  platform::console::keep_stop_requests_off_this_thread();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->stop || shared->line; });
    if (!shared->line) return;
    std::string line = std::move(*shared->line);
    shared->line.reset();
    lock.unlock();
    const Writer::State outcome = write_line(line);
    lock.lock();
    shared->writing = false;
    shared->outcome = outcome;
    shared->changed.notify_all();
  }
}

}  // namespace

Writer::Writer() : shared_(std::make_shared<Shared>()) {
  shared_->thread = std::thread([shared = shared_] { run(shared); });
}

Writer::~Writer() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
  const bool stuck = shared_->writing;
  lock.unlock();
  if (stuck) shared_->thread.detach();
  else shared_->thread.join();
}

void Writer::start(std::string line) {
  line += '\n';
  std::lock_guard lock(shared_->mutex);
  shared_->line = std::move(line);
  shared_->writing = true;
  shared_->outcome.reset();
  shared_->changed.notify_all();
}

Writer::State Writer::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, limit, [&] { return !shared_->writing; });
  if (shared_->writing) return State::Busy;
  if (!shared_->outcome) return State::Idle;
  const State outcome = *shared_->outcome;
  shared_->outcome.reset();
  return outcome;
}

bool Writer::busy() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->writing;
}

bool Writer::write(std::string line) {
  start(std::move(line));
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return !shared_->writing; });
  const bool ok = shared_->outcome == State::Written;
  shared_->outcome.reset();
  return ok;
}

}  // namespace yav::poll_output
