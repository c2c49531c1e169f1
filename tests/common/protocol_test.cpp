/*
 * Checks the message framing: a payload is built from an optional sender line and a body, then
 * sent behind a four-byte length and read back. An in-memory stream stands in for the connection
 * and records the written bytes, the read sizes and the flushes. The tests can therefore check the
 * result and also how much was asked for before a frame was refused.
 */
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_stream.hpp"

namespace {

using test_support::MemoryStream;

// Big-endian, highest byte first; each cast keeps the low eight bits of the shifted value. For
// example, 25 becomes 00 00 00 19 in hex.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(FramePayload, Cases) {
  struct Row {
    const char* name;
    std::string from, body, payload;
  };
  // One line feed is added even if the body already ends in one, and the body's own line endings
  // stay untouched. An empty sender leaves out the sender line entirely.
  const Row rows[] = {
      {"anonymous", "", "hi", "hi\n"},
      {"with sender", "alice", "hi", "__REPLY_TO__:alice\nhi\n"},
      {"body ending in a line feed", "", "hi\n", "hi\n\n"},
      {"empty body with sender", "alice", "", "__REPLY_TO__:alice\n\n"},
      {"empty anonymous body", "", "", "\n"},
      {"anonymous body that looks like a sender line", "", "__REPLY_TO__:bob\nx", "__REPLY_TO__:bob\nx\n"},
      {"multi-line body kept as is", "a", "1\n2\r\n3", "__REPLY_TO__:a\n1\n2\r\n3\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(common::protocol::frame_payload(row.from, row.body), row.payload);
  }
}

TEST(Frame, WriteThenReadRoundTrips) {
  MemoryStream s;
  ASSERT_TRUE(common::protocol::write_frame(s, "alice", "caf\xC3\xA9"));
  // Length counts bytes: "__REPLY_TO__:alice\n" (19) + 5 + "\n".
  EXPECT_EQ(s.out, be32(25) + "__REPLY_TO__:alice\ncaf\xC3\xA9\n");
  EXPECT_EQ(s.flushes, 1);
  s.in = s.out;
  auto got = common::protocol::read_frame(s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "__REPLY_TO__:alice\ncaf\xC3\xA9\n");
  // The reader stops exactly at the frame's end, so a following frame would start at the right
  // byte.
  EXPECT_EQ(s.pos, s.in.size());
}

TEST(Frame, EmptyAnonymousBodyHasLengthOne) {
  MemoryStream s;
  ASSERT_TRUE(common::protocol::write_frame(s, "", ""));
  // The explicit size is needed: without it the string would end at the first zero byte and be
  // empty.
  EXPECT_EQ(s.out, std::string("\x00\x00\x00\x01\n", 5));
}

TEST(Frame, WriteErrorIsReturnedAndStopsTheFrame) {
  MemoryStream s;
  // Matches the payload but not the length, so the failure falls between the two writes.
  s.fail_write_on = "hi\n";
  auto r = common::protocol::write_frame(s, "", "hi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "broken pipe");
  EXPECT_EQ(s.out, be32(3));  // the length stays written
  EXPECT_EQ(s.flushes, 0);
}

TEST(Frame, ZeroLengthReadsAsEmptyText) {
  MemoryStream s;
  s.in = be32(0);
  auto got = common::protocol::read_frame(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

TEST(Frame, LimitIsInclusive) {
  MemoryStream s;
  s.in = be32(16777216) + std::string(16777216, 'x');
  auto got = common::protocol::read_frame(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 16777216u);
}

TEST(Frame, OversizeLengthRefusedBeforeReadingPayload) {
  struct Row {
    const char* name;
    std::uint32_t length;
    const char* error;
  };
  const Row rows[] = {
      {"one over", 16777217u, "Message too large: 16777217 bytes"},
      {"largest length", 0xFFFFFFFFu, "Message too large: 4294967295 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream s;
    // Payload bytes are present, so a position of 4 afterwards shows that they were left alone.
    s.in = be32(row.length) + "payload";
    auto got = common::protocol::read_frame(s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
    EXPECT_EQ(s.reads, std::vector<size_t>{4});  // no payload read was even asked for
    EXPECT_EQ(s.pos, 4u);
  }
}

TEST(Frame, BufferGrowsOnlyAsPayloadArrives) {
  // A peer announcing the largest frame and then sending four bytes must not cost 16 MiB.
  MemoryStream s;
  s.in = be32(16777216) + "abcd";
  ASSERT_FALSE(common::protocol::read_frame(s));
  ASSERT_GE(s.reads.size(), 2u);
  // reads[0] is the request for the length, which makes reads[1] the first request for payload.
  EXPECT_LE(s.reads[1], 64u * 1024u);
}

TEST(Frame, PayloadSpanningManyReadsArrivesInOrder) {
  std::string body;
  // Counting numbers make a swapped, lost or repeated chunk visible, which a single repeated
  // letter would not.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  MemoryStream w;
  ASSERT_TRUE(common::protocol::write_frame(w, "", body));
  MemoryStream s;
  s.in = w.out;
  auto got = common::protocol::read_frame(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body + "\n");
  // One read fetches the length, so more than three reads means at least three for the payload.
  EXPECT_GT(s.reads.size(), 3u);
}

TEST(Frame, WriterRefusesPayloadOverLimit) {
  MemoryStream s;
  auto r = common::protocol::write_frame(s, "", std::string(16777216, 'x'));  // + "\n" is one over
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Message too large: 16777217 bytes");
  // The size is checked before the length goes out, so a refused message leaves nothing on the
  // stream.
  EXPECT_TRUE(s.out.empty());
}

TEST(Frame, TruncatedFramesFail) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"two of four length bytes", std::string("\x00\x00", 2)},
      {"payload cut short", be32(10) + "abc"},
      {"nothing at all", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream s;
    s.in = row.bytes;
    EXPECT_FALSE(common::protocol::read_frame(s));
  }
}

TEST(Frame, InvalidUtf8IsRefusedNotRepaired) {
  MemoryStream s;
  // The literal is split because a hex escape takes in every hex digit that follows, and "c" is
  // one.
  s.in = be32(4) + "ab\xFF" "c";
  auto got = common::protocol::read_frame(s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("UTF-8"), std::string::npos) << got.error();
}

}  // namespace
