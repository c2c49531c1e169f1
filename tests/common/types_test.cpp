/*
 * Pins down the JSON form of a perch record and the reading and writing of its file. The tests
 * start from one sample record, change a few members, and compare the exact text written or the
 * record read back. Tables then feed the parser values at and past its limits and, where the
 * wording matters, compare the error text. The last group goes through write_info and read_info,
 * which find the file by perch id under a temporary home.
 */
#include "common/types.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/yavery.hpp"
#include "support/temp_home.hpp"

namespace {

using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

// Sets just the six members that a record must have. Tests add optional ones on their own copy, so
// a member set here would show up in all the exact texts below.
InfoJson sample() {
  InfoJson info;
  info.yav_id = "alpha";
  info.started = "2026-01-01 00:00:00 PST";
  info.mode = "capsule";
  info.pid = PidValue::Number(42);
  info.session_id = "sid";
  info.state = PerchState::Capsule;
  return info;
}

TEST(InfoJson, WritesRequiredMembersOnlyWhenNothingOptionalIsSet) {
  const std::string text = sample().to_json();
  // Absent optional members are left out altogether, not written as null, and an empty history is
  // left out as well.
  EXPECT_EQ(text,
            R"({"yav_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"capsule","pid":42,"session_id":"sid","state":"capsule"})");
  auto back = InfoJson::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sample());
  EXPECT_FALSE(back->cwd || back->parent_pid || back->parent_id || back->agent_id);
  EXPECT_TRUE(back->project_history.empty());
}

TEST(InfoJson, WritesEveryMemberInFieldOrder) {
  InfoJson info = sample();
  info.pid = PidValue::Text("BUSY");
  info.state = PerchState::Live;
  // The largest unsigned 32-bit value, which has to be written as a positive number and read back
  // whole.
  info.parent_pid = 4294967295u;
  info.parent_id = "p";
  info.agent_id = "a";
  info.cwd = "/repo/foo";
  info.project_history = {"one", "two"};
  const std::string text = info.to_json();
  EXPECT_EQ(text,
            R"({"yav_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"capsule","pid":"BUSY","session_id":"sid",)"
            R"("state":"live","parent_pid":4294967295,"parent_id":"p","agent_id":"a","cwd":"/repo/foo",)"
            R"("project_history":["one","two"]})");
  auto back = InfoJson::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, info);
}

// The starts kept beside the pids come last, and only beside a pid of their own; a value that is
// not an unsigned integer reads as none kept, as in an older record.
TEST(InfoJson, StartsKeptBesideThePidsComeLastAndOnlyWithTheirPid) {
  InfoJson info = sample();
  info.parent_pid = 7;
  info.project_history = {"one"};
  // The largest unsigned 64-bit value; a detour through a signed integer or a double would lose
  // it, so the round trip proves that neither happens.
  info.pid_start = 18446744073709551615ull;
  info.parent_pid_start = 5;
  const std::string text = info.to_json();
  EXPECT_EQ(text,
            R"({"yav_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"capsule","pid":42,"session_id":"sid",)"
            R"("state":"capsule","parent_pid":7,"project_history":["one"],"pid_start":18446744073709551615,)"
            R"("parent_pid_start":5})");
  auto back = InfoJson::from_json(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, info);

  // Both starts are still set in the record, but the pid is now a text and the parent pid is gone,
  // so neither start has a numeric pid to stand beside and neither may be written.
  info.pid = PidValue::Text("BUSY");
  info.parent_pid.reset();
  EXPECT_EQ(info.to_json().find("_start"), std::string::npos) << info.to_json();

  // An odd start is dropped quietly and the rest of the record still reads. A pid or parent_pid of
  // -1 or 1.5 is treated differently: it fails the whole record, as the tables further down show.
  for (const char* odd : {"-1", "1.5", "\"12\"", "null", "[1]"}) {
    SCOPED_TRACE(odd);
    const std::string older = std::string(R"({"yav_id":"a","started":"s","mode":"m","pid":3,"session_id":"x",)") +
                              R"("state":"listener","parent_pid":4,"pid_start":)" + odd + R"(,"parent_pid_start":)" +
                              odd + "}";
    auto read = InfoJson::from_json(older);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->pid_start);
    EXPECT_FALSE(read->parent_pid_start);
    EXPECT_EQ(read->pid.number(), 3u);
  }
}

TEST(InfoJson, CwdIsTheLastMemberWithoutHistory) {
  InfoJson info = sample();
  info.cwd = "/repo/foo";
  EXPECT_TRUE(info.to_json().ends_with(R"(,"cwd":"/repo/foo"})"));
}

