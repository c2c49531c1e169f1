// Reading the head block of a context file back, and the two cuts made before a context is shown.
// The block is a line format of its own, not YAML.
#include "common/utf8.hpp"
#include "live/context.hpp"

namespace live::context {

namespace {

// Counts the lines between the fences, blank ones included: ten pass, an eleventh makes
// locate_block report no block. A text that merely opens with a rule and has another far below it
// therefore keeps its head.
constexpr std::size_t kMaxBlockLines = 10;
constexpr std::string_view kOpen = "---\n";
// Needs a line feed on both sides, so a closing fence that ends the text without one is not found.
constexpr std::string_view kClose = "\n---\n";

// The lines are views into the text given to locate_block and body_start is an offset into it, so
// a Block must not outlive that text.
struct Block {
  std::vector<std::string_view> lines;
  std::size_t body_start = 0;
};

std::optional<Block> locate_block(std::string_view text) {
  if (!text.starts_with(kOpen)) return std::nullopt;
  // Searching after the opening fence's line feed: "---\n---\n" is no empty block.
  std::size_t close = text.find(kClose, kOpen.size());
  if (close == std::string_view::npos) return std::nullopt;
  Block block;
  std::string_view inner = text.substr(kOpen.size(), close - kOpen.size());
  std::size_t start = 0;
  // Runs at least once, so an empty inner part gives one empty line. For "---\na: b\n---\n" close
  // is 8, the one line is "a: b", and body_start is 8 + 5 = 13, the end of the text.
  for (;;) {
    std::size_t end = inner.find('\n', start);
    block.lines.push_back(inner.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (block.lines.size() > kMaxBlockLines) return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  block.body_start = close + kClose.size();
  return block;
}

bool is_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

// One line without ": " or with a malformed key rejects the whole block, while a well-formed
// unknown key is skipped. A repeated key keeps its last value. Machine and project must be present
// but may be empty; the other three stay nullopt when absent.
std::optional<common::git::Stamp> parse_yaml_frontmatter_text(std::string_view text) {
  auto block = locate_block(text);
  if (!block) return std::nullopt;
  std::optional<std::string> machine, project, branch, head_sha, head_subject;
  for (std::string_view line : block->lines) {
    if (line.empty()) continue;
    // The first separator splits the line, so a value may itself hold ": ".
    std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, sep);
    if (!is_key(key)) return std::nullopt;
    std::string value = yaml_unquote(line.substr(sep + 2));
    if (key == "machine") machine = std::move(value);
    else if (key == "project") project = std::move(value);
    else if (key == "branch") branch = std::move(value);
    else if (key == "head_sha") head_sha = std::move(value);
    else if (key == "head_subject") head_subject = std::move(value);
  }
  if (!machine || !project) return std::nullopt;
  return common::git::Stamp{std::move(*machine), std::move(*project), std::move(branch), std::move(head_sha),
                            std::move(head_subject)};
}

std::optional<common::git::Stamp> parse_yaml_frontmatter(const fs::path& path) {
  auto text = common::utf8::read_file(path);
  if (!text) return std::nullopt;
  return parse_yaml_frontmatter_text(*text);
}

std::string yaml_unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
      out += inner[++i];
    } else {
      out += inner[i];
    }
  }
  return out;
}

// Asks just for the fences, so a block whose lines the parser would reject is cut as well. The
// result is a view into the caller's text.
std::string_view strip_frontmatter(std::string_view text) {
  auto block = locate_block(text);
  if (!block) return text;
  return text.substr(block->body_start);
}

// The heading counts only at the start of a line, and everything from it to the end goes, later
// sections included. What stays is trimmed and given one line feed, so a text that begins with the
// heading becomes "\n". Without the heading the text comes back untouched.
std::string strip_pulse_log(std::string_view text) {
  constexpr std::string_view heading = "## Pulse Log (gen";
  std::size_t start = 0;
  while (start < text.size()) {
    if (text.substr(start).starts_with(heading)) {
      // Any white space, not only blanks and line ends.
      std::string out(common::utf8::trim_end(text.substr(0, start)));
      out += '\n';
      return out;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text);
}

}  // namespace live::context
