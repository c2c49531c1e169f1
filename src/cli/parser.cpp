/*
 * Turns command-line words into a tree of Matches, or into an Exit holding a status and the text
 * to print, and prints nothing itself. A Level reads the flags, options and positionals of one
 * command; at a subcommand name it starts another Level on the words that follow and stores that
 * result inside its own. The chain of commands walked so far goes along, so help pages and errors
 * can show the full path. Help and version requests also end as an Exit, with status 0. Chains and
 * Levels point into the Command tree, which must outlive the parse.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <limits>

namespace cli::parser {

namespace {

using Chain = std::vector<const Command*>;

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The `help` command every command group gets; it is never matched as a real command.
const Command& help_command() {
  // One static object, because chains keep its address and subcommand_word recognises `help` by
  // comparing addresses; a copy would not be recognised.
  static const Command help = [] {
    Command c;
    c.name = "help";
    c.about = std::string(kHelpAbout);
    c.args.push_back(Arg{.id = "command", .value_name = "COMMAND", .trailing = true});
    return c;
  }();
  return help;
}

// A single "-" is an ordinary word. Negative numbers match too, which is why option_word tests for
// them separately.
bool looks_like_option(std::string_view w) { return w.size() > 1 && w[0] == '-'; }
bool is_negative_number(std::string_view w) {
  return w.size() > 1 && w[0] == '-' && std::ranges::all_of(w.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

std::string positional_label(const Arg& a) {
  return a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
}

// How errors name an argument: "<ID>", "--all", "--timeout <TIMEOUT>".
std::string error_label(const Arg& a) {
  if (a.positional()) return "<" + a.value_name + ">";
  std::string s = "--" + a.long_name;
  if (a.kind != Kind::Flag) s += " <" + a.value_name + ">";
  return s;
}

std::string chain_name(const Chain& chain) {
  std::string s;
  for (const Command* c : chain) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  return s;
}

std::string usage_line(const Chain& chain) {
  const Command& cmd = *chain.back();
  std::string s = chain_name(chain);
  if (std::ranges::any_of(cmd.args, [](const Arg& a) { return !a.positional(); })) s += " [OPTIONS]";
  for (const Arg& a : cmd.args) {
    if (!a.positional()) continue;
    s += ' ' + positional_label(a);
    if (a.trailing) s += "...";
  }
  if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void append_section(std::string& out, std::string_view title,
                    const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += '\n';
  out += title;
  out += ":\n";
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    // Pads to the widest left column plus two blanks: with "start" and "stop" the width is 5, so
    // "stop" gets 5 - 4 + 2 = 3 blanks.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += rtrim(line) + '\n';
  }
}

std::string arg_help(const Arg& a) {
  std::string s = a.help;
  if (a.default_value) s += (s.empty() ? "" : " ") + ("[default: " + *a.default_value + "]");
  return s;
}

std::string render_help(const Chain& chain) {
  const Command& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_line(chain) + "\n";

  std::vector<std::pair<std::string, std::string>> rows;
  if (!cmd.subcommands.empty()) {
    // Hidden commands are left out of the list but can still be typed, since find_subcommand does
    // not look at the mark.
    for (const Command& sub : cmd.subcommands)
      if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", std::string(kHelpAbout));
    append_section(out, "Commands", rows);
  }

  rows.clear();
  for (const Arg& a : cmd.args) {
    if (!a.positional()) continue;
    rows.emplace_back(positional_label(a) + (a.trailing ? "..." : ""), arg_help(a));
  }
  append_section(out, "Arguments", rows);

  rows.clear();
  for (const Arg& a : cmd.args) {
    if (a.positional()) continue;
    std::string left = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    left += "--" + a.long_name;
    if (a.kind != Kind::Flag) left += " <" + a.value_name + ">";
    rows.emplace_back(left, arg_help(a));
  }
  rows.emplace_back("-h, --help", "Print help");
  if (cmd.version) rows.emplace_back("-V, --version", "Print version");
  append_section(out, "Options", rows);
  return out;
}

Exit usage_error(const Chain& chain, const std::string& message, const std::string& tip = {}) {
  std::string err = "error: " + message + "\n";
  if (!tip.empty()) err += "\n  tip: " + tip + "\n";
  err += "\nUsage: " + usage_line(chain) + "\n\nFor more information, try '--help'.\n";
  return Exit{kUsageStatus, "", err};
}

// The subcommand `name` names (an alias gives its command), the help command, or nullptr.
const Command* find_subcommand(const Command& cmd, std::string_view name) {
  // Without subcommands there is no built-in `help` either, so a command with positionals can take
  // the word "help" as a value.
  if (cmd.subcommands.empty()) return nullptr;
  for (const Command& sub : cmd.subcommands) {
    if (sub.name == name) return &sub;
    if (std::ranges::find(sub.aliases, name) != sub.aliases.end()) return &sub;
  }
  // Comes after the loop, so a command declared with the name or alias help takes precedence.
  if (name == "help") return &help_command();
  return nullptr;
}

Exit unknown_subcommand(const Chain& chain, const std::string& word) {
  const Command& cmd = *chain.back();
  std::string best;
  std::size_t best_distance = 3;  // suggest only within distance 2
  auto consider = [&](const std::string& name) {
    std::size_t d = edit_distance(word, name);
    // Strictly smaller, so on a tie the earlier name stays. "strat" is two edits from "start" and
    // can bring up that tip; a name three edits away cannot.
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  };
  for (const Command& sub : cmd.subcommands)
    if (!sub.hidden) consider(sub.name);
  consider("help");
  std::string tip = best.empty() ? "" : "a similar subcommand exists: '" + best + "'";
  return usage_error(chain, "unrecognized subcommand '" + word + "'", tip);
}

// Checks one value against its argument's kind; the error text when it does not fit.
std::optional<std::string> check_value(const Arg& a, const std::string& v) {
  switch (a.kind) {
    case Kind::U32:
    case Kind::U64: {
      std::uint64_t max = a.kind == Kind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                              : std::numeric_limits<std::uint64_t>::max();
      if (parse_decimal(v, max)) return std::nullopt;
      // Reached only after parse_decimal has refused the value, to find out why. The plus sign is
      // dropped as it is there: "+4294967296" for a U32 is out of range, "-5" is negative, and
      // "5x" is not a number.
      std::string_view body = std::string_view(v).substr(v.starts_with('+') ? 1 : 0);
      bool digits = !body.empty() && std::ranges::all_of(body, [](char c) { return c >= '0' && c <= '9'; });
      std::string why = digits                  ? "number out of range (0 to " + std::to_string(max) + ")"
                        : is_negative_number(v) ? std::string("the value must be a non-negative number")
                                                : std::string("not an unsigned decimal number");
      return "invalid value '" + v + "' for '" + error_label(a) + "': " + why;
    }
    case Kind::Path:
      // An empty value, as in `--name=`, counts as missing for a path but is accepted for Text.
      if (v.empty()) return "a value is required for '" + error_label(a) + "' but none was supplied";
      return std::nullopt;
    case Kind::Text:
    case Kind::Flag:
      return std::nullopt;
  }
  return std::nullopt;
}

// `help [COMMAND]...` inside the group at the end of `chain`: the named command's help page.
std::expected<Matches, Exit> help_mode(Chain chain, std::span<const std::string> words, std::size_t i) {
  // Each word goes one command deeper. Whatever the words, the result is an Exit, never Matches;
  // subcommand_word relies on this when it takes error() untested.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-h" || w == "--help") {
      chain.push_back(&help_command());
      return std::unexpected(Exit{0, render_help(chain), ""});
    }
    if (looks_like_option(w)) return std::unexpected(usage_error(chain, "unexpected argument '" + w + "' found"));
    const Command* sub = find_subcommand(*chain.back(), w);
    if (sub == nullptr) return std::unexpected(unknown_subcommand(chain, w));
    chain.push_back(sub);
  }
  return std::unexpected(Exit{0, render_help(chain), ""});
}

// Declared ahead because Level and parse_level call each other, one call per nested command.
std::expected<Matches, Exit> parse_level(Chain chain, std::span<const std::string> words, std::size_t i);

// One level of a command line: the words from one place on, read against the command at the end
// of the chain. Each step takes the word at `i_` (and any that belong to it) or ends the parse.
class Level {
 public:
  Level(Chain chain, std::span<const std::string> words, std::size_t i)
      : chain_(std::move(chain)), cmd_(*chain_.back()), words_(words), i_(i) {
    // The command's own name is stored, not the word typed, so an alias gives the same matches as
    // the name.
    m_.name = cmd_.name;
    for (const Arg& a : cmd_.args)
      if (a.positional()) positionals_.push_back(&a);
  }

  std::expected<Matches, Exit> parse() {
    if (i_ == words_.size() && cmd_.help_on_empty) return std::unexpected(Exit{kUsageStatus, "", render_help(chain_)});
    while (i_ < words_.size()) {
      const std::string& w = words_[i_];
      // Only the first "--" is dropped; a second one is an ordinary word, since options_done_ is
      // then set.
      if (!options_done_ && w == "--") {
        options_done_ = true;
        ++i_;
        continue;
      }
      // The order of these tests decides the meaning of a word: positionals are filled before a
      // subcommand name is looked for, and after "--" no subcommand is recognised, so `live --
      // start` is refused.
      std::optional<Exit> end = !options_done_ && looks_like_option(w)   ? option_word()
                                : next_positional_ < positionals_.size() ? positional_word()
                                : !cmd_.subcommands.empty() && !options_done_
                                    ? subcommand_word()
                                    : usage("unexpected argument '" + w + "' found");
      if (end) return std::unexpected(std::move(*end));
    }
    return finish();
  }

 private:
  using End = std::optional<Exit>;

  Exit usage(const std::string& message, const std::string& tip = {}) const { return usage_error(chain_, message, tip); }

  // The argument an option word names, with a value attached to it ("--name=value", "-nvalue");
  // help and version end the parse here.
  std::expected<std::pair<const Arg*, std::optional<std::string>>, Exit> named_option(const std::string& w) const {
    const Arg* arg = nullptr;
    std::optional<std::string> attached;
    if (w[1] == '-') {
      // For "--period=5" the equals sign is at index 8, so the name is the 6 characters from index
      // 2 and the value is "5". "--period=" attaches an empty value, which is not the same as
      // none.
      std::size_t eq = w.find('=', 2);
      std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) attached = w.substr(eq + 1);
      if (!attached && name == "help") return std::unexpected(Exit{0, render_help(chain_), ""});
      if (!attached && name == "version" && cmd_.version)
        return std::unexpected(Exit{0, cmd_.name + " " + *cmd_.version + "\n", ""});
      for (const Arg& a : cmd_.args)
        if (!a.positional() && a.long_name == name) arg = &a;
    } else {
      // Short flags cannot be bundled: in "-ab" the rest "b" is a value for -a, which a flag then
      // refuses. "-mtext" and "-m=text" both give "text".
      std::string rest = w.substr(2);
      if (rest.empty() && w[1] == 'h') return std::unexpected(Exit{0, render_help(chain_), ""});
      if (rest.empty() && w[1] == 'V' && cmd_.version)
        return std::unexpected(Exit{0, cmd_.name + " " + *cmd_.version + "\n", ""});
      for (const Arg& a : cmd_.args)
        if (a.short_name != 0 && a.short_name == w[1]) arg = &a;
      if (arg != nullptr && !rest.empty()) attached = rest.starts_with('=') ? rest.substr(1) : rest;
    }
    if (arg == nullptr)
      return std::unexpected(
          usage("unexpected argument '" + w + "' found", "to pass '" + w + "' as a value, use '-- " + w + "'"));
    return std::pair{arg, std::move(attached)};
  }

  // Refuses an argument given twice, or beside one it conflicts with.
  End admit(const Arg& arg) const {
    // Defaults are filled in only by finish, so has() here means the user gave the argument.
    if (m_.has(arg.id)) return usage("the argument '" + error_label(arg) + "' cannot be used multiple times");
    for (const Arg& other : cmd_.args) {
      if (!m_.has(other.id)) continue;
      // Looks both ways, so a conflict declared on one of the two arguments is enough.
      bool clash = std::ranges::find(arg.conflicts, other.id) != arg.conflicts.end() ||
                   std::ranges::find(other.conflicts, arg.id) != other.conflicts.end();
      if (clash) return usage("the argument '" + error_label(arg) + "' cannot be used with '" + error_label(other) + "'");
    }
    return std::nullopt;
  }

  // An option word: a flag, or an option with its value attached or in the next word.
  End option_word() {
    auto named = named_option(words_[i_]);
    if (!named) return std::move(named.error());
    const Arg& arg = *named->first;
    const std::optional<std::string>& attached = named->second;
    if (End refused = admit(arg)) return refused;
    if (arg.kind == Kind::Flag) {
      if (attached)
        return usage("unexpected value '" + *attached + "' for '" + error_label(arg) + "' found; no more were expected");
      // The key with an empty list marks the flag as present; value() still gives nullopt for it.
      m_.values[arg.id] = {};
      ++i_;
      return std::nullopt;
    }
    std::string value;
    const std::size_t n = words_.size();
    // An attached value is taken as it is, so `--message=-x` works where `--message -x` is refused
    // as lacking a value.
    if (attached) {
      value = *attached;
    } else if (i_ + 1 < n && (!looks_like_option(words_[i_ + 1]) ||
                              ((arg.kind == Kind::U32 || arg.kind == Kind::U64) && is_negative_number(words_[i_ + 1])))) {
      // A negative number is a value, refused as one, not taken for a missing value.
      value = words_[++i_];
    } else {
      return usage("a value is required for '" + error_label(arg) + "' but none was supplied");
    }
    if (auto bad = check_value(arg, value)) return usage(*bad);
    m_.values[arg.id] = {value};
    ++i_;
    return std::nullopt;
  }

  // The next positional's word; a trailing one takes every word from here on.
  End positional_word() {
    const Arg& arg = *positionals_[next_positional_++];
    if (arg.trailing) {
      // Takes option-like words and "--" along: after `context-save a note --x` the summary is
      // "note" and "--x". If "--x" were the first summary word, it would need "--" before it, or
      // it would be read as an option.
      std::vector<std::string> rest(words_.begin() + static_cast<std::ptrdiff_t>(i_), words_.end());
      for (const std::string& v : rest)
        if (auto bad = check_value(arg, v)) return usage(*bad);
      m_.values[arg.id] = std::move(rest);
      i_ = words_.size();
      return std::nullopt;
    }
    if (auto bad = check_value(arg, words_[i_])) return usage(*bad);
    m_.values[arg.id] = {words_[i_]};
    ++i_;
    return std::nullopt;
  }

  // A subcommand's name: the rest of the words are its own level (or `help`'s).
  End subcommand_word() {
    const std::string& w = words_[i_];
    const Command* sub = find_subcommand(cmd_, w);
    if (sub == nullptr) return unknown_subcommand(chain_, w);
    if (sub == &help_command()) return help_mode(chain_, words_, i_ + 1).error();
    Chain next = chain_;
    next.push_back(sub);
    auto parsed = parse_level(next, words_, i_ + 1);
    if (!parsed) return std::move(parsed.error());
    m_.subcommand.push_back(std::move(*parsed));
    // The inner level has taken all remaining words, so the loop ends here and there is at most
    // one subcommand entry.
    i_ = words_.size();
    return std::nullopt;
  }

  // Every word taken: required arguments and subcommand present, defaults filled in.
  std::expected<Matches, Exit> finish() {
    // Gathers all missing arguments for a single error. An inner level has finished by now, so its
    // errors are reported before those of the outer one.
    std::string missing;
    for (const Arg& a : cmd_.args)
      if (a.required && !m_.has(a.id)) missing += "\n  " + error_label(a);
    if (!missing.empty()) return std::unexpected(usage("the following required arguments were not provided:" + missing));
    if (cmd_.subcommand_required && m_.subcommand.empty()) {
      std::string names;
      for (const Command& sub : cmd_.subcommands)
        if (!sub.hidden) names += (names.empty() ? "" : ", ") + sub.name;
      return std::unexpected(usage("'" + chain_name(chain_) +
                                   "' requires a subcommand but one was not provided\n  [subcommands: " + names +
                                   ", help]"));
    }
    // Done last, so that defaults can neither meet a requirement nor cause a conflict. They skip
    // check_value and must fit the argument's kind as declared.
    for (const Arg& a : cmd_.args)
      if (a.default_value && !m_.has(a.id)) m_.values[a.id] = {*a.default_value};
    return std::move(m_);
  }

  // Must stay ahead of cmd_: members are initialised in declared order, and cmd_ is taken from the
  // last entry of chain_.
  Chain chain_;
  const Command& cmd_;
  std::span<const std::string> words_;
  std::size_t i_;
  Matches m_;
  std::vector<const Arg*> positionals_;
  std::size_t next_positional_ = 0;
  bool options_done_ = false;
};

std::expected<Matches, Exit> parse_level(Chain chain, std::span<const std::string> words, std::size_t i) {
  return Level(std::move(chain), words, i).parse();
}

}  // namespace

Arg positional(std::string id, std::string value_name, Kind kind, bool required, std::string help) {
  return Arg{.id = std::move(id), .value_name = std::move(value_name), .kind = kind, .required = required,
             .help = std::move(help)};
}
Arg positional_default(std::string id, std::string value_name, std::string default_value) {
  return Arg{.id = std::move(id), .value_name = std::move(value_name), .default_value = std::move(default_value)};
}
Arg trailing_words(std::string id, std::string value_name) {
  return Arg{.id = std::move(id), .value_name = std::move(value_name), .trailing = true};
}
Arg option(std::string id, std::string long_name, std::string value_name, Kind kind, std::string help) {
  return Arg{.id = std::move(id), .long_name = std::move(long_name), .value_name = std::move(value_name),
             .kind = kind, .help = std::move(help)};
}
Arg flag(std::string id, std::string long_name, std::string help, std::vector<std::string> conflicts) {
  return Arg{.id = std::move(id), .long_name = std::move(long_name), .kind = Kind::Flag, .help = std::move(help),
             .conflicts = std::move(conflicts)};
}

// nullopt covers both an argument not given and a flag, whose list is empty; for trailing words
// only the first is returned.
std::optional<std::string> Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Matches::words(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

// The 64-bit limit suits both number kinds, since the narrower U32 range was enforced during the
// parse. Text that is not a decimal gives nullopt, just like an absent argument.
std::optional<std::uint64_t> Matches::number(const std::string& id) const {
  auto v = value(id);
  if (!v) return std::nullopt;
  return parse_decimal(*v, std::numeric_limits<std::uint64_t>::max());
}

std::expected<Matches, Exit> parse(const Command& root, std::span<const std::string> words) {
  // Reading starts at word 0, so the program name must not be among the words.
  return parse_level(Chain{&root}, words, 0);
}

Exit root_usage_error(const Command& root, std::string_view message) {
  return usage_error(Chain{&root}, std::string(message));
}

std::string help_page(const Command& root, std::span<const std::string> path) {
  Chain chain{&root};
  for (const std::string& name : path) {
    const Command* sub = find_subcommand(*chain.back(), name);
    // An unknown name ends the walk without an error, and the page of the last command found is
    // shown.
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return render_help(chain);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  // One leading plus is allowed: "+7" and "007" both give 7, while "", "+" and "-7" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never overflows. With max 4294967295 and value 429496729,
    // digit 5 passes, as (max - 5) / 10 is 429496729, and digit 6 fails, as (max - 6) / 10 is
    // 429496728. max must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Keeps a single row: after round i, row[j] is the number of edits from the first i bytes of a
  // to the first j of b. It starts as 0, 1, 2 and so on, the cost of building b from nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs it as its diagonal.
      std::size_t above = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a character of a, adding one of b, or keeping or replacing the
      // pair. There is no step for a swap, so "ab" to "ba" costs 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace cli::parser
