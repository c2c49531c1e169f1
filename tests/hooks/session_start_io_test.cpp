/*
 * Checks that one hook input text is read separately as a session record and as a source record,
 * so a wrong value for one key leaves the other record usable. A table of texts goes through the
 * three parsers and their results are compared row by row. The second test pins the shell export
 * lines and the JSON output line byte for byte, line feeds included.
 */
#include "hooks/session_start_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace io = hooks::session_start_io;

TEST(SessionStartInput, EachRecordIsSpoiltOnlyByItsOwnKeys) {
  struct Row {
    const char* name;
    std::string text;
    bool session_ok;
    std::optional<std::string> session_id;
    bool source_ok;
    std::optional<std::string> source;
  };
  // An empty or null session id still parses but yields no id, while the number 5 fails the
  // session record alone. A repeated "source" fails the source record and leaves "u-1" readable.
  // Empty text is not an object, so both fail.
  const Row rows[] = {
      {"empty object", "{}", true, std::nullopt, true, std::nullopt},
      {"empty session id", R"({"session_id":""})", true, std::nullopt, true, std::nullopt},
      {"null session id", R"({"session_id":null,"source":"clear"})", true, std::nullopt, true, "clear"},
      {"numeric session id", R"({"session_id":5,"source":"startup"})", false, std::nullopt, true, "startup"},
      {"source twice", R"({"session_id":"u-1","source":"a","source":"b"})", true, "u-1", false, std::nullopt},
      {"empty text", "", false, std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = io::SessionInput::parse(row.text);
    ASSERT_EQ(session.has_value(), row.session_ok);
    if (session) {
      EXPECT_EQ(session->session_id, row.session_id);
    }
    auto source = io::SourceInput::parse(row.text);
    auto raw = io::Raw::parse(row.text);
    ASSERT_EQ(source.has_value(), row.source_ok);
    // Raw must succeed exactly when SourceInput does; this assertion also guards the dereference
    // of raw below.
    ASSERT_EQ(raw.has_value(), row.source_ok);
    if (source) {
      EXPECT_EQ(source->source, row.source);
      EXPECT_EQ(raw->source, row.source);
    }
  }
  auto agent = io::SourceInput::parse(R"({"agent_type":"x","source":"resume"})");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->agent_type, "x");
}

TEST(SessionStartFormats, ExportLinesAndTheOutputLine) {
  EXPECT_EQ(io::yav_export_line("C:\\Users\\me\\yav.exe"), "export YAV=\"C:/Users/me/yav.exe\"\n");
  EXPECT_EQ(io::live_export_line("C:\\Users\\me\\yav.exe"), "export LIVE=\"C:/Users/me/yav.exe live\"\n");
  EXPECT_EQ(io::session_id_export_line("a\"b"), "export YAV_SESSION_ID=\"a\"b\"\n");
  EXPECT_EQ(io::output_line("one \"two\"\nthree"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
            "\"one \\\"two\\\"\\nthree\"}}\n");
  // The lone byte 0xFF is not valid UTF-8: the context becomes empty, but the line keeps its full
  // JSON shape.
  EXPECT_EQ(io::output_line("\xFF"),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"\"}}\n");
}

}  // namespace
