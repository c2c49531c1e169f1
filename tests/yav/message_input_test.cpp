#include "yav/message_input.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using yav::message_input::max_body_bytes;
using yav::message_input::read_body;

// A temporary stream holding `bytes`, rewound for reading.
struct Input {
  explicit Input(const std::string& bytes) : f(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
  }
  ~Input() { std::fclose(f); }
  std::FILE* f;
};

TEST(MessageInput, BodyRules) {
  struct Row {
    const char* name;
    std::string input;
    std::string body;   // expected body, or empty when an error is expected
    std::string error;  // expected error text
  } rows[] = {
      {"plain", "hello", "hello", ""},
      {"trailing line ends stripped", "hello\r\n\n\r", "hello", ""},
      {"inner and leading breaks kept", "\n a\r\nb \n", "\n a\r\nb ", ""},
      {"trailing blanks kept", "hi  \n", "hi  ", ""},
      {"empty", "", "", "error: empty message body (pipe the message on standard input)"},
      {"only line ends", "\r\n\n", "", "error: empty message body (pipe the message on standard input)"},
      {"invalid utf-8", "ab\xff", "", "error: message body is not valid UTF-8"},
      {"utf-8 kept", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Input in(row.input);
    auto got = read_body(in.f, "me");
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, row.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

// A body is read in growing pieces: every length, across the pieces' edges, comes back whole.
TEST(MessageInput, BodiesOfAnyLengthAreReadWhole) {
  for (std::size_t length : {1u, 4095u, 4096u, 4097u, 12288u, 100'000u, 300'000u}) {
    SCOPED_TRACE(length);
    std::string body;
    for (std::size_t i = 0; body.size() < length; ++i) body += static_cast<char>('a' + i % 26);
    Input in(body + "\n");
    auto got = read_body(in.f, "me");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, body);
  }
}

TEST(MessageInput, LimitIsWhatFitsOneFrame) {
  // The frame carries "__REPLY_TO__:me\n" before the body and "\n" after it.
  const std::size_t limit = 16u * 1024u * 1024u - std::string("__REPLY_TO__:me\n\n").size();
  EXPECT_EQ(max_body_bytes("me"), limit);
  EXPECT_EQ(max_body_bytes(""), 16u * 1024u * 1024u - 1);

  Input fits(std::string(limit, 'x') + "\n\n\r\n");
  auto ok = read_body(fits.f, "me");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), limit);

  Input over(std::string(limit + 1, 'x'));
  auto refused = read_body(over.f, "me");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "error: message body is over the 16 MiB message limit");

  // The same bytes fit when anonymous, which has no sender line.
  Input anon(std::string(limit + 1, 'x'));
  EXPECT_TRUE(read_body(anon.f, "").has_value());
}

}  // namespace
