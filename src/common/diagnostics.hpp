#pragma once
// The one output path: lines for standard output and lines for standard error. Code below the
// command layer writes its diagnostics here, never to standard error directly.
#include <cstdio>
#include <string_view>

namespace common::diagnostics {

// `text` as it is on standard output, flushed; false when not all of it got out (the reader
// has gone), and always when standard output was closed at the process's start.
bool out(std::string_view text);
// `line` and a line end on standard output, flushed; false when the reader has gone.
bool out_line(std::string_view line);

// `text` as it is on standard error, flushed; standard output is flushed first, so what both
// streams show keeps the order it was written in.
void err(std::string_view text);
// `line` and a line end on standard error.
void err_line(std::string_view line);
// `line` on standard error between ESC "[" `sgr` "m" and ESC "[0m" (sgr "36" is cyan, "31"
// red), with a line end, in one write. The colour is left out unless standard error is a
// terminal and NO_COLOR is unset (set to anything, the empty text included,
// it turns colour off): a model or a log gets the words alone.
void err_coloured(std::string_view sgr, std::string_view line);
// The two status lines a person reads: `icon`, a blank and `message` in cyan, and the warning
// sign, a blank and `message` in red, each through err_coloured.
void err_status(std::string_view icon, std::string_view message);
void err_warning(std::string_view message);
// err_line(line) and 1, the exit status of a command that failed: `return fail("...")`.
int fail(std::string_view line);

}  // namespace common::diagnostics
