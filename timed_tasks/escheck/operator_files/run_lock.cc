#include "timed_tasks/escheck/operator_files/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace escheck {

RunLock::Outcome RunLock::Acquire(const std::string& path) {
  // O_NOFOLLOW: a link planted at the path must not make us create or lock
  // some other file; O_NONBLOCK: a FIFO planted there must not hold the
  // open. An existing file is opened without O_CREAT, which a sticky shared
  // directory (/tmp) refuses for files of another user.
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  toolbelt::Fd fd;
  for (int tries = 0; tries < 3 && !fd.Valid(); ++tries) {
    fd = toolbelt::Fd(::open(path.c_str(), flags));
    if (fd.Valid() || errno != ENOENT) break;
    // Readable by the other user (root, or the service's) whatever the
    // umask: who may reach it at all is the directory's to say.
    fd = toolbelt::Fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, LOCK_FILE_MODE));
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
