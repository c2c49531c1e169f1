#pragma once
// The `live` command group: its description for the parser and the parsed record.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser.hpp"

namespace cli::live {

struct Start {
  std::string id;
  std::optional<std::uint64_t> period;
  bool operator==(const Start&) const = default;
};
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  bool operator==(const Stop&) const = default;
};
struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool operator==(const List&) const = default;
};
struct Commune {
  std::optional<std::string> self_id;
  bool operator==(const Commune&) const = default;
};
struct PulseWait {
  std::uint64_t seconds = 0;
  bool operator==(const PulseWait&) const = default;
};
struct ListPsyches {
  bool operator==(const ListPsyches&) const = default;
};
struct ContextSave {
  std::string self_id;
  std::vector<std::string> summary;
  bool operator==(const ContextSave&) const = default;
};
struct PsycheDownload {
  std::optional<std::string> self_id;
  bool operator==(const PsycheDownload&) const = default;
};
struct ClearPsyche {
  std::optional<std::string> self_id;
  bool operator==(const ClearPsyche&) const = default;
};
struct SuppressDrift {
  std::string self_id;
  std::string project;
  bool operator==(const SuppressDrift&) const = default;
};
struct Revive {
  std::string id;
  std::optional<std::uint64_t> period;
  bool operator==(const Revive&) const = default;
};
struct BootSpine {
  std::string id;
  bool operator==(const BootSpine&) const = default;
};
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  std::optional<std::string> message;
  bool operator==(const Signoff&) const = default;
};
struct AmendSignoff {
  std::string self_id;
  std::vector<std::string> message;
  bool operator==(const AmendSignoff&) const = default;
};
struct Fork {
  std::string src;
  std::string new_id;
  std::optional<std::uint64_t> period;
  bool operator==(const Fork&) const = default;
};
struct PickSpec {
  std::optional<std::string> resolve;
  bool operator==(const PickSpec&) const = default;
};

// One alternative per live command, in the group's declared (and help) order.
using LiveCommands = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave, PsycheDownload,
                                  ClearPsyche, SuppressDrift, Revive, BootSpine, Signoff, AmendSignoff, Fork,
                                  PickSpec>;

// The `live` group with its sixteen commands, as the parser reads it.
parser::Command build_live_command();

// The record of the live command in `matches` (the matches of `live` itself). The parser has
// accepted the words, so this always converts.
LiveCommands live_commands_from_matches(const parser::Matches& matches);

// The live command's name as typed after `live` ("start", "pick-spec", ...).
std::string_view live_command_name(const LiveCommands& command);

}  // namespace cli::live
