/*
 * Reads a descriptor to its end under a byte bound, and reads a path that way when it names a
 * regular file. ReadRegularFile gets one descriptor in one of two ways: it duplicates an own
 * descriptor named by path that was open at the start, or it opens the path without following a
 * link or waiting. It then checks that same descriptor with fstat before ReadBounded reads it. The
 * fstat result is kept in Seen.
 */
#include "toolbelt/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "toolbelt/fd.h"
#include "toolbelt/own_descriptors.h"

namespace toolbelt {

Result<BoundedText> ReadBounded(int fd, std::size_t limit) {
  BoundedText out;
  char buf[8192];
  // Reading at most one byte past the bound tells whether there is more.
  while (out.Text.size() <= limit) {
    // Written so that a bound of SIZE_MAX does not wrap to a read of nothing.
    const std::size_t want = std::min(sizeof(buf) - 1, limit - out.Text.size()) + 1;
    // With limit 10 and nothing read yet, want is min(8191, 10) + 1 = 11. An eleventh byte ends
    // the loop, cuts Text to 10 and sets More.
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::strerror(errno)};
    // End of file within the bound leaves More false.
    if (n == 0) return out;
    out.Text.append(buf, static_cast<std::size_t>(n));
  }
  out.Text.resize(limit);
  out.More = true;
  return out;
}

Result<std::optional<BoundedText>> ReadRegularFile(const std::string& path, std::size_t limit,
                                                   OwnNames own) {
  Fd fd;
  const std::optional<int> named = OwnDescriptorNamed(path);
  if (named && own == OwnNames::Read) {
    if (!OpenAtStart(*named)) {
      return Error{"descriptor " + std::to_string(*named) + " was not open when the run started"};
    }
    fd = Fd(::fcntl(*named, F_DUPFD_CLOEXEC, 0));
    if (!fd.Valid()) return Error{std::strerror(errno)};
  } else {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
      // A path with nothing at it is no error but an empty optional.
      if (errno == ENOENT) return std::optional<BoundedText>();
      if (errno == ELOOP) return Error{"a symbolic link, which is not followed"};
      return Error{std::strerror(errno)};
    }
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error{std::strerror(errno)};
  // A pipe is accepted only for an own descriptor read as such; any other non-regular file is
  // refused.
  const bool pipe = named && own == OwnNames::Read && S_ISFIFO(st.st_mode);
  if (!S_ISREG(st.st_mode) && !pipe) return Error{"not a regular file"};
  auto read = ReadBounded(fd.Get(), limit);
  if (!read) return read.Err();
  read->Seen = st;
  return std::optional<BoundedText>(std::move(*read));
}

}  // namespace toolbelt
