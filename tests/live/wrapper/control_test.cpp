/*
 * Pins down how the wrapper tells control messages from ordinary text and what it reads out of
 * them. Two kinds of function are tested side by side: classifiers, which say whether a text is a
 * given command at all, and parsers, which return its fields or nothing when one is bad. A
 * classifier may accept what the matching parser refuses, so a caller needs both answers. All of
 * it works on strings alone, without files or shared state.
 */
#include "live/wrapper/control.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace live::wrapper::control;

// The tag is searched for anywhere in the text and in either case, so a raw one nested in a msg
// body matches too. What separates quoted text from a command is escaping: with &lt; and &quot; in
// place of the characters, the same words no longer match.
TEST(InitSignoffEnvelope, MatchesOnlyTheRawTag) {
  struct Row {
    const char* name;
    std::string text;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"envelope", "<EVENT type=\"init_signoff\" timestamp=\"2026-01-01\">Signoff initiated by Self</EVENT>", true},
      {"upper-case type", "<EVENT type=\"INIT_SIGNOFF\" timestamp=\"x\">Signoff initiated by Self</EVENT>", true},
      {"final commune body", "<EVENT type=\"init_signoff\" timestamp=\"x\">FINAL COMMUNE: all done</EVENT>", true},
      {"raw envelope inside a msg body",
       "<EVENT type=\"msg\" from=\"a\"><EVENT type=\"init_signoff\">x</EVENT></EVENT>", true},
      {"empty", "", false},
      {"ordinary msg", "<EVENT type=\"msg\" from=\"alice\">hello</EVENT>", false},
      {"bare line", "INIT_SIGNOFF (ts): body", false},
      {"escaped form in a msg body",
       "<EVENT type=\"msg\" from=\"a\">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>", false},
      {"echo commune prose",
       "<EVENT type=\"echo_commune\">we discussed init_signoff and &quot;init_signoff&quot; and "
       "drain_stale_init_signoffs</EVENT>",
       false},
      {"signoff drop line",
       "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"/p/.claude/a-signoff.md\" from=\"a\"></EVENT>", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_init_signoff_envelope(row.text), row.matches);
  }
}

// The third group starts with 6 here, so a parser that insisted on version 4 would fail these
// tests; shape is what counts.
constexpr char kUuid[] = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// After the command word the fields are key=value pairs, split at runs of blanks. Unknown keys are
// skipped and the uuid keeps its case. In the wrapped row the source must come out as "compact",
// with the closing tag that touches it left off.
TEST(FireEchoCommuneNow, ParsesTheBodyInItsForms) {
  struct Row {
    const char* name;
    std::string text;
    FireRequest want;
  };
  const std::string upper = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  const std::vector<Row> rows = {
      {"clear", std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuid + " forward_to_self=true source=clear",
       {kUuid, true, "clear"}},
      {"compact", std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuid + " forward_to_self=true source=compact",
       {kUuid, true, "compact"}},
      {"forward false",
       std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuid + " forward_to_self=false source=clear",
       {kUuid, false, "clear"}},
      {"lower-case token",
       std::string("fire_echo_commune_now prior_session=") + kUuid + " forward_to_self=true source=clear",
       {kUuid, true, "clear"}},
      {"wrapped in a msg envelope",
       std::string("<EVENT type=\"msg\" from=\"me\">FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuid +
           " forward_to_self=true source=compact</EVENT>",
       {kUuid, true, "compact"}},
      {"doubled blanks, other order, extra key",
       std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuid + "   source=clear  extra=1 forward_to_self=true",
       {kUuid, true, "clear"}},
      {"upper-case uuid kept",
       "FIRE_ECHO_COMMUNE_NOW prior_session=" + upper + " forward_to_self=true source=clear", {upper, true, "clear"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both functions have to accept these texts, which is why prior_session comes first in every
    // row.
    EXPECT_TRUE(is_fire_echo_commune_now(row.text));
    EXPECT_EQ(parse_fire_echo_commune_now(row.text), std::optional<FireRequest>(row.want));
  }
}

// The classifier would not take this text, since source follows the command word instead of
// prior_session. The parser is looser about order and finds all three fields.
TEST(FireEchoCommuneNow, ParserAloneTakesFieldsInAnyOrder) {
  EXPECT_EQ(parse_fire_echo_commune_now(std::string("Fire_Echo_Commune_Now source=clear forward_to_self=true "
                                                    "prior_session=") + kUuid),
            std::optional<FireRequest>(FireRequest{kUuid, true, "clear"}));
}

// One bad or missing field rejects the whole request; nothing is filled in by default. Values are
// compared exactly, so "True" is not "true".
TEST(FireEchoCommuneNow, RejectsBadFields) {
  // Two of the uuid rows miss the length of 36 by one in either direction. The row with moved
  // hyphens has the right length and the right characters, so it needs a check of positions. In
  // the last row the valid uuid at the end does not repair the bad one read before it.
  const std::string head = "FIRE_ECHO_COMMUNE_NOW prior_session=";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"not a uuid", head + "not-a-uuid forward_to_self=true source=clear"},
      {"35 characters", head + std::string(kUuid).substr(1) + " forward_to_self=true source=clear"},
      {"37 characters", head + kUuid + "0 forward_to_self=true source=clear"},
      {"hyphens moved", head + "0a1b2c3d4-e5f-6789-abcd-ef0123456789 forward_to_self=true source=clear"},
      {"missing source", head + kUuid + " forward_to_self=true"},
      {"forward yes", head + kUuid + " forward_to_self=yes source=clear"},
      {"forward True", head + kUuid + " forward_to_self=True source=clear"},
      {"bad source", head + kUuid + " forward_to_self=true source=neither_clear_nor_compact"},
      {"bad value later replaced is still fatal", head + "x forward_to_self=true source=clear prior_session=" + kUuid},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_fire_echo_commune_now(text), std::nullopt);
  }
}

