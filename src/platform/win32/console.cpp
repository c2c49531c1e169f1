/*
 * Connects the process to its console: stop requests, standard streams, arguments and raw input
 * and output. The control handler only sets a flag, which the rest of the program polls through
 * stop_requested. The stream functions work on Win32 handles directly, so they bypass the CRT's
 * buffers and text mode. read_stdin bounds its input by size and by time, and reports in
 * StdinText::end why it stopped early.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/win32/wide.hpp"

namespace platform::console {

namespace {

// Atomic because Windows runs the control handler on a thread of its own. Nothing clears it, so a
// stop request stays in force.
std::atomic<bool> g_stop{false};

MissingStreams g_missing;

BOOL WINAPI on_stop_request(DWORD event) {
  g_stop = true;
  // The process ends when this returns from a close event: leave the main loop time to clean up.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2500);
  // TRUE marks the event as handled; otherwise the default handler would end the process on
  // Ctrl+C.
  return TRUE;
}

}  // namespace

void catch_stop_requests() { SetConsoleCtrlHandler(on_stop_request, TRUE); }

bool stop_requested() { return g_stop.load(); }

void keep_stop_requests_off_this_thread() {}

MissingStreams open_missing_standard_streams() {
  auto missing = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  // A process started without a console or redirection can have null handles here.
  // missing_at_start repeats this answer, so this must run first.
  g_missing = {missing(STD_INPUT_HANDLE), missing(STD_OUTPUT_HANDLE), missing(STD_ERROR_HANDLE)};
  return g_missing;
}

MissingStreams missing_at_start() { return g_missing; }

void init_stdio() {
  // Text mode would write "\n" as "\r\n" and take Ctrl+Z in the input as its end.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

// The arguments passed in are ignored, since argv holds them in the ANSI code page and may have
// lost characters. One argument that cannot be converted fails the whole call.
std::optional<std::vector<std::string>> utf8_args(int, char**) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return std::nullopt;
  std::vector<std::string> out;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    auto a = win32::narrow_strict(wargv[i]);
    if (!a) ok = false;
    else out.push_back(std::move(*a));
  }
  LocalFree(wargv);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

bool is_console(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  // NUL is a character device too, so only GetConsoleMode succeeding proves a console.
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

}  // namespace

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }

bool write_stdout(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    // A write that succeeds with 0 bytes counts as failure, or the loop would never end.
    if (!WriteFile(out, text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

StdinText read_stdin(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  StdinText out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return out;
  // Only a pipe can be held open empty; it is asked what it holds before each read, since an
  // anonymous pipe offers no read with a time-out.
  const bool pipe = GetFileType(in) == FILE_TYPE_PIPE;
  DWORD pause_ms = 1;
  char buf[65536];
  for (;;) {
    // Room for one byte past the limit tells a full input from an oversized one: with max_bytes 10
    // and 10 bytes held, it asks for 1 more, and getting it means too_large.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, max_bytes + 1 - out.text.size()));
    if (pipe) {
      DWORD avail = 0;
      if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr)) {
        // A broken pipe means the writer closed its end, which is the normal end of input.
        if (GetLastError() != ERROR_BROKEN_PIPE) out.end = StdinEnd::read_error;
        return out;
      }
      if (avail == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          out.end = StdinEnd::deadline;
          return out;
        }
        Sleep(pause_ms);
        // Waits grow 1, 2, 4, 8, 16, then 20 ms, and start over once data arrives.
        pause_ms = std::min<DWORD>(pause_ms * 2, 20);
        continue;
      }
      pause_ms = 1;
      want = std::min(want, avail);
    }
    DWORD n = 0;
    if (!ReadFile(in, buf, want, &n, nullptr)) {
      if (GetLastError() != ERROR_BROKEN_PIPE) out.end = StdinEnd::read_error;
      return out;
    }
    if (n == 0) return out;
    out.text.append(buf, n);
    if (out.text.size() > max_bytes) {
      out.end = StdinEnd::too_large;
      return out;
    }
    if (!pipe && std::chrono::steady_clock::now() >= deadline) {
      out.end = StdinEnd::deadline;
      return out;
    }
  }
}

}  // namespace platform::console
