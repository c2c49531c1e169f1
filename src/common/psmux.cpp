/*
 * Locates the multiplexer's executable on disk and, independently of that, puts a sender header
 * above a message body.
 */
#include "common/psmux.hpp"

#include "common/utf8.hpp"
#include "common/yavery.hpp"

namespace common::psmux {

std::expected<Psmux, std::pair<std::errc, std::string>> Psmux::create() {
  std::filesystem::path path = yavery::bin_dir() / "psmux.exe";
  std::error_code ec;
  // With `ec` a failing check yields false instead of throwing, so it too is reported as not
  // found.
  if (std::filesystem::exists(path, ec)) return Psmux(path);
  return std::unexpected(
      std::pair{std::errc::no_such_file_or_directory, "psmux.exe not found at " + utf8::from_path(path)});
}

std::string frame_message(std::string_view sender, std::string_view body) {
  std::string out = "--- [INCOMING] message from ";
  out += sender;
  out += " ---\n";
  out += body;
  return out;
}

}  // namespace common::psmux
