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
inline constexpr mode_t LOCK_DIRECTORY_MODE = 0755;

class RunLock {
 public:
  // Untrusted: the lock's directory, or one above it, can be changed by a
  // user other than root and the process's (trusted_path.h): whoever that
  // is could hold the lock, or put a link or a file of theirs where it
  // goes, so the lock counts as held elsewhere.
  enum class Outcome { Acquired, HeldElsewhere, Untrusted, Failed };

  // Acquire tries once, without waiting. On Untrusted and Failed, Error
  // says why. The file is opened read-only (flock needs no more), so that
  // runs as root and as the service's own user can share one lock file;
  // one it creates gets LOCK_FILE_MODE. Anyone who can open the file can
  // hold the lock and stop every run: keep it in a directory that only
  // those users can enter. With makeDirectory, a directory that is missing
  // is made first (LOCK_DIRECTORY_MODE), so that no other user gets to make
  // it.
  Outcome Acquire(const std::string& path, bool makeDirectory = false);
  const std::string& Error() const { return error_; }

 private:
  toolbelt::Fd fd_;
  std::string error_;
};

}  // namespace escheck
