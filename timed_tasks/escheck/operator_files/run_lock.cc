#include "timed_tasks/escheck/operator_files/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace escheck {

RunLock::Outcome RunLock::Acquire(const std::string& path) {
  // O_NOFOLLOW: a link planted at the path must not make us create or lock
  // some other file. An existing file is opened without O_CREAT, which a
  // sticky shared directory (/run/lock) refuses for files of another user.
  toolbelt::Fd fd;
  for (int tries = 0; tries < 3 && !fd.Valid(); ++tries) {
    fd = toolbelt::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Valid() || errno != ENOENT) break;
    fd = toolbelt::Fd(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.Valid()) ::fchmod(fd.Get(), 0644);  // readable by the other user whatever the umask
    if (!fd.Valid() && errno != EEXIST) break;
  }
  if (!fd.Valid()) {
    error_ = std::strerror(errno);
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