// The classifier looks for the command word, exactly one blank and "prior_session=", anywhere and
// in either case. It does not look at the value, so "y" passes here although the parser would
// refuse it.
TEST(FireEchoCommuneNow, ClassifierWantsThePrefix) {
  EXPECT_FALSE(is_fire_echo_commune_now("<EVENT type=\"msg\" from=\"a\">about FIRE_ECHO_COMMUNE_NOW later</EVENT>"));
  EXPECT_FALSE(is_fire_echo_commune_now("FIRE_ECHO_COMMUNE_NOW  prior_session=x"));
  EXPECT_TRUE(is_fire_echo_commune_now("x fire_echo_commune_now PRIOR_SESSION=y"));
}

// A path is accepted when it lies in a .claude directory and its name ends in the suffix of the
// stated kind, so a commune event cannot point at a signoff file. The closing tag is required as
// well.
TEST(FileDropEvent, ParsesKindAndPathAndRefusesTheRest) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<FileDrop> want;
  };
  // In the escapes row "&amp;lt;" must become "&lt;" and stop there. Decoding &amp; first would
  // produce a new "&lt;" and turn it into "<" in the next step.
  const std::vector<Row> rows = {
      {"commune",
       "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/srv/p/.claude/me-commune.md\" from=\"me\"></EVENT>",
       FileDrop{"commune", "/srv/p/.claude/me-commune.md"}},
      {"signoff", "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"C:/p/.claude/me-signoff.md\" from=\"me\"></EVENT>",
       FileDrop{"signoff", "C:/p/.claude/me-signoff.md"}},
      {"lower-case tags", "<event type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/x-commune.md\"></event>",
       FileDrop{"commune", "/p/.claude/x-commune.md"}},
      {"escapes undone, &amp; last",
       "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/a&amp;lt;b&quot;/.claude/x-commune.md\"></EVENT>",
       FileDrop{"commune", "/a&lt;b\"/.claude/x-commune.md"}},
      {"rogue kind", "<EVENT type=\"file_drop\" kind=\"rogue\" path=\"/p/.claude/x-rogue.md\"></EVENT>", std::nullopt},
      {"no .claude directory", "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/x-commune.md\"></EVENT>",
       std::nullopt},
      {"suffix of the other kind",
       "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/x-signoff.md\"></EVENT>", std::nullopt},
      {"no closing tag", "<EVENT type=\"file_drop\" kind=\"commune\" path=\"/p/.claude/x-commune.md\">", std::nullopt},
      {"empty path", "<EVENT type=\"file_drop\" kind=\"commune\" path=\"\"></EVENT>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // True for the refused rows too: the type attribute alone makes it a file drop, and the parser
    // judges the rest.
    EXPECT_TRUE(is_file_drop_event(row.text));
    EXPECT_EQ(parse_file_drop_event(row.text), row.want);
  }
  EXPECT_FALSE(is_file_drop_event("<EVENT type=\"msg\">file_drop</EVENT>"));
}

// An attribute that is absent, unclosed, empty or spelled in another case gives the same result,
// nothing, so a caller cannot tell an empty value from a missing one.
TEST(ExtractAttrValue, IsCaseSensitiveAndNeedsAClosedValue) {
  EXPECT_EQ(extract_attr_value("<EVENT from=\"a&gt;b\">", "from"), std::optional<std::string>("a>b"));
  // Every entity, each decoded once: an escaped "&lt;" stays that text.
  EXPECT_EQ(extract_attr_value("<EVENT from=\"&lt;a&quot;&amp;lt;&gt;&amp;&amp;\">", "from"),
            std::optional<std::string>("<a\"&lt;>&&"));
  EXPECT_EQ(extract_attr_value("<EVENT FROM=\"a\">", "from"), std::nullopt);
  EXPECT_EQ(extract_attr_value("<EVENT from=\"a", "from"), std::nullopt);
  EXPECT_EQ(extract_attr_value("<EVENT from=\"\">", "from"), std::nullopt);
}

// Any line of the text may carry the trigger, with blanks before it and a carriage return after
// it. Unlike the signoff and echo commune commands it is matched in upper case only, and a mention
// in the middle of a line does not count.
TEST(PulseTrigger, CountsOnlyALineThatStartsWithIt) {
  EXPECT_TRUE(is_pulse_trigger("PULSE_TRIGGER (2026-01-01T00:00:00Z)"));
  EXPECT_TRUE(is_pulse_trigger("first\n   PULSE_TRIGGER\r\n"));
  EXPECT_FALSE(is_pulse_trigger("<EVENT type=\"msg\" from=\"a\">see PULSE_TRIGGER</EVENT>"));
  EXPECT_FALSE(is_pulse_trigger("pulse_trigger"));
  EXPECT_FALSE(is_pulse_trigger(""));
}

}  // namespace
