// WriteFileAtomically: how the job's own files (the report, the metrics and
// the catch-up state) are written, so that a reader or a crash never sees
// half a file, and so that whoever can write the files' directory cannot
// turn the write onto another file.
//
// A regular file, a symbolic link, or a path that does not exist yet is
// replaced: the text goes to a new temporary file in the same directory
// (created exclusively, under a random name), is synced, and is renamed over
// the path; the directory is then synced, so that the new file is still
// there after a power loss. A link is replaced itself, never followed: its
// target is left as it is. The new file keeps the read and write bits of the
// regular file it replaces, or gets NEW_FILE_MODE (whatever the umask).
//
// The process's own descriptors, named /dev/stdout, /dev/stderr, /dev/stdin,
// /dev/fd/N or /proc/self/fd/N, are written as they stand, wherever they
// lead. A device, a FIFO or a socket named directly (not through a link) is
// not a file the job owns: it is written in place and never replaced. Only
// the last part of the path is looked at this way; the directories on the
// way are the operator's.
//
// Thread contract: none; safe from any thread for distinct paths.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "toolbelt/result.h"

namespace toolbelt {

inline constexpr mode_t NEW_FILE_MODE = 0644;
inline constexpr std::chrono::milliseconds IN_PLACE_WAIT{10000};
inline constexpr std::chrono::milliseconds IN_PLACE_AFTER_STOP{1000};

// FileWrite: what a write came to. Ok when the path holds the new text for
// good; Written (and not Ok) when the file was replaced but its directory
// could not be synced, so that the path holds the new text that a power loss
// may still undo; neither when the path holds what it held before.
class [[nodiscard]] FileWrite {
 public:
  FileWrite() = default;  // done
  static FileWrite NotWritten(Error error) { return FileWrite(std::move(error), false); }
  static FileWrite NotSynced(Error error) { return FileWrite(std::move(error), true); }

  bool Ok() const { return st_.Ok(); }
  explicit operator bool() const { return Ok(); }
  bool Written() const { return written_; }
  const Error& Err() const { return st_.Err(); }

 private:
  FileWrite(Error error, bool written) : st_(std::move(error)), written_(written) {}
  Status st_;
  bool written_ = true;
};

FileWrite WriteFileAtomically(const std::string& path, const std::string& text);

// CanWriteAtomically: whether WriteFileAtomically could write path now, by
// the same rules, without touching what is there: a temporary file is made
// in its directory and removed again. The error is what the write would
// say.
Status CanWriteAtomically(const std::string& path);

// WritesInPlace: whether WriteFileAtomically would write path as it stands
// (one of the process's own descriptors, a device, a FIFO or a socket)
// rather than replace it, as path is now. Text written in place cannot be
// taken back: a second write adds to the first.
bool WritesInPlace(const std::string& path);

// For tests: the call that syncs a directory after a rename (fsync unless a
// test puts another in). Returns the one it replaces.
using DirectorySync = int (*)(int fd);
DirectorySync SetDirectorySyncForTests(DirectorySync sync);

}  // namespace toolbelt
