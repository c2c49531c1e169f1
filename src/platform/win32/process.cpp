#include "platform/process.hpp"

#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <memory>
#include <system_error>
#include <mutex>
#include <thread>

#include "platform/env.hpp"
#include "platform/win32/wide.hpp"

namespace platform::process {

namespace fs = std::filesystem;

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::optional<fs::path> current_exe() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

bool is_alive(std::uint32_t pid) {
  // A process that has ended can still be opened while anyone holds a handle to it: only one whose
  // handle is not yet signalled is running.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

namespace {

// When the process behind `h` was created, in 100 ns steps since 1601; nullopt once it has ended
// (an ended process stays openable while a handle holds it: only a running one has a start).
std::optional<std::uint64_t> created_at(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT || !GetProcessTimes(h, &created, &exited, &kernel, &user))
    return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::chrono::system_clock::time_point> began_at(HANDLE h) {
  const auto since_1601 = created_at(h);
  // The Unix epoch is 11644473600 s after 1601.
  constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;
  if (!since_1601 || *since_1601 < kEpochOffset) return std::nullopt;
  using namespace std::chrono;
  const auto since_epoch = duration<std::int64_t, std::ratio<1, 10'000'000>>(*since_1601 - kEpochOffset);
  return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch));
}

bool may_terminate(std::uint32_t pid) {
  return pid != 0 && pid != 1 && pid <= static_cast<std::uint32_t>(INT32_MAX) && pid != current_pid();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> start_time(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  auto began = began_at(h);
  CloseHandle(h);
  return began;
}

std::optional<std::uint64_t> start_stamp(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  auto created = created_at(h);
  CloseHandle(h);
  return created;
}

bool terminate_if_began(std::uint32_t pid, std::chrono::system_clock::time_point began) {
  if (!may_terminate(pid)) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool same = began_at(h) == began;
  const bool ok = same && TerminateProcess(h, 1) != FALSE;
  CloseHandle(h);
  return ok;
}

bool terminate(std::uint32_t pid) {
  if (!may_terminate(pid)) return false;
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return false;
  BOOL ok = TerminateProcess(h, 1);
  CloseHandle(h);
  return ok != FALSE;
}

std::optional<std::vector<ProcessEntry>> snapshot() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    std::size_t len = 0;
    while (len < MAX_PATH && e.szExeFile[len] != L'\0') ++len;
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, win32::narrow(std::wstring_view(e.szExeFile, len)), {}});
    e.dwSize = sizeof e;
  }
  CloseHandle(snap);
  return out;
}

std::optional<ProcessEntry> entry(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const bool self = pid == current_pid();
  HANDLE h = self ? GetCurrentProcess() : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  std::optional<ProcessEntry> row;
  // An ended process that someone still holds open is no longer in the process table.
  if (self || WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
    PROCESS_BASIC_INFORMATION basic{};
    ULONG got = 0;
    std::wstring image(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (NtQueryInformationProcess(h, ProcessBasicInformation, &basic, sizeof basic, &got) >= 0 &&
        QueryFullProcessImageNameW(h, 0, image.data(), &size) != FALSE) {
      image.resize(size);
      auto slash = image.find_last_of(L"\\/");
      std::wstring_view name = slash == std::wstring::npos ? std::wstring_view(image) : std::wstring_view(image).substr(slash + 1);
      row = ProcessEntry{pid, static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId), win32::narrow(name), {}};
    }
  }
  if (!self) CloseHandle(h);
  return row;
}

