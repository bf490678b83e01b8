#include "timed_tasks/escheck/operator_files/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toolbelt/trusted_path.h"

namespace escheck {

RunLock::Outcome RunLock::Acquire(const std::string& path, bool makeDirectory) {
  const auto slash = path.rfind('/');
  const std::string dirName = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  toolbelt::Fd dir(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid() && errno == ENOENT && makeDirectory) {
    // Made with the umask's say on nothing: the mode is set once it exists.
    if (::mkdir(dirName.c_str(), 0700) != 0 && errno != EEXIST) {
      error_ = "cannot make its directory " + dirName + ": " + std::strerror(errno);
      return Outcome::Failed;
    }
    dir = toolbelt::Fd(::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat made {};
    if (dir.Valid() && ::fstat(dir.Get(), &made) == 0 && made.st_uid == ::geteuid() &&
        (made.st_mode & 07777) == 0700) {
      ::fchmod(dir.Get(), LOCK_DIRECTORY_MODE);
    }
  }
  if (!dir.Valid()) {
    error_ = "cannot open its directory " + dirName + ": " + std::strerror(errno);
    return Outcome::Failed;
  }
  if (std::string fault = toolbelt::DirectoryFault(dir.Get(), dirName); !fault.empty()) {
    error_ = fault;
    return Outcome::Untrusted;
  }
  // O_NOFOLLOW: a link planted at the path must not make us create or lock
  // some other file; O_NONBLOCK: a FIFO planted there must not hold the
  // open. An existing file is opened without O_CREAT, which a sticky shared
  // directory (/tmp) refuses for files of another user.
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  toolbelt::Fd fd;
  for (int tries = 0; tries < 3 && !fd.Valid(); ++tries) {
    fd = toolbelt::Fd(::openat(dir.Get(), name.c_str(), flags));
    if (fd.Valid() || errno != ENOENT) break;
    // Readable by the other user (root, or the service's) whatever the
    // umask: who may reach it at all is the directory's to say.
    fd = toolbelt::Fd(::openat(dir.Get(), name.c_str(), flags | O_CREAT | O_EXCL, LOCK_FILE_MODE));
    if (fd.Valid() && ::fchmod(fd.Get(), LOCK_FILE_MODE) != 0) {
      error_ = std::string("cannot set its mode: ") + std::strerror(errno);
      return Outcome::Failed;
    }
    if (!fd.Valid() && errno != EEXIST) break;
  }
  if (!fd.Valid()) {
    error_ = std::strerror(errno);
    return Outcome::Failed;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    error_ = std::strerror(errno);
    return Outcome::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
    return Outcome::Failed;
  }
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Outcome::HeldElsewhere;
    error_ = std::strerror(errno);
    return Outcome::Failed;
  }
  fd_ = std::move(fd);
  return Outcome::Acquired;
}

}  // namespace escheck
