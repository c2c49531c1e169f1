#include "platform/clock.hpp"

#include <windows.h>

namespace platform::clock {

namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

SYSTEMTIME to_systemtime(std::int64_t epoch_secs) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(epoch_secs * 10000000LL + kEpochDelta);
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

std::int64_t to_epoch(const SYSTEMTIME& st) {
  FILETIME ft{};
  SystemTimeToFileTime(&st, &ft);
  ULARGE_INTEGER u{ft.dwLowDateTime, ft.dwHighDateTime};
  return (static_cast<std::int64_t>(u.QuadPart) - kEpochDelta) / 10000000LL;
}

}  // namespace

// Only the plain Win32 zone calls: wine honours an Olson TZ through them, not through the CRT.
LocalTime to_local(std::int64_t epoch_secs) {
  SYSTEMTIME utc = to_systemtime(epoch_secs);
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  std::int64_t offset = to_epoch(local) - epoch_secs;
  return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                   static_cast<std::int32_t>(offset)};
}

}  // namespace platform::clock