namespace {

bool is_file(const fs::path& p) {
  DWORD attr = GetFileAttributesW(p.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  fs::path given(win32::widen(name));
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    if (is_file(given)) return given;
    return std::nullopt;
  }
  std::vector<std::wstring> names;
  if (given.has_extension()) {
    names.push_back(given.native());
  } else {
    names.push_back(given.native() + L".exe");
    names.push_back(given.native() + L".com");
  }
  auto path = env::get("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(';', start);
    if (end == std::string::npos) end = path->size();
    std::string entry = path->substr(start, end - start);
    start = end + 1;
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    fs::path dir(win32::widen(entry));
    // Empty, "." and relative entries would search the current directory, which may hold a
    // project's own git.exe.
    if (entry.empty() || !dir.is_absolute()) continue;
    for (const auto& n : names) {
      fs::path candidate = dir / n;
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

void ignore_broken_pipe() {}

namespace {

// Quotes one word so the C runtime's argument splitting gives it back unchanged.
void append_quoted(std::wstring& out, std::wstring_view arg) {
  out += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

std::wstring build_command_line(const fs::path& exe, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + exe.native() + L"\"";
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, win32::widen(a));
  }
  return line;
}

// Our environment without `remove` and with `env` set on top (names compared as Windows does),
// or `env` alone. nullopt: inherit ours unchanged.
std::optional<std::wstring> build_env_block(const EnvList& env, bool replace, const std::vector<std::string>& remove) {
  if (env.empty() && !replace && remove.empty()) return std::nullopt;
  std::wstring block;
  if (!replace) {
    wchar_t* strings = GetEnvironmentStringsW();
    if (strings != nullptr) {
      for (const wchar_t* p = strings; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring_view entry(p);
        // Entries such as "=C:=C:\dir" carry a leading '=' that is part of the name.
        std::size_t eq = entry.find(L'=', 1);
        std::string key = win32::narrow(entry.substr(0, eq));
        bool overridden = false;
        for (const auto& [k, v] : env)
          if (env::same_name(k, key)) overridden = true;
        for (const auto& k : remove)
          if (env::same_name(k, key)) overridden = true;
        if (!overridden) {
          block.append(entry);
          block.push_back(L'\0');
        }
      }
      FreeEnvironmentStringsW(strings);
    }
  }
  for (const auto& [k, v] : env) {
    block += win32::widen(k + "=" + v);
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// A pipe whose child end alone is inheritable.
bool make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  read_end = Handle(r);
  write_end = Handle(w);
  SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
  return true;
}

Handle open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Starts of a child that wine lost during its start-up are tried this many more times.
constexpr int kStartRetries = 3;

// A trace line on standard error while KDT_TRACE is on (set, non-empty and not "0"); this layer
// keeps the switch's rule itself, having nothing beneath it to ask.
void trace_line(const std::string& text) {
  auto v = env::get("KDT_TRACE");
  if (!v || v->empty() || *v == "0") return;
  const std::string line = "[process] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Starts the child inheriting exactly `inherit` (deduplicated) as its standard streams; no
// window, out of our job when the job allows it. Texts are the system's error messages.
std::expected<PROCESS_INFORMATION, std::string> create(const fs::path& program, const std::vector<std::string>& args,
                                                       const RunOptions& options, HANDLE in, HANDLE out, HANDLE err,
                                                       DWORD extra_flags) {
  fs::path resolved = program;
  if (!program.has_parent_path()) {
    auto found = find_executable(win32::narrow(program.native()));
    // Said as the system says a program that is not there.
    if (!found) return std::unexpected("CreateProcessW failed (error " + std::to_string(ERROR_FILE_NOT_FOUND) + ")");
    resolved = *found;
  }
  std::vector<HANDLE> list;
  for (HANDLE h : {in, out, err}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    bool seen = false;
    for (HANDLE x : list) seen = seen || x == h;
    if (!seen) list.push_back(h);
  }
  SIZE_T size = 0;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  std::vector<char> attr_buf;
  if (!list.empty()) {
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return std::unexpected("InitializeProcThreadAttributeList size probe failed");
    attr_buf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
      return std::unexpected("InitializeProcThreadAttributeList init failed");
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(), list.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      DeleteProcThreadAttributeList(attrs);
      return std::unexpected("UpdateProcThreadAttribute failed");
    }
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in ? in : INVALID_HANDLE_VALUE;
  si.StartupInfo.hStdOutput = out ? out : INVALID_HANDLE_VALUE;
  si.StartupInfo.hStdError = err ? err : INVALID_HANDLE_VALUE;
  si.lpAttributeList = attrs;

  std::wstring cmd = build_command_line(resolved, args);
  auto block = build_env_block(options.env, options.replace_env, options.env_remove);
  DWORD flags = CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW | extra_flags;
  if (attrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;
  std::wstring cwd = options.cwd ? options.cwd->native() : std::wstring();
  PROCESS_INFORMATION pi{};
  auto attempt = [&](DWORD f) {
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, attrs ? TRUE : FALSE, f,
                          block ? static_cast<void*>(block->data()) : nullptr, options.cwd ? cwd.c_str() : nullptr,
                          &si.StartupInfo, &pi);
  };
  BOOL ok = attempt(flags);
  // A job that forbids breakaway refuses the flag; the child then stays in it.
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~CREATE_BREAKAWAY_FROM_JOB;
    ok = attempt(flags);
  }
  // Wine on a busy machine now and then loses a new process during its own start-up, before the
  // program's entry point ran, and says so with this error alone (an end with exit code 1 that hits
  // a starting child gives ERROR_WAIT_1 instead): nothing of the program has happened, so starting
  // it again is safe.
  for (int again = 1; !ok && GetLastError() == ERROR_INTERNAL_ERROR && again <= kStartRetries; ++again) {
    trace_line("CreateProcessW failed (error 1359) for " + win32::narrow(resolved.native()) + ", starting it again (" +
               std::to_string(again) + " of " + std::to_string(kStartRetries) + ")");
    Sleep(static_cast<DWORD>(10 * again));
    ok = attempt(flags);
  }
  const DWORD why = ok ? 0 : GetLastError();
  if (attrs) DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected("CreateProcessW failed (error " + std::to_string(why) + ")");
  return pi;
}


}  // namespace

struct Child::State {
  Handle process, thread;
  std::uint32_t pid = 0;
  Handle out, err, in;
  std::string stdin_text;
  std::size_t output_limit = SIZE_MAX;
  std::mutex mu;
  bool waited = false;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (state_ && !state_->waited) {
    terminate();
    (void)wait();
  }
}

std::uint32_t Child::pid() const { return state_->pid; }

void Child::terminate() {
  // The process handle stays open until this object goes, so the id cannot be reused under us.
  std::lock_guard lock(state_->mu);
  if (state_->process) TerminateProcess(state_->process.h, 1);
}

Captured Child::wait() {
  State& s = *state_;
  s.waited = true;
  Captured result;
  std::thread writer;
  auto written = std::make_shared<std::atomic<bool>>(false);
  if (s.in) {
    try {
      writer = std::thread([h = std::move(s.in), text = std::move(s.stdin_text), written]() mutable {
        std::size_t done = 0;
        DWORD put = 0;
        while (done < text.size() &&
               WriteFile(h.h, text.data() + done, static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 65536)),
                         &put, nullptr))
          done += put;
        written->store(true);
      });
    } catch (const std::system_error&) {
      s.in.reset();  // the child then reads an empty input instead of waiting for one
    }
  }
  // Read only what is waiting, between naps on the process handle: a process that inherited the
  // child's output pipes (wine starts its services from a child that way) can hold them open for
  // ever, so the end of the child, not the end of the pipes, ends the wait.
  char buf[4096];
  auto drain = [&](Handle& h, std::string& into) {
    bool any = false;
    while (h) {
      DWORD avail = 0;
      if (!PeekNamedPipe(h.h, nullptr, 0, nullptr, &avail, nullptr)) {
        h.reset();  // every writer is gone
        break;
      }
      if (avail == 0) break;
      DWORD got = 0;
      if (!ReadFile(h.h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) {
        h.reset();
        break;
      }
      std::size_t room = s.output_limit - std::min(s.output_limit, into.size());
      if (got > room) result.over_limit = true;
      into.append(buf, std::min<std::size_t>(got, room));
      any = true;
    }
    return any;
  };
  DWORD nap = 1;
  for (;;) {
    bool any = drain(s.out, result.out);
    any = drain(s.err, result.err) || any;
    if (!s.out && !s.err) break;
    if (WaitForSingleObject(s.process.h, any ? 0 : nap) == WAIT_OBJECT_0) {
      drain(s.out, result.out);
      drain(s.err, result.err);
      break;
    }
    nap = any ? 1 : std::min<DWORD>(nap * 2, 50);
  }
  WaitForSingleObject(s.process.h, INFINITE);
  s.out.reset();
  s.err.reset();
  if (writer.joinable()) {
    // A writer still blocked has a reader that is not the child: it is left to end on its own.
    if (written->load()) writer.join();
    else writer.detach();
  }
  DWORD code = 0;
  if (GetExitCodeProcess(s.process.h, &code)) result.exit_code = code == STILL_ACTIVE ? -1 : static_cast<int>(code);
  return result;
}

std::expected<Child, std::string> start_captured(const fs::path& program, const std::vector<std::string>& args,
                                                 const RunOptions& options) {
  auto state = std::make_unique<Child::State>();
  Handle out_w, err_w, in_r, null_in, null_err;
  if (!make_pipe(state->out, out_w, false)) return std::unexpected("CreatePipe (stdout) failed");
  if (options.capture_stderr) {
    if (!make_pipe(state->err, err_w, false)) return std::unexpected("CreatePipe (stderr) failed");
  } else {
    null_err = open_null(true);
  }
  if (options.stdin_text) {
    if (!make_pipe(in_r, state->in, true)) return std::unexpected("CreatePipe (stdin) failed");
  } else {
    null_in = open_null(false);
  }
  auto pi = create(program, args, options, options.stdin_text ? in_r.h : null_in.h, out_w.h,
                   options.capture_stderr ? err_w.h : null_err.h, 0);
  if (!pi) return std::unexpected(pi.error());
  state->process = Handle(pi->hProcess);
  state->thread = Handle(pi->hThread);
  state->pid = pi->dwProcessId;
  if (options.stdin_text) state->stdin_text = *options.stdin_text;
  if (options.output_limit) state->output_limit = *options.output_limit;
  // Our copies of the child's ends go now, so the reads end when the child's copies close.
  return Child(std::move(state));
}

std::expected<std::uint32_t, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                                         const RunOptions& options) {
  auto pi = create(program, args, options, nullptr, nullptr, nullptr, CREATE_NEW_PROCESS_GROUP);
  if (!pi) return std::unexpected(pi.error());
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return static_cast<std::uint32_t>(pi->dwProcessId);
}

std::optional<std::string> host_name() {
  RunOptions options;
  options.capture_stderr = false;
  auto r = run_captured("hostname", {}, options);
  if (!r || r->exit_code != 0 || r->out.empty()) return std::nullopt;
  return r->out;
}

std::expected<int, std::string> run_inherit_stdio(const fs::path& program, const std::vector<std::string>& args,
                                                  const EnvList& env) {
  // Inheritable copies of our standard handles, so they and nothing else reach the child.
  Handle copies[3];
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = GetStdHandle(ids[i]);
    HANDLE dup = nullptr;
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      copies[i] = Handle(dup);
  }
  RunOptions options;
  options.env = env;
  auto pi = create(program, args, options, copies[0].h, copies[1].h, copies[2].h, 0);
  if (!pi) return std::unexpected(pi.error());
  for (auto& c : copies) c.reset();
  WaitForSingleObject(pi->hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi->hProcess, &code);
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return static_cast<int>(code);
}

}  // namespace platform::process
