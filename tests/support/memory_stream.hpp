#pragma once
// A byte stream held in memory, for the frame reader and writer: writes append to `out`, reads
// consume `in` and record the size of each request.
#include <cstddef>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.hpp"

namespace test_support {

struct MemoryStream : common::protocol::ByteStream {
  std::string in;
  std::size_t pos = 0;
  std::string out;
  std::vector<std::size_t> reads;
  int flushes = 0;
  std::string fail_write_on;  // a write of exactly these bytes fails

  std::expected<void, std::string> read_exact(std::span<char> buf) override {
    reads.push_back(buf.size());
    if (in.size() - pos < buf.size()) {
      pos = in.size();
      return std::unexpected(std::string("failed to fill whole buffer"));
    }
    std::memcpy(buf.data(), in.data() + pos, buf.size());
    pos += buf.size();
    return {};
  }
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    if (!fail_write_on.empty() && bytes == fail_write_on) return std::unexpected(std::string("broken pipe"));
    out += bytes;
    return {};
  }
  std::expected<void, std::string> flush() override {
    ++flushes;
    return {};
  }
};

}  // namespace test_support
