#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>

#include "platform/win32/wide.hpp"

namespace platform::console {

namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI on_stop_request(DWORD event) {
  g_stop = true;
  // The process ends when this returns from a close event: leave the main loop time to clean up.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(2500);
  return TRUE;
}

}  // namespace

void catch_stop_requests() { SetConsoleCtrlHandler(on_stop_request, TRUE); }

bool stop_requested() { return g_stop.load(); }

void init_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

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

bool stdin_is_terminal() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_CHAR && GetConsoleMode(in, &mode);
}

}  // namespace platform::console
