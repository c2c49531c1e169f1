#include "common/diagnostics.hpp"

#include <string>

#include "platform/console.hpp"
#include "platform/env.hpp"

namespace common::diagnostics {

namespace {

// One write per line, so lines of two threads never interleave within a line.
bool write_flushed(std::FILE* stream, std::string_view text) {
  bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole && !std::ferror(stream);
}

std::string with_line_end(std::string_view line) {
  std::string text(line);
  text += '\n';
  return text;
}

}  // namespace

bool out(std::string_view text) {
  // Opened on the null device at start, or a void on Windows: a print there reaches nobody.
  if (platform::console::missing_at_start().output) return false;
  return write_flushed(stdout, text);
}

bool out_line(std::string_view line) { return out(with_line_end(line)); }

void err(std::string_view text) {
  std::fflush(stdout);
  (void)write_flushed(stderr, text);
}

void err_line(std::string_view line) { err(with_line_end(line)); }

void err_coloured(std::string_view sgr, std::string_view line) {
  const bool colour = platform::console::stderr_is_terminal() && !platform::env::get("NO_COLOR");
  std::string text;
  if (colour) {
    text = "\x1b[";
    text += sgr;
    text += 'm';
    text += line;
    text += "\x1b[0m\n";
  } else {
    text = with_line_end(line);
  }
  err(text);
}

void err_status(std::string_view icon, std::string_view message) {
  err_coloured("36", std::string(icon) + ' ' + std::string(message));
}

void err_warning(std::string_view message) { err_coloured("31", "\xE2\x9A\xA0 " + std::string(message)); }

int fail(std::string_view line) {
  err_line(line);
  return 1;
}

}  // namespace common::diagnostics
