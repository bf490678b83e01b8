// ReadBounded: what a descriptor holds from where it stands to its end, read
// with a bound, so that a file that is not what it should be (a huge one,
// /dev/zero behind a name) costs at most the bound in memory.
//
// The caller opens the descriptor and decides what it may be (a regular
// file, a pipe); ReadBounded only reads. Thread contract: none of its own.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "toolbelt/result.h"

namespace toolbelt {

struct BoundedText {
  std::string Text;   // at most the bound's bytes
  bool More = false;  // the descriptor held more than the bound
  // ReadRegularFile: the file as the descriptor read showed it (its owner
  // and mode, for a caller that trusts only some files).
  struct stat Seen {};
};

// A read that fails is an Error with the system's reason; EINTR is retried.
Result<BoundedText> ReadBounded(int fd, std::size_t limit);

// ReadRegularFile reads, with ReadBounded, the file at path if it is a
// regular file: nothing (nullopt) when there is none, an Error with the
// system's reason, "a symbolic link, which is not followed" for a link, or
// "not a regular file" for anything else. What is looked at is what is
// read: one open, which follows no link at the path, never waits on a FIFO
// and never makes a terminal the process's own.
//
// With OwnNames, one of the process's own descriptors named as such
// (/dev/fd/N, /dev/stdin; own_descriptors.h) is read as it stands, when it
// was open at the start: a regular file, or a pipe, read to its end.
enum class OwnNames { Refused, Read };
Result<std::optional<BoundedText>> ReadRegularFile(const std::string& path, std::size_t limit,
                                                   OwnNames own = OwnNames::Refused);

}  // namespace toolbelt
