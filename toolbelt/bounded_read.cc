#include "toolbelt/bounded_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace toolbelt {

Result<BoundedText> ReadBounded(int fd, std::size_t limit) {
  BoundedText out;
  char buf[8192];
  // Reading at most one byte past the bound tells whether there is more.
  while (out.Text.size() <= limit) {
    // Written so that a bound of SIZE_MAX does not wrap to a read of nothing.
    const std::size_t want = std::min(sizeof(buf) - 1, limit - out.Text.size()) + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::strerror(errno)};
    if (n == 0) return out;
    out.Text.append(buf, static_cast<std::size_t>(n));
  }
  out.Text.resize(limit);
  out.More = true;
  return out;
}

}  // namespace toolbelt
