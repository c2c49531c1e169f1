#include "platform/fs.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace platform::fs {

// LOCALAPPDATA is already private to the user; the default ACL suffices.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec && std::filesystem::is_directory(dir)) return {};
  return ec;
}

}  // namespace platform::fs

namespace platform::fs {

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A reader holding the target open without delete sharing makes the move fail while it
  // reads; retry for up to about two seconds.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 400)
      return std::error_code(static_cast<int>(err), std::system_category());
    Sleep(5);
  }
}

}  // namespace platform::fs

namespace platform::fs {

std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) {
  // Backup semantics lets directories open too; no access right is needed to ask the name.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  CloseHandle(h);
  return std::filesystem::path(buf);
}

}  // namespace platform::fs

namespace platform::fs {

namespace {

// Reads `h` to its end into `out`, refusing more than `max_bytes`: the file may have grown since
// its size was read.
std::error_code read_to_end(HANDLE h, std::size_t max_bytes, std::string& out) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    if (n == 0) return {};
    out.append(buf, n);
    if (out.size() > max_bytes) return make_error_code(Refusal::too_large);
  }
}

// No error when the user owns what `h` names (opened with READ_CONTROL); else Refusal::other_owner
// or the system's error.
std::error_code owner_check(HANDLE h);

struct Opened {
  HANDLE h;
  std::uint64_t size;
};

// `path` opened for read_file and found to be what it takes; the caller closes the handle.
std::expected<Opened, std::error_code> open_checked(const std::filesystem::path& path, const ReadOptions& options) {
  // Refusing links: the reparse point itself is opened, never what it points at.
  DWORD flags = options.links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
  DWORD access = GENERIC_READ | (options.owner == Owner::user ? READ_CONTROL : 0);
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  std::error_code why;
  BY_HANDLE_FILE_INFORMATION info{};
  std::uint64_t size = 0;
  // A pipe or console answers no file information, so the type is asked first.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    why = make_error_code(Refusal::not_regular_file);
  } else if (!GetFileInformationByHandle(h, &info)) {
    why = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  } else if (options.links == Links::refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    why = make_error_code(Refusal::link);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    why = make_error_code(Refusal::not_regular_file);
  } else {
    size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (options.owner == Owner::user) why = owner_check(h);
    if (!why && size > options.max_bytes) why = make_error_code(Refusal::too_large);
  }
  if (why) {
    CloseHandle(h);
    return std::unexpected(why);
  }
  return Opened{h, size};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, ReadOptions options) {
  auto opened = open_checked(path, options);
  if (!opened) return std::unexpected(opened.error());
  std::string out;
  out.reserve(static_cast<std::size_t>(opened->size));
  std::error_code why = read_to_end(opened->h, options.max_bytes, out);
  CloseHandle(opened->h);
  if (why) return std::unexpected(why);
  return out;
}

std::error_code check_file(const std::filesystem::path& path, ReadOptions options) {
  auto opened = open_checked(path, options);
  if (!opened) return opened.error();
  CloseHandle(opened->h);
  return {};
}

}  // namespace platform::fs

namespace platform::fs {

std::expected<bool, std::error_code> create_new_file(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing name; a reparse point is not followed to create its target.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  }
  CloseHandle(h);
  return true;
}

}  // namespace platform::fs

#include <cstdint>

namespace platform::fs {

bool is_plain_directory(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace platform::fs

#include <chrono>

namespace platform::fs {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01 UTC; 0 means the file system keeps no such time.
std::optional<std::chrono::system_clock::time_point> from_filetime(const FILETIME& ft) {
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks == 0) return std::nullopt;
  constexpr std::int64_t kEpochDiffTicks = 116444736000000000LL;
  std::int64_t since_unix = static_cast<std::int64_t>(ticks) - kEpochDiffTicks;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_unix) * 100));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> birth_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (auto created = from_filetime(data.ftCreationTime)) return created;
  return from_filetime(data.ftLastWriteTime);
}

}  // namespace platform::fs

namespace platform::fs {

std::error_code touch_marker(const std::filesystem::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Removes the reparse point itself, never its target.
    BOOL removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND)
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  CloseHandle(h);
  return {};
}

std::error_code write_new_file(const std::filesystem::path& path, std::string_view contents, bool /*owner_only*/) {
  // CREATE_NEW fails on any existing name, a reparse point included; the home's ACL keeps it private.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  std::error_code ec;
  while (!contents.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, contents.data(), chunk, &written, nullptr) || written == 0) {
      ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      if (!ec) ec = std::make_error_code(std::errc::io_error);
      break;
    }
    contents.remove_prefix(written);
  }
  CloseHandle(h);
  if (ec) DeleteFileW(path.c_str());
  return ec;
}

}  // namespace platform::fs

namespace platform::fs {

namespace {

std::error_code write_all(HANDLE h, std::string_view contents) {
  while (!contents.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, contents.data(), chunk, &written, nullptr) || written == 0) {
      std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
      return ec ? ec : std::make_error_code(std::errc::io_error);
    }
    contents.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::error_code append_file(const std::filesystem::path& path, std::string_view contents, bool on_new_line) {
  // Append-only access: every write lands at the end, also beside another appender.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  std::error_code ec;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    ec = make_error_code(Refusal::not_regular_file);
  } else if (!GetFileInformationByHandle(h, &info)) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ec = make_error_code(Refusal::link);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ec = make_error_code(Refusal::not_regular_file);
  } else {
    std::uint64_t size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    std::string text;
    if (on_new_line && size > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>((size - 1) & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
      char last = '\n';
      DWORD n = 0;
      if (ReadFile(h, &last, 1, &n, &at) && n == 1 && last != '\n') text.push_back('\n');
    }
    text.append(contents);
    ec = write_all(h, text);
  }
  CloseHandle(h);
  return ec;
}

}  // namespace platform::fs

