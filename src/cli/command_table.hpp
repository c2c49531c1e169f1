#pragma once
// A group of commands as one table: each command's description next to its conversion into the
// group's record, in the order help lists them and the record holds its alternatives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/parser.hpp"

namespace cli::command_table {

// Parser values to record fields; the parser has already checked presence and number syntax.
inline std::optional<std::string> opt(const parser::Matches& m, const char* id) { return m.value(id); }
inline std::uint64_t u64(const parser::Matches& m, const char* id) { return m.number(id).value_or(0); }

template <typename Record>
class Table {
 public:
  using Convert = std::function<Record(const parser::Matches&)>;

  Table() = default;
  // A table that keeps only the command named `only` (by name or alias) and passes over the rest.
  explicit Table(std::string_view only) : only_(std::string(only)) {}

  // Whether a command of this name and these aliases is kept.
  bool wants(std::string_view name, const std::vector<std::string>& aliases = {}) const {
    return !only_ || name == *only_ || std::ranges::find(aliases, *only_) != aliases.end();
  }

  // Appends a command and the conversion of its matches.
  void add(std::string name, std::string about, std::vector<parser::Arg> args, Convert convert, bool hidden = false,
           std::vector<std::string> aliases = {}) {
    parser::Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    c.hidden = hidden;
    c.aliases = std::move(aliases);
    add_command(std::move(c), std::move(convert));
  }

  // The same, its arguments described only when the command is kept: a table of one command
  // builds no other command's description.
  template <typename Describe>
    requires std::is_invocable_r_v<std::vector<parser::Arg>, Describe>
  void add(std::string_view name, std::string_view about, const Describe& args, Convert convert, bool hidden = false,
           std::vector<std::string> aliases = {}) {
    if (!wants(name, aliases)) return;
    add(std::string(name), std::string(about), args(), std::move(convert), hidden, std::move(aliases));
  }

  // Appends a command described in full (a group with its own subcommands).
  void add_command(parser::Command command, Convert convert) {
    if (!wants(command.name, command.aliases)) return;
    commands_.push_back(std::move(command));
    converts_.push_back(std::move(convert));
  }

  // The descriptions, in the order they were added.
  const std::vector<parser::Command>& commands() const { return commands_; }

  // `sub` converted by the command it names; nullopt when no command here has its name.
  std::optional<Record> convert(const parser::Matches& sub) const {
    for (std::size_t i = 0; i < commands_.size(); ++i)
      if (commands_[i].name == sub.name) return converts_[i](sub);
    return std::nullopt;
  }

  // The name of the command added at `index`, the record alternative's index. Throws past the end.
  std::string_view name_at(std::size_t index) const { return commands_.at(index).name; }

 private:
  std::vector<parser::Command> commands_;
  std::vector<Convert> converts_;
  std::optional<std::string> only_;
};

}  // namespace cli::command_table
