// RunLock keeps two runs of the job from overlapping: an exclusive flock on a
// lock file, held until the lock (or the process) goes.
//
// Ownership: the lock owns the open lock file. Thread contract: acquired and
// released on the main thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "toolbelt/fd.h"

namespace escheck {

inline constexpr mode_t LOCK_FILE_MODE = 0644;

class RunLock {
 public:
  enum class Outcome { Acquired, HeldElsewhere, Failed };

  // Acquire tries once, without waiting. On Failed, Error says why. The file
  // is opened read-only (flock needs no more), so that runs as root and as
  // the service's own user can share one lock file; one it creates gets
  // LOCK_FILE_MODE. Anyone who can open the file can hold the lock and stop
  // every run: keep it in a directory that only those users can enter.
  Outcome Acquire(const std::string& path);
  const std::string& Error() const { return error_; }

 private:
  toolbelt::Fd fd_;
  std::string error_;
};

}  // namespace escheck
