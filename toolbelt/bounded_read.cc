#include "toolbelt/bounded_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace toolbelt {

Result<BoundedText> ReadBounded(int fd, std::size_t limit) {
  BoundedText out;
  char buf[8192];
  // One byte past the bound tells that there is more, without reading it.
  while (out.Text.size() <= limit) {
    const std::size_t want = std::min(sizeof(buf), limit + 1 - out.Text.size());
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
