#include "toolbelt/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "toolbelt/bounded_write.h"
#include "toolbelt/fd.h"
#include "toolbelt/own_descriptors.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/trusted_path.h"

namespace toolbelt {
namespace {

std::atomic<DirectorySync> directorySync{&::fsync};

std::string why() { return std::strerror(errno); }

FileWrite failed(std::string message) { return FileWrite::NotWritten(Error{std::move(message)}); }

// writeAll writes the temporary file, a regular file of ours.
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

// writeWithin writes text to a descriptor that is not a file of ours, as
// long as its reader takes it: a reader that takes nothing for
// IN_PLACE_WAIT, or past a stop's grace, is given up on.
FileWrite writeWithin(int fd, const std::string& path, const std::string& text) {
  const WriteOutcome out = BoundedWriter(fd).Write(text, {IN_PLACE_WAIT, IN_PLACE_AFTER_STOP});
  if (out.Done) return {};
  if (out.Errno != EAGAIN) return failed("cannot write " + path + ": " + std::strerror(out.Errno));
  const std::string took =
      out.Written > 0 ? "its reader stopped taking it" : "its reader took nothing";
  if (StopRequested() != 0)
    return failed("cannot write " + path + ": " + took + " before the stop");
  return failed("cannot write " + path + ": " + took + " for " +
                std::to_string(IN_PLACE_WAIT.count() / 1000) + " s");
}

FileWrite writeToDescriptor(int fd, const std::string& path, const std::string& text) {
  // A descriptor the caller never handed over is one the job opened itself
  // (a socket to a peer): the name is not the caller's to give.
  if (!OpenAtStart(fd)) {
    return failed("cannot write " + path + ": descriptor " + std::to_string(fd) +
                  " was not open when the run started");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("cannot write " + path + ": it is not open");
  return writeWithin(fd, path, text);
}

// writeInPlace writes to a node that is not a regular file of ours: the one
// that was looked at (seen), and nothing that took its place since. The open
// does not wait for a FIFO's reader: with none, the write fails at once; and
// the descriptor stays non-blocking, so that a reader that stops reading
// never holds the run.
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
  return writeWithin(fd.Get(), path, text);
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

// The directory a path's file is written in, opened once, and the file's
// name in it.
struct Target {
  Fd Dir;
  std::string Name;
};

// openTarget opens path's directory, which must be one only trusted users
// can change; an error as a write would say it.
Result<Target> openTarget(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dirName = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash);
  Target t{Fd(), slash == std::string::npos ? path : path.substr(slash + 1)};
  if (t.Name.empty() || t.Name == "." || t.Name == "..") {
    return Error{"cannot write " + path + ": it is a directory"};
  }
  t.Dir = Fd(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!t.Dir.Valid()) return Error{"cannot open the directory of " + path + ": " + why()};
  // Whoever else can change the directory could put their own file, or a
  // link, where the run's goes, or read what it holds.
  if (std::string fault = DirectoryFault(t.Dir.Get(), dirName); !fault.empty()) {
    return Error{"cannot write " + path + ": " + fault};
  }
  return t;
}

}  // namespace

FileWrite WriteFileAtomically(const std::string& path, const std::string& text) {
  if (auto fd = OwnDescriptorNamed(path)) return writeToDescriptor(*fd, path, text);
  // Everything from here on happens in the one directory opened now, so
  // that the directory synced is the one renamed in.
  auto target = openTarget(path);
  if (!target) return FileWrite::NotWritten(target.Err());
  const Fd& dir = target->Dir;
  const std::string& name = target->Name;
  struct stat st {};
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failed("cannot look at " + path + ": " + why());
    return replace(dir.Get(), name, path, text, NEW_FILE_MODE);
  }
  // Never an executable or a set-id file: the job's files are read, not run.
  // Nor one that others can write; and the mode of a file planted by
  // another user is theirs to choose, so it is not kept.
  if (S_ISREG(st.st_mode)) {
    const mode_t mode = TrustedOwner(st.st_uid) ? (st.st_mode & 0644) : NEW_FILE_MODE;
    return replace(dir.Get(), name, path, text, mode);
  }
  if (S_ISLNK(st.st_mode)) return replace(dir.Get(), name, path, text, NEW_FILE_MODE);
  if (S_ISDIR(st.st_mode)) return failed("cannot write " + path + ": it is a directory");
  return writeInPlace(dir.Get(), name, path, st, text);
}

Status CanWriteAtomically(const std::string& path) {
  if (auto fd = OwnDescriptorNamed(path)) {
    if (!OpenAtStart(*fd)) {
      return Error{"cannot write " + path + ": descriptor " + std::to_string(*fd) +
                   " was not open when the run started"};
    }
    return {};
  }
  auto target = openTarget(path);
  if (!target) return target.Err();
  struct stat st {};
  if (::fstatat(target->Dir.Get(), target->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return Error{"cannot write " + path + ": it is a directory"};
  }
  // As a write makes its temporary file, and no more.
  const std::string tmp = temporaryName(target->Name);
  Fd fd(::openat(target->Dir.Get(), tmp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    return Error{"cannot create a temporary file for " + path + " (" + tmp + "): " + why()};
  }
  ::unlinkat(target->Dir.Get(), tmp.c_str(), 0);
  return {};
}

bool WritesInPlace(const std::string& path) {
  if (OwnDescriptorNamed(path)) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode);
}

DirectorySync SetDirectorySyncForTests(DirectorySync sync) { return directorySync.exchange(sync); }

}  // namespace toolbelt
