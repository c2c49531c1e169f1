#pragma once
// Test-only looks at descriptors and handles, to prove a child inherited none of ours.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Opens `file` for reading as an inheritable descriptor or handle; its value, or 0 on failure.
std::uint64_t open_inheritable(const std::filesystem::path& file);
// Closes what open_inheritable gave.
void close_inheritable(std::uint64_t value);
// True when `value` is an open descriptor or handle in this process naming a file whose path
// ends in `file_name`.
bool handle_names_file(std::uint64_t value, const std::string& file_name);

// The ways a process is asked to end: a plain kill, Ctrl-C at a terminal, a terminal that closes.
enum class StopRequest { Terminate, Interrupt, HangUp };
// Asks process `pid` to end the way `how` says (SIGTERM, SIGINT, SIGHUP on POSIX). False where no
// such request can be sent from here (Windows).
bool request_stop(std::uint32_t pid, StopRequest how = StopRequest::Terminate);

// Stops process `pid` where it stands (SIGSTOP), or lets it go on (SIGCONT), as a job control
// stop or a debugger would. False where it cannot be done from here (Windows).
bool pause_process(std::uint32_t pid, bool pause);

// Makes a FIFO at `path`; false where the system has none (Windows) or making it failed.
bool make_fifo(const std::filesystem::path& path);

// A FIFO at `path` filled to its capacity, whose reading end this object holds: a process that
// writes to it (its standard output opened there) is stuck in its first write until the test
// reads. Not made where the system has no FIFO (Windows): ok() is false there.
class FullFifo {
 public:
  explicit FullFifo(const std::filesystem::path& path);
  ~FullFifo();
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;
  bool ok() const { return reader_ != 0; }
  // Reads all that waits now, without blocking: what was written after the filling, so far.
  const std::string& read_more();

 private:
  std::uint64_t reader_ = 0;  // descriptor + 1
  std::size_t filling_ = 0;   // bytes of filling still to be read
  std::string got_;
};

// One standard stream of a child started by run_with_streams.
struct ChildStream {
  enum class Kind { Closed, File, BrokenPipe };
  Kind kind = Kind::Closed;
  // Kind::File: read for standard input; for output created when missing and appended to.
  std::filesystem::path file;
};

// Runs `program` with `args` in `cwd`, with our environment, its standard input, output and
// error set up as `streams` says (a closed one is not open at all in the child; a broken pipe is
// one whose reader has gone), and waits. Its exit status; nullopt when it could not be started.
std::optional<int> run_with_streams(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd, const std::array<ChildStream, 3>& streams);

// For its lifetime this process's standard input is a pipe whose writing end the object holds
// (children started sharing our streams read it too); the old input comes back afterwards.
class StdinPipe {
 public:
  StdinPipe();
  ~StdinPipe();
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;
  bool ok() const { return ok_; }
  // Writes all of `text` (it must fit the pipe's buffer: nobody may be reading yet).
  bool write(std::string_view text);
  // Closes the writing end: the reader sees the end of its input.
  void close_writer();

 private:
  std::uint64_t saved_ = 0;
  std::uint64_t reader_ = 0;
  std::uint64_t writer_ = 0;
  bool ok_ = false;
};

}  // namespace test_support
