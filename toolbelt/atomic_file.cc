#include "toolbelt/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "toolbelt/fd.h"

namespace toolbelt {
namespace {

std::string why() { return std::strerror(errno); }

Status writeAll(int fd, const std::string& text, const std::string& name) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"cannot write " + name + ": " + (n < 0 ? why() : "short write")};
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// writeInPlace writes to a path that is not a regular file of ours. The open
// does not wait for a FIFO's reader: with none, the write fails at once.
Status writeInPlace(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENXIO) return Error{"cannot write " + path + ": no one reads from it"};
    return Error{"cannot open " + path + ": " + why()};
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return writeAll(fd.Get(), text, path);
}

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status replace(const std::string& path, const std::string& text, mode_t mode) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) return Error{"cannot create " + tmp + ": " + why()};
    Status st = writeAll(fd.Get(), text, tmp);
    if (st && ::fchmod(fd.Get(), mode) != 0)
      st = Error{"cannot set the mode of " + tmp + ": " + why()};
    if (st && ::fsync(fd.Get()) != 0) st = Error{"cannot write " + tmp + ": " + why()};
    if (st) {
      // A failing close has still released the descriptor.
      if (::close(fd.Release()) != 0) st = Error{"cannot write " + tmp + ": " + why()};
    }
    if (!st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = why();
    ::unlink(tmp.c_str());
    return Error{"cannot rename " + tmp + " to " + path + ": " + err};
  }
  Fd dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid() || ::fsync(dir.Get()) != 0) {
    return Error{"cannot sync the directory of " + path + ": " + why()};
  }
  return {};
}

}  // namespace

Status WriteFileAtomically(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error{"cannot look at " + path + ": " + why()};
    return replace(path, text, NEW_FILE_MODE);
  }
  if (S_ISREG(st.st_mode)) return replace(path, text, st.st_mode & 07777);
  if (S_ISDIR(st.st_mode)) return Error{"cannot write " + path + ": it is a directory"};
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    char resolved[PATH_MAX];
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        ::realpath(path.c_str(), resolved) != nullptr) {
      return replace(resolved, text, target.st_mode & 07777);
    }
  }
  return writeInPlace(path, text);
}

}  // namespace toolbelt
