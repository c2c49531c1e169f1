#pragma once
// A small table-driven command-line parser: commands are data, and help pages, usage lines,
// errors and suggestions are all generated from that one description.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli::parser {

// Status of every usage error. Never 2: an agent host reads a hook's 2 as a blocking error.
inline constexpr int kUsageStatus = 64;

enum class Kind { Text, Path, U32, U64, Flag };

// One argument. A positional has no long name; everything else is an option or a flag.
struct Arg {
  std::string id{};          // field name in the parsed record
  std::string long_name{};   // without the dashes; empty for a positional
  char short_name = 0;       // 0 when there is none
  std::string value_name{};  // upper-case name shown in help and usage
  Kind kind = Kind::Text;
  bool required = false;
  std::optional<std::string> default_value{};
  std::string help{};
  bool trailing = false;                 // positional that takes every word after its first one
  std::vector<std::string> conflicts{};  // ids of arguments this one cannot be used with

  bool positional() const { return long_name.empty(); }
};

// Builders for the command tables.
// A positional, filled in declaration order.
Arg positional(std::string id, std::string value_name, Kind kind, bool required, std::string help = {});
// An optional text positional that takes `default_value` when not given.
Arg positional_default(std::string id, std::string value_name, std::string default_value);
// An optional trailing-words positional (a list of texts).
Arg trailing_words(std::string id, std::string value_name);
// An option `--long_name VALUE`.
Arg option(std::string id, std::string long_name, std::string value_name, Kind kind, std::string help = {});
// A flag `--long_name`, refused together with any argument in `conflicts`.
Arg flag(std::string id, std::string long_name, std::string help = {}, std::vector<std::string> conflicts = {});

struct Command {
  std::string name;
  std::string about;
  bool hidden = false;
  std::vector<std::string> aliases;  // accepted, never shown
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_on_empty = false;          // no words at all: help on stderr, usage status
  std::optional<std::string> version;  // enables --version / -V on this command
};

// What the parser accepted for one command (and, nested, for its subcommand).
struct Matches {
  std::string name;  // canonical name, also when an alias was typed
  std::map<std::string, std::vector<std::string>> values;  // by id; a flag holds no words
  std::vector<Matches> subcommand;                          // empty or exactly one

  // The subcommand's matches, or nullptr.
  const Matches* sub() const { return subcommand.empty() ? nullptr : &subcommand.front(); }
  // True when the argument was given (or has a default).
  bool has(const std::string& id) const { return values.contains(id); }
  // The single value of the argument, or nullopt when absent.
  std::optional<std::string> value(const std::string& id) const;
  // Every word of the argument in command-line order; empty when absent.
  std::vector<std::string> words(const std::string& id) const;
  // The value of an argument the parser guarantees (required or defaulted); "" if absent.
  std::string text(const std::string& id) const { return value(id).value_or(std::string()); }
  // Numeric value of an argument whose text the parser has checked; nullopt when absent.
  std::optional<std::uint64_t> number(const std::string& id) const;
};

// How the parse ended without a result: text for each stream and the status to end with.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `words` (the arguments after the program path) against `root`. Help and version
// requests, help on empty input and every error come back as an Exit; nothing is printed.
std::expected<Matches, Exit> parse(const Command& root, std::span<const std::string> words);

// The usage error the root reports for `message` (text for stderr, usage status).
Exit root_usage_error(const Command& root, std::string_view message);

// The help page of `root` (the root help when `path` is empty, else the named subcommand's).
std::string help_page(const Command& root, std::span<const std::string> path = {});

// Strict decimal: an optional '+', then one or more ASCII digits, value at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// Levenshtein distance between two byte strings.
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace cli::parser
