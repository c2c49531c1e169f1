/*
 * Checks how a context's front matter is read, unquoted and cut off, and how a trailing pulse log
 * is removed. Tables of input text and expected result drive the string functions directly. The
 * round-trip test goes through real files instead, so that the writer in common::git and the
 * reader here must agree on quoting. The parser and the stripper share one helper that builds
 * blocks of a chosen length, which holds both to the same line cap.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/git.hpp"
#include "live/context.hpp"
#include "support/temp_home.hpp"

namespace {

using common::git::Stamp;
using live::context::parse_yaml_frontmatter;
using live::context::parse_yaml_frontmatter_text;
using live::context::strip_frontmatter;
using live::context::strip_pulse_log;
using live::context::yaml_unquote;

// Builds a block with n lines between its fences. The two required keys count towards n, so
// lines(10) adds generation 2 to 9, eight fillers. The filler key is unknown to the parser and
// leaves the Stamp as it was.
std::string lines(int n) {
  std::string out = "---\nmachine: m\nproject: p\n";
  for (int i = 2; i < n; ++i) out += "generation: " + std::to_string(i) + "\n";
  return out + "---\nbody\n";
}

TEST(FrontMatter, ParsesOrRefuses) {
  struct Row {
    const char* name;
    std::string text;
    // nullopt means the whole block is refused, which differs from a Stamp whose optional fields
    // are unset.
    std::optional<Stamp> want;
  };
  const Row rows[] = {
      {"all five", "---\nmachine: hostA\nproject: repo\nbranch: main\nhead_sha: abcdef1234\nhead_subject: a subject\n---\nbody\n",
       Stamp{"hostA", "repo", "main", "abcdef1234", "a subject"}},
      {"required only", "---\nmachine: m\nproject: p\n---\nbody\n", Stamp{"m", "p", {}, {}, {}}},
      {"quoted value keeps its colon", "---\nmachine: m\nproject: p\nhead_subject: \"feat: refactor\"\n---\n",
       Stamp{"m", "p", {}, {}, "feat: refactor"}},
      {"ten lines pass", lines(10), Stamp{"m", "p", {}, {}, {}}},
      {"eleven lines do not", lines(11), std::nullopt},
      {"prose line", "---\nmachine: m\nrandom prose text\nproject: p\n---\nbody\n", std::nullopt},
      {"no opening fence", "# Heading\nbody\n", std::nullopt},
      {"no closing fence", "---\nmachine: m\nproject: p\nno-closing-fence\n", std::nullopt},
      {"no project", "---\nmachine: m\n---\n", std::nullopt},
      {"upper-case key", "---\nmachine: m\nproject: p\nBranch: b\n---\n", std::nullopt},
      {"digit in key", "---\nmachine: m\nproject: p\nkey2: b\n---\n", std::nullopt},
      {"colon without blank", "---\nmachine: m\nproject:p\n---\n", std::nullopt},
      {"empty machine", "---\nmachine: \nproject: p\n---\n", Stamp{"", "p", {}, {}, {}}},
      {"later line wins, unknown key and blank line skipped",
       "---\nmachine: a\n\ngeneration: 4\nmachine: b\nproject:  p \n---\n", Stamp{"b", " p ", {}, {}, {}}},
      {"CR LF ends have no block", "---\r\nmachine: m\r\nproject: p\r\n---\r\n", std::nullopt},
      {"fence right after the opening is no empty block", "---\n---\nmachine: m\nproject: p\n---\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_yaml_frontmatter_text(row.text), row.want);
  }
}

TEST(FrontMatter, QuotedValuesReadBackByteForByte) {
  // The values hold what plain text would lose or confuse: backslashes, quotes, a colon, outer
  // blanks and a comment sign. Each goes in twice, as branch and as head_subject.
  for (std::string value : {"a\\b", "say \"hi\"", "x: y", " lead", "trail ", "#tag", "\\\"", "plain"}) {
    SCOPED_TRACE(value);
    Stamp s{"m", "p", value, {}, value};
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "a.md", common::git::yaml_frontmatter(s) + "body\n");
    EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "a.md"), s);
  }
  test_support::TempDir dir;
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "missing.md"), std::nullopt);
  // The byte 0xFF occurs nowhere in valid UTF-8, so one bad value refuses the file although both
  // required keys are there.
  test_support::write_file(dir.path() / "bad.md", "---\nmachine: \xff\nproject: p\n---\n");
  EXPECT_EQ(parse_yaml_frontmatter(dir.path() / "bad.md"), std::nullopt) << "not UTF-8";
}

TEST(FrontMatter, Unquote) {
  struct Row {
    const char* in;
    const char* out;
  };
  // The outer quotes go only as a pair, so a single quote character comes back unchanged. Inside,
  // a backslash is dropped before a quote or another backslash and kept otherwise. In the last row
  // the final quote closes the value, which leaves a lone backslash that stays.
  const Row rows[] = {
      {"\"a\\\\b\"", "a\\b"}, {"\"say \\\"hi\\\"\"", "say \"hi\""}, {"\"lone \\ x\"", "lone \\ x"},
      {"\"\"", ""},           {"\"", "\""},                           {"\"one side", "\"one side"},
      {"plain", "plain"},     {"\"trailing \\\"", "trailing \\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(yaml_unquote(row.in), row.out);
  }
}

TEST(FrontMatter, StripFrontmatter) {
  EXPECT_EQ(strip_frontmatter("---\nm: a\nb: c\n---\nbody\n"), "body\n");
  EXPECT_EQ(strip_frontmatter("---\nnot a pair\n---\nbody"), "body") << "lines are not examined";
  EXPECT_EQ(strip_frontmatter("# heading\nbody"), "# heading\nbody");
  EXPECT_EQ(strip_frontmatter("---\nm: a\nno fence"), "---\nm: a\nno fence");
  // Eleven lines are one too many for the parser as well, so the block counts as body text and
  // stays.
  EXPECT_EQ(strip_frontmatter(lines(11)), lines(11)) << "over the line cap";
}

TEST(FrontMatter, StripPulseLog) {
  struct Row {
    const char* in;
    const char* out;
  };
  // The cut starts at a log heading that begins a line and runs to the end of the text, later
  // sections included. Blank lines before it, even ones holding tabs or spaces, shrink to one line
  // feed, so a text that is all log becomes a single line feed. Without such a heading nothing is
  // changed or added.
  const Row rows[] = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"## Pulse Log (gen 5)\nanything\n## Pending Commune (written x)\n", "\n"},
      {"a\n## Pending Commune (written x)\nkept\n\t \n## Pulse Log (gen2)\np\n\n## Pending Signoff (written y)\ngone\n",
       "a\n## Pending Commune (written x)\nkept\n"},
      {"words ## Pulse Log (gen1) inside a line\n", "words ## Pulse Log (gen1) inside a line\n"},
      {"no final line feed", "no final line feed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(strip_pulse_log(row.in), row.out);
  }
}

}  // namespace