#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win32/wide.hpp"

namespace platform::fs {

namespace {

std::string error_text(DWORD err) { return std::error_code(static_cast<int>(err), std::system_category()).message(); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// The process token's user and default owner: a file either of them owns is the user's own.
struct UserSids {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
};

const UserSids& user_sids() {
  static const UserSids sids = [] {
    UserSids out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    auto copy_sid = [](PSID sid) {
      std::vector<BYTE> bytes(GetLengthSid(sid));
      CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), sid);
      return bytes;
    };
    std::vector<BYTE> buf(1024);
    DWORD n = 0;
    if (GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n))
      out.user = copy_sid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    if (GetTokenInformation(token, TokenOwner, buf.data(), static_cast<DWORD>(buf.size()), &n))
      out.owner = copy_sid(reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner);
    CloseHandle(token);
    return out;
  }();
  return sids;
}

bool sid_is(PSID sid, const std::vector<BYTE>& known) {
  return !known.empty() && EqualSid(sid, const_cast<BYTE*>(known.data()));
}

bool is_user(PSID sid) { return sid_is(sid, user_sids().user) || sid_is(sid, user_sids().owner); }

// Accounts that may change a user's files on any Windows: the user, the system, the administrators.
bool is_trusted_writer(PSID sid) {
  return is_user(sid) || IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerSid);
}

std::error_code owner_check(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::error_code(static_cast<int>(rc), std::system_category());
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  if (owner == nullptr || !is_user(owner)) return make_error_code(Refusal::other_owner);
  return {};
}

constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Why the entry `h` names is not the user's own (writable by others too when `private_only`),
// read from its security descriptor; empty when it is.
std::string owner_refusal(HANDLE h, bool private_only) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | (private_only ? DACL_SECURITY_INFORMATION : 0);
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, what, &owner, nullptr, private_only ? &dacl : nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return error_text(rc);
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  if (owner == nullptr || !is_user(owner)) return "owned by another user";
  if (!private_only) return {};
  if (dacl == nullptr) return "writable by others";  // no list at all grants everyone everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return error_text(GetLastError());
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWriteRights) && !is_trusted_writer(reinterpret_cast<PSID>(&allowed->SidStart)))
      return "writable by others";
  }
  return {};
}

enum class Want { file, directory };

// `h`'s kind as opened (a reparse point itself, never its target); empty when it is the wanted one.
std::string kind_refusal(HANDLE h, Want want, std::uint64_t* size = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return error_text(GetLastError());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (want == Want::directory && !dir) return "not a directory";
  if (want == Want::file && (dir || GetFileType(h) != FILE_TYPE_DISK)) return "not a regular file";
  if (size) *size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return {};
}

HANDLE open_file(const std::filesystem::path& path) {
  // Writers are shut out while it is read; a rename over it leaves this handle on the checked file.
  // Backup semantics lets a directory in its place open too, to be refused by its kind.
  return CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

HANDLE open_directory(const std::filesystem::path& path, bool follow) {
  // Without delete sharing the directory cannot be renamed or replaced while it is held.
  return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

}  // namespace

std::expected<PrivateFile, std::string> open_private_file(const std::filesystem::path& base,
                                                          const std::filesystem::path& rel, bool read,
                                                          std::size_t max_bytes) {
  auto refuse = [](const std::filesystem::path& at, const std::string& why) {
    return std::unexpected(win32::narrow(at.generic_wstring()) + ": " + why);
  };
  std::vector<std::filesystem::path> names;
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path()) return refuse(base / rel, "not a plain name");
    names.push_back(part);
  }
  if (names.empty()) return refuse(base, "not a regular file");

  // Each directory stays held, so none of them can be swapped before the entry below it is opened.
  std::vector<std::unique_ptr<Handle>> held;
  std::filesystem::path at = base;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) at /= names[i - 1];
    held.push_back(std::make_unique<Handle>(open_directory(at, i == 0)));
    if (!held.back()->ok()) return refuse(at, error_text(GetLastError()));
    std::string why = kind_refusal(held.back()->get(), Want::directory);
    if (why.empty()) why = owner_refusal(held.back()->get(), true);
    if (!why.empty()) return refuse(at, why);
  }
  at /= names.back();
  Handle file(open_file(at));
  if (!file.ok()) return refuse(at, error_text(GetLastError()));
  std::uint64_t size = 0;
  std::string why = kind_refusal(file.get(), Want::file, &size);
  if (why.empty()) why = owner_refusal(file.get(), true);
  if (!why.empty()) return refuse(at, why);
  PrivateFile out;
  out.mode = std::filesystem::perms::owner_all;
  if (read) {
    if (size > max_bytes) return refuse(at, "larger than the limit");
    if (auto ec = read_to_end(file.get(), max_bytes, out.bytes)) return refuse(at, ec.message());
  }
  return out;
}

}  // namespace platform::fs
