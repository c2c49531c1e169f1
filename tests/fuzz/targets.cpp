/*
 * Feeds one fuzz input at a time through a parser or loader and checks what must hold for an input
 * it accepts: exact lengths, stable round trips, agreement between two ways of parsing. A refused
 * input mostly ends the target early with 0, while a broken rule goes through require, which
 * aborts. The targets keep nothing between calls except the scratch directory of pulse_file.
 */
#include "fuzz/targets.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/parser.hpp"
#include "common/protocol.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "support/memory_stream.hpp"
#include "yav/new_alarm.hpp"

namespace fuzz_targets {

namespace {

// A broken promise is a finding like a crash: say which one and stop.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz target: %s\n", what);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// The view borrows the caller's buffer and has no terminating NUL, so it must not outlive the
// call.
std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

int frame_reader(const std::uint8_t* data, std::size_t size) {
  test_support::MemoryStream stream;
  stream.in = std::string(as_text(data, size));
  auto payload = common::protocol::read_frame(stream);
  if (!payload) return 0;
  // This must come before the header is decoded, which reads data[0] to data[3].
  require(size >= 4, "a frame read from fewer than four bytes");
  // The length is big-endian: 00 00 01 02 gives 258. Each byte is widened before its shift so that
  // a high first byte cannot shift into the sign bit of an int.
  std::uint32_t n = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) |
                    std::uint32_t{data[3]};
  require(payload->size() == n, "payload length differs from the frame header");
  // For 00 00 00 02 'h' 'i' 'x' the position must be 6, leaving the x for the next read.
  require(stream.pos == 4 + std::size_t{n}, "reader consumed bytes past its frame");
  require(platform::utf8::is_valid(*payload), "accepted payload is not UTF-8");
  require(std::memcmp(payload->data(), data + 4, n) == 0, "payload differs from the bytes sent");
  return 0;
}

int info_json(const std::uint8_t* data, std::size_t size) {
  auto info = common::types::InfoJson::from_json(as_text(data, size));
  if (!info) return 0;
  std::string text = info->to_json();
  auto again = common::types::InfoJson::from_json(text);
  require(again.has_value(), "to_json wrote a record that from_json refuses");
  require(*again == *info, "record changed on a write and read back");
  // The input itself is not compared, since equal JSON may differ in spacing; the written form has
  // to be a fixed point.
  require(again->to_json() == text, "to_json is not stable");
  return 0;
}

int pulse_file(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  // One scratch directory per process, removed when the process ends normally.
  struct Scratch {
    fs::path dir = fs::temp_directory_path() /
                   common::utf8::to_path("yav-fuzz-pulse-" + std::to_string(platform::process::current_pid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() {
      // The error_code overload keeps a failed removal from throwing out of a destructor.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  // Built on the first call and reused; an abort skips its destructor and leaves the directory
  // behind.
  static const Scratch scratch;
  const fs::path file = scratch.dir / "self.json";
  {
    std::FILE* f = std::fopen(common::utf8::from_path(file).c_str(), "wb");
    require(f != nullptr, "cannot write the scratch pulse file");
    // An empty input may come with a null pointer, so the write is skipped and the file stays
    // empty.
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto loaded = yav::new_alarm::load_with_mtime(file);
  if (!loaded.entries.empty()) {
    require(yav::new_alarm::store(file, loaded.entries).has_value(), "store of loaded entries failed");
    auto again = yav::new_alarm::load_with_mtime(file);
    require(again.entries == loaded.entries, "entries changed on a store and load");
    // The result is dropped: the call is made to see whether it crashes.
    yav::new_alarm::next_pulse_epoch(loaded.entries);
  }
  return 0;
}

int alarm_time(const std::uint8_t* data, std::size_t size) {
  std::string_view spec = as_text(data, size);
  auto due = yav::new_alarm::parse_time_spec(spec);
  if (due && spec.starts_with('+')) {
    auto secs = yav::new_alarm::parse_relative(spec.substr(1));
    require(secs.has_value(), "relative spec accepted whole but refused alone");
  }
  if (!due) require(!due.error().empty(), "refused spec without an error text");
  return 0;
}

int command_line(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string_view rest = as_text(data, size);
  // "a\0b\0" gives a and b without an empty last word, while "a\0\0b" keeps the empty word in the
  // middle.
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto& root = cli::commands::build_cli_command();
  auto matches = cli::parser::parse(root, words);
  auto alone = cli::commands::cli_of_named_command(words);
  if (!matches) {
    require(matches.error().status != 0 || !matches.error().out.empty(), "refusal with status 0 and no output");
    require(!alone, "a line the whole tree refuses was accepted by its command alone");
    return 0;
  }
  auto parsed = cli::commands::cli_from_matches(*matches);
  // The check runs one way: alone may be empty for a line the whole tree accepts.
  require(!alone || *alone == parsed, "a command parsed alone differs from the whole tree's parse");
  if (parsed.command) {
    auto name = cli::commands::command_name(*parsed.command);
    require(cli::commands::is_known_subcommand(name), "converted command has an unknown name");
  }
  return 0;
}

std::span<const Entry> all() {
  // Static storage keeps the returned span valid; each line of targets.def becomes a pair of name
  // and function.
  static constexpr Entry kTargets[] = {
#define FUZZ_TARGET(name) {#name, name},
#include "fuzz/targets.def"
#undef FUZZ_TARGET
  };
  return kTargets;
}

}  // namespace fuzz_targets
