#pragma once
// Fuzz targets: each takes one input, returns 0, and aborts when the code under test breaks a
// promise of its interface (libFuzzer also stops on any crash or sanitizer report).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace fuzz_targets {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

struct Entry {
  std::string_view name;  // also the name of its corpus directory and of its fuzz binary
  Target run;
};

// The input as one frame on a byte stream, read with common::protocol::read_frame.
int frame_reader(const std::uint8_t* data, std::size_t size);
// The input as perch-record text for InfoJson::from_json; what reads must round-trip.
int info_json(const std::uint8_t* data, std::size_t size);
// The input as a pulse file for yav::new_alarm::load_with_mtime; what loads must round-trip.
int pulse_file(const std::uint8_t* data, std::size_t size);
// The input as a time spec for yav::new_alarm::parse_time_spec.
int alarm_time(const std::uint8_t* data, std::size_t size);
// The input as command-line words split at NUL bytes for the command parser and its conversion.
int command_line(const std::uint8_t* data, std::size_t size);

// Every target, in the order of targets.def.
std::span<const Entry> all();

}  // namespace fuzz_targets
