#include "support/os_probe.hpp"

#include <windows.h>

#include "common/utf8.hpp"

namespace test_support {

std::uint64_t open_inheritable(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         OPEN_EXISTING, 0, nullptr);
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
  if (n == 0 || n >= MAX_PATH * 2) return false;
  return common::utf8::from_path(std::filesystem::path(std::wstring(buf, n))).ends_with(file_name);
}

bool request_stop(std::uint32_t) { return false; }

bool make_fifo(const std::filesystem::path&) { return false; }

StdinPipe::StdinPipe() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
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

StdinPipe::~StdinPipe() {
  if (!ok_) return;
  close_writer();
  SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  CloseHandle(reinterpret_cast<HANDLE>(reader_));
}

bool StdinPipe::write(std::string_view text) {
  if (writer_ == 0) return false;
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
  writer_ = 0;
}

}  // namespace test_support
