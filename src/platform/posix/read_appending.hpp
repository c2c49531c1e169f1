#pragma once
// One read(2) straight onto the end of a string, with no buffer of its own: a buffer on the stack
// as large as a read would cost the process a page fault or two of stack that a short read never
// uses.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace platform::posix {

// Reads up to `want` bytes from `fd` onto the end of `out`; read(2)'s result.
inline ssize_t read_appending(int fd, std::string& out, std::size_t want) {
  const std::size_t have = out.size();
  out.resize(have + want);
  const ssize_t n = ::read(fd, out.data() + have, want);
  out.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

}  // namespace platform::posix
