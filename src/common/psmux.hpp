#pragma once
// Where the terminal multiplexer lives and how one message is framed for it. Nothing starts the
// multiplexer yet.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace common::psmux {

// A located multiplexer executable.
class Psmux {
 public:
  // <home>/bin/psmux.exe (the bin directory is created) when something exists there. Error:
  // kind not found, text "psmux.exe not found at <path>".
  static std::expected<Psmux, std::pair<std::errc, std::string>> create();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Psmux(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// "--- [INCOMING] message from <sender> ---\n" and the body, neither escaped nor trimmed.
std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace common::psmux
