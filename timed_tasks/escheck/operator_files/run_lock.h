// RunLock keeps two runs of the job from overlapping: an exclusive flock on a
// lock file, held until the lock (or the process) goes.
//
// Ownership: the lock owns the open lock file. Thread contract: acquired and
// released on the main thread.
#pragma once

#include <string>

#include "toolbelt/fd.h"

namespace escheck {

class RunLock {
 public:
  enum class Outcome { Acquired, HeldElsewhere, Failed };

  // Acquire tries once, without waiting. On Failed, Error says why. The file
  // is opened read-only (flock needs no more), so that runs as root and as
  // the service's own user can share one lock file.
  Outcome Acquire(const std::string& path);
  const std::string& Error() const { return error_; }

 private:
  toolbelt::Fd fd_;
  std::string error_;
};

}  // namespace escheck