TEST(InfoJson, EscapesTextsAndKeepsNonAscii) {
  InfoJson info = sample();
  // Covers a quote, a backslash, a line end, a control character without a short escape, and a
  // three-byte character that must pass through as it is.
  info.mode = "a\"b\\c\n\x01 \xE2\x80\x94";
  // The raw literals keep their backslashes as text, so the three bytes of the dash have to come
  // from an ordinary literal between them.
  EXPECT_NE(info.to_json().find(R"("mode":"a\"b\\c\n\u0001 )" "\xE2\x80\x94" R"(")"), std::string::npos);
  auto back = InfoJson::from_json(info.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->mode, info.mode);
}

TEST(InfoJson, InvalidUtf8IsReplacedNotFatal) {
  InfoJson info = sample();
  // The byte FF can never occur in UTF-8. It is written as U+FFFD, the bytes EF BF BD, so the
  // original byte is lost and no round trip is expected here.
  info.session_id = "s\xFF";
  info.project_history = {"r\xC0"};
  const std::string text = info.to_json();
  EXPECT_NE(text.find("\"session_id\":\"s\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(text.find("[\"r\xEF\xBF\xBD\"]"), std::string::npos);
}

TEST(InfoJson, EveryStateRoundTripsAsItsWord) {
  // The words are lower case and are matched exactly on reading; the table of rejected texts has
  // "Live" with a capital failing.
  const std::pair<PerchState, const char*> rows[] = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"}, {PerchState::Live, "live"},
      {PerchState::Psyche, "psyche"},     {PerchState::Spine, "spine"},     {PerchState::Touch, "touch"},
      {PerchState::Working, "working"},
  };
  for (const auto& [state, word] : rows) {
    SCOPED_TRACE(word);
    InfoJson info = sample();
    info.state = state;
    EXPECT_NE(info.to_json().find(std::string("\"state\":\"") + word + "\""), std::string::npos);
    auto back = InfoJson::from_json(info.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->state, state);
  }
}

TEST(InfoJson, MakeStampsNowAndLeavesTheRestAbsent) {
  // The empty session id is kept as an empty text, since the member is required. The parent pid
  // and the directory are optional arguments and were given here.
  InfoJson info = InfoJson::make("alpha", "listen", 7, "", PerchState::Live, 9u, "/w");
  EXPECT_TRUE(std::regex_match(info.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << info.started;
  EXPECT_EQ(info.pid, PidValue::Number(7));
  EXPECT_EQ(info.parent_pid, 9u);
  EXPECT_EQ(info.cwd, "/w");
  EXPECT_EQ(info.session_id, "");
  EXPECT_FALSE(info.parent_id || info.agent_id);
  EXPECT_TRUE(info.project_history.empty());
  // With no directory passed in, the written text must not mention cwd at all.
  InfoJson listener = InfoJson::make("b", "listen", 7, "s", PerchState::Listener, std::nullopt, std::nullopt);
  EXPECT_EQ(listener.to_json().find("cwd"), std::string::npos);
}

TEST(InfoJson, ReadsPrettyOlderRecordsInAnyOrderAndSkipsUnknownMembers) {
  // A null optional member reads as absent, so it leaves no trace when the record is written
  // again. A repeated key is tolerated here only because the record does not know it; a repeated
  // known key is an error.
  auto info = InfoJson::from_json(R"(
  {
    "state": "live",
    "extra": [1, {"deep": null}],
    "extra": "unknown keys may repeat",
    "pid": 1234,
    "session_id": "s",
    "mode": "listen",
    "started": "2026-01-01 00:00:00 PST",
    "yav_id": "alpha",
    "parent_pid": null,
    "cwd": null
  }
)");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->pid.number(), 1234u);
  EXPECT_EQ(info->state, PerchState::Live);
  EXPECT_FALSE(info->cwd || info->parent_pid);
  EXPECT_TRUE(info->project_history.empty());
  // Unknown members are not carried in InfoJson, so reading a record and writing it back through
  // this type drops them.
  EXPECT_EQ(info->to_json().find("extra"), std::string::npos);
}

TEST(InfoJson, PidIsANumberFirstThenAText) {
  struct Row {
    const char* json;
    std::optional<PidValue> pid;
  };
  // The accepted numbers run from 0 to 4294967295, written as plain integers: 1.0 and 1e3 are
  // refused although their values are whole. A quoted "1234" stays a text and is not turned into a
  // number.
  const Row rows[] = {
      {R"("BUSY")", PidValue::Text("BUSY")},
      {R"("1234")", PidValue::Text("1234")},
      {"0", PidValue::Number(0)},
      {"4294967295", PidValue::Number(4294967295u)},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto info = InfoJson::from_json(std::string(R"({"yav_id":"a","started":"t","mode":"m","pid":)") + row.json +
                                    R"(,"session_id":"s","state":"listener"})");
    if (row.pid) {
      ASSERT_TRUE(info.has_value()) << info.error();
      EXPECT_EQ(info->pid, *row.pid);
      // Comparing the kind as well shows that a text of digits did not end up as a number.
      EXPECT_EQ(info->pid.is_number(), row.pid->is_number());
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error(), "data did not match any variant of untagged enum PidValue");
    }
  }
}

TEST(InfoJson, RejectsWhatIsNotARecord) {
  // The required members without the state and without braces, so that each row can add its own
  // state, repeat a member or break the ending.
  const std::string head = R"("yav_id":"a","started":"t","mode":"m","pid":1,"session_id":"s")";
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // exact text, or empty when only failure matters
  };
  // With several members missing, the error names the first in field order: the first row lacks
  // both started and state and reports started, and {} reports yav_id. A repeated member fails
  // even when both values are null. An optional member may be absent, but project_history may not
  // be null.
  const Row rows[] = {
      {"no started, no state", R"({"yav_id":"a","pid":1,"parent_pid":2,"mode":"m","session_id":"s"})",
       "missing field `started`"},
      {"no state", "{" + head + "}", "missing field `state`"},
      {"empty object", "{}", "missing field `yav_id`"},
      {"duplicate required", "{" + head + R"(,"state":"live","yav_id":"b"})", "duplicate field `yav_id`"},
      {"duplicate optional", "{" + head + R"(,"state":"live","cwd":"/a","cwd":"/b"})", "duplicate field `cwd`"},
      {"duplicate null optional", "{" + head + R"(,"state":"live","parent_pid":null,"parent_pid":null})",
       "duplicate field `parent_pid`"},
      {"state case", "{" + head + R"(,"state":"Live"})", ""},
      {"state unknown", "{" + head + R"(,"state":"idle"})", ""},
      {"state number", "{" + head + R"(,"state":2})", ""},
      {"state object", "{" + head + R"(,"state":{"Live":null}})", ""},
      {"yav_id number", R"({"yav_id":1,"started":"t","mode":"m","pid":1,"session_id":"s","state":"live"})", ""},
      {"session_id null", R"({"yav_id":"a","started":"t","mode":"m","pid":1,"session_id":null,"state":"live"})", ""},
      {"parent_pid negative", "{" + head + R"(,"state":"live","parent_pid":-1})", ""},
      {"parent_pid too big", "{" + head + R"(,"state":"live","parent_pid":4294967296})", ""},
      {"parent_pid fraction", "{" + head + R"(,"state":"live","parent_pid":1.5})", ""},
      {"parent_pid text", "{" + head + R"(,"state":"live","parent_pid":"1"})", ""},
      {"cwd number", "{" + head + R"(,"state":"live","cwd":1})", ""},
      {"history null", "{" + head + R"(,"state":"live","project_history":null})", ""},
      {"history of numbers", "{" + head + R"(,"state":"live","project_history":[1]})", ""},
      {"history text", "{" + head + R"(,"state":"live","project_history":"a"})", ""},
      {"array form", R"(["a","t","m",1,"s","live"])", ""},
      {"trailing text", "{" + head + R"(,"state":"live"} x)", ""},
      {"two values", "{" + head + R"(,"state":"live"}{})", ""},
      {"not utf-8", "{" + head + ",\"state\":\"live\",\"cwd\":\"\xFF\"}", ""},
      {"empty text", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = InfoJson::from_json(row.text);
    ASSERT_FALSE(info.has_value());
    if (!row.error.empty()) {
      EXPECT_EQ(info.error(), row.error);
    }
    // Messages stay on one line, also those whose exact wording is not fixed by the table.
    EXPECT_EQ(info.error().find('\n'), std::string::npos);
  }
}

class InfoFile : public test_support::TempHomeTest {};

TEST_F(InfoFile, WriterReplacesTheWholeFileWithoutLineEnd) {
  std::filesystem::create_directories(common::yavery::perch_dir("alpha"));
  // The old contents are longer than the new record, so overwriting in place without cutting the
  // file would leave x's behind and fail the comparison below.
  test_support::write_file(common::yavery::info_file("alpha"), std::string(500, 'x'));
  ASSERT_TRUE(common::types::write_info("alpha", sample()).has_value());
  EXPECT_EQ(test_support::read_file(common::yavery::info_file("alpha")), sample().to_json());
  auto back = common::types::read_info("alpha");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());
  // Only info.json remains: no temporary sibling.
  int entries = 0;
  // A temporary file left over from the replacement would make this two entries.
  for (const auto& e : std::filesystem::directory_iterator(common::yavery::perch_dir("alpha"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(InfoFile, WriterNeedsThePerchDirectory) {
  // Writing does not create the perch: it fails, and the second check shows that no directory was
  // made on the way.
  EXPECT_FALSE(common::types::write_info("ghost", sample()).has_value());
  EXPECT_FALSE(std::filesystem::exists(common::yavery::perch_dir("ghost")));
}

TEST_F(InfoFile, ReaderTreatsBadFilesAsNoRecord) {
  std::filesystem::create_directories(common::yavery::perch_dir("alpha"));
  EXPECT_FALSE(common::types::read_info("alpha").has_value());
  // Forty bytes end inside the text of "started", so this is a record cut off halfway through a
  // write.
  test_support::write_file(common::yavery::info_file("alpha"), sample().to_json().substr(0, 40));
  EXPECT_FALSE(common::types::read_info("alpha").has_value());
  // A byte order mark in front makes an otherwise good record unreadable; the reader does not skip
  // it.
  test_support::write_file(common::yavery::info_file("alpha"), "\xEF\xBB\xBF" + sample().to_json());
  EXPECT_FALSE(common::types::read_info("alpha").has_value());
}

}  // namespace
