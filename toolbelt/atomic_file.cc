#include "toolbelt/atomic_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "toolbelt/fd.h"

namespace toolbelt {
namespace {

std::atomic<DirectorySync> directorySync{&::fsync};

std::string why() { return std::strerror(errno); }

FileWrite failed(std::string message) { return FileWrite::NotWritten(Error{std::move(message)}); }

Status writeAll(int fd, const std::string& text, const std::string& name) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A descriptor we were handed may be non-blocking: wait until it takes more.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) return Error{"cannot write " + name + ": " + (n < 0 ? why() : "short write")};
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<int> ownDescriptorNamed(std::string_view path);

// ownDescriptor: the descriptor a path names when it is one of the names
// the system gives the process's own descriptors, however it is spelt
// (`//dev/stdout`, `/dev/./fd/1`): taken for an ordinary path, the link
// /dev/stdout itself would be replaced.
std::optional<int> ownDescriptor(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  // POSIX leaves a leading "//" to the system; Linux reads it as "/".
  while (normal.size() > 1 && normal[1] == '/') normal.erase(0, 1);
  return ownDescriptorNamed(normal);
}

std::optional<int> ownDescriptorNamed(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
        std::string_view("/proc/thread-self/fd/"), std::string_view(self)}) {
    if (path.substr(0, prefix.size()) != prefix) continue;
    std::string_view number = path.substr(prefix.size());
    if (number.empty() || number.size() > 9) return std::nullopt;
    int fd = 0;
    for (char c : number) {
      if (c < '0' || c > '9') return std::nullopt;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return std::nullopt;
}

FileWrite writeToDescriptor(int fd, const std::string& path, const std::string& text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("cannot write " + path + ": it is not open");
  if (Status w = writeAll(fd, text, path); !w) return FileWrite::NotWritten(w.Err());
  return {};
}

// writeInPlace writes to a node that is not a regular file of ours: the one
// that was looked at (seen), and nothing that took its place since. The open
// does not wait for a FIFO's reader: with none, the write fails at once.
FileWrite writeInPlace(int dir, const std::string& name, const std::string& path,
                       const struct stat& seen, const std::string& text) {
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) {
    if (errno == ENXIO) return failed("cannot write " + path + ": no one reads from it");
    return failed("cannot open " + path + ": " + why());
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return failed("cannot look at " + path + ": " + why());
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || S_ISREG(st.st_mode)) {
    return failed("cannot write " + path + ": it was changed while being written");
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  if (Status w = writeAll(fd.Get(), text, path); !w) return FileWrite::NotWritten(w.Err());
  return {};
}

// The temporary file is created only where nothing is, so that nothing
// planted at its name is ever written; a random name keeps whoever can write
// the directory from taking every name the write would try.
std::string temporaryName(const std::string& name) {
  static std::atomic<std::uint64_t> count{0};
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof(r), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(r))) {
    r = (static_cast<std::uint64_t>(::getpid()) << 32) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (count++ * 0x9e3779b97f4a7c15ULL);
  }
  char suffix[17];
  std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(r));
  return name + ".tmp." + suffix;
}

FileWrite replace(int dir, const std::string& name, const std::string& path,
                  const std::string& text, mode_t mode) {
  std::string tmp;
  Fd fd;
  for (int tries = 0; tries < 16 && !fd.Valid(); ++tries) {
    tmp = temporaryName(name);
    fd = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid() && errno != EEXIST) break;
  }
  const std::string created = fd.Valid() ? "" : why();
  const std::string shown = path + " (" + tmp + ")";
  if (!fd.Valid()) return failed("cannot create a temporary file for " + shown + ": " + created);
  Status st = writeAll(fd.Get(), text, shown);
  if (st && ::fchmod(fd.Get(), mode) != 0)
    st = Error{"cannot set the mode of " + shown + ": " + why()};
  if (st && ::fsync(fd.Get()) != 0) st = Error{"cannot write " + shown + ": " + why()};
  // A failing close has still released the descriptor.
  if (st && ::close(fd.Release()) != 0) st = Error{"cannot write " + shown + ": " + why()};
  if (st && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    st = Error{"cannot rename " + shown + " to " + path + ": " + why()};
  }
  if (!st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return FileWrite::NotWritten(st.Err());
  }
  if (directorySync.load()(dir) != 0) {
    return FileWrite::NotSynced(Error{"cannot sync the directory of " + path + ": " + why()});
  }
  return {};
}

}  // namespace

FileWrite WriteFileAtomically(const std::string& path, const std::string& text) {
  if (auto fd = ownDescriptor(path)) return writeToDescriptor(*fd, path, text);
  // Everything from here on happens in the one directory opened now, so
  // that the directory synced is the one renamed in.
  const auto slash = path.rfind('/');
  const std::string dirName = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return failed("cannot write " + path + ": it is a directory");
  }
  Fd dir(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return failed("cannot open the directory of " + path + ": " + why());
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failed("cannot look at " + path + ": " + why());
    return replace(dir.Get(), name, path, text, NEW_FILE_MODE);
  }
  // Never an executable or a set-id file: the job's files are read, not run.
  if (S_ISREG(st.st_mode)) return replace(dir.Get(), name, path, text, st.st_mode & 0666);
  if (S_ISLNK(st.st_mode)) return replace(dir.Get(), name, path, text, NEW_FILE_MODE);
  if (S_ISDIR(st.st_mode)) return failed("cannot write " + path + ": it is a directory");
  return writeInPlace(dir.Get(), name, path, st, text);
}

bool WritesInPlace(const std::string& path) {
  if (ownDescriptor(path)) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

DirectorySync SetDirectorySyncForTests(DirectorySync sync) { return directorySync.exchange(sync); }

}  // namespace toolbelt
