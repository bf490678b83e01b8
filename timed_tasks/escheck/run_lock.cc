#include "timed_tasks/escheck/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace escheck {

RunLock::Outcome RunLock::Acquire(const std::string& path) {
  // O_NOFOLLOW: a link planted at the path must not make us create or lock
  // some other file.
  toolbelt::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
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
