/*
 * Gives tests a Win32 view of handles, standard input and child processes. Handles cross the
 * interface as 64-bit integers, with 0 for none, and are cast back before each system call.
 * StdinPipe swaps the standard input of the whole process for a pipe until its destructor runs, so
 * two of them must be undone in reverse order. Stop and pause requests and FIFOs do nothing here
 * and answer false where they have an answer.
 */
#include "support/os_probe.hpp"

#include <windows.h>

#include "common/utf8.hpp"

namespace test_support {

std::uint64_t open_inheritable(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Sharing delete as well lets others rename or remove the file while this handle stays open.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so it is mapped to the 0 that
  // means none.
  return h == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<std::uint64_t>(h);
}

void close_inheritable(std::uint64_t value) { CloseHandle(reinterpret_cast<HANDLE>(value)); }

bool handle_names_file(std::uint64_t value, const std::string& file_name) {
  HANDLE h = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  if (!GetHandleInformation(h, &flags)) return false;
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetFinalPathNameByHandleW(h, buf, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  // When the buffer is too small the call returns the size it needs, so a large n means buf holds
  // no path.
  if (n == 0 || n >= MAX_PATH * 2) return false;
  return common::utf8::from_path(std::filesystem::path(std::wstring(buf, n))).ends_with(file_name);
}

bool request_stop(std::uint32_t, StopRequest) { return false; }

bool pause_process(std::uint32_t, bool) { return false; }

bool make_fifo(const std::filesystem::path&) { return false; }

FullFifo::FullFifo(const std::filesystem::path&) {}
FullFifo::~FullFifo() = default;
const std::string& FullFifo::read_more() { return got_; }

StdinPipe::StdinPipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Null attributes keep both ends from being inherited; the size asks for 1 MiB, so a test can
  // write before anything reads.
  if (!CreatePipe(&r, &w, nullptr, 1 << 20)) return;
  saved_ = reinterpret_cast<std::uint64_t>(GetStdHandle(STD_INPUT_HANDLE));
  if (!SetStdHandle(STD_INPUT_HANDLE, r)) {
    CloseHandle(r);
    CloseHandle(w);
    return;
  }
  reader_ = reinterpret_cast<std::uint64_t>(r);
  writer_ = reinterpret_cast<std::uint64_t>(w);
  ok_ = true;
}

// Standard input is restored before the reader is closed, so it does not name a closed handle in
// between.
StdinPipe::~StdinPipe() {
  if (!ok_) return;
  close_writer();
  SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(reinterpret_cast<HANDLE>(reader_));
}

bool StdinPipe::write(std::string_view text) {
  if (writer_ == 0) return false;
  // A write may take only part of the text; one that takes nothing ends the loop instead of
  // repeating forever.
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(writer_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0)
      return false;
    text.remove_prefix(n);
  }
  return true;
}

void StdinPipe::close_writer() {
  if (writer_ != 0) CloseHandle(reinterpret_cast<HANDLE>(writer_));
  // Zero makes a second close do nothing, as when the destructor follows a test's own call, and
  // makes later writes fail.
  writer_ = 0;
}

std::optional<int> run_with_streams(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd, const std::array<ChildStream, 3>& streams) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Null stays for a stream that is neither a file nor a broken pipe, and the child gets it as it
  // is.
  std::array<HANDLE, 3> given{nullptr, nullptr, nullptr};
  auto close_all = [&] {
    for (HANDLE h : given)
      if (h) CloseHandle(h);
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const ChildStream& s = streams[i];
    if (s.kind == ChildStream::Kind::File) {
      // Input must exist already. Output is created if needed and opened for appending, so two
      // streams on one file do not overwrite each other.
      HANDLE h = i == 0 ? CreateFileW(s.file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                      OPEN_EXISTING, 0, nullptr)
                        : CreateFileW(s.file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                      OPEN_ALWAYS, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) given[i] = h;
    } else if (s.kind == ChildStream::Kind::BrokenPipe) {
      HANDLE r = nullptr;
      HANDLE w = nullptr;
      if (CreatePipe(&r, &w, &sa, 0)) {
        // With the only read end gone before the child starts, its writes to this stream fail.
        CloseHandle(r);
        given[i] = w;
      }
    } else {
      continue;
    }
    if (!given[i]) {
      close_all();
      return std::nullopt;
    }
  }
  // The words of these tests hold no blank or quote: quoting each is enough.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& a : args) line += L" \"" + common::utf8::to_path(a).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = given[0];
  si.hStdOutput = given[1];
  si.hStdError = given[2];
  PROCESS_INFORMATION pi{};
  const std::wstring dir = cwd.wstring();
  // CreateProcessW may change the command line in place, so it gets the writable buffer.
  // Inheritance must be on for the child to receive the three streams.
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           dir.c_str(), &si, &pi);
  close_all();
  if (!ok) return std::nullopt;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace test_support
