// ReadBounded: what a descriptor holds from where it stands to its end, read
// with a bound, so that a file that is not what it should be (a huge one,
// /dev/zero behind a name) costs at most the bound in memory.
//
// The caller opens the descriptor and decides what it may be (a regular
// file, a pipe); ReadBounded only reads. Thread contract: none of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "toolbelt/result.h"

namespace toolbelt {

struct BoundedText {
  std::string Text;   // at most the bound's bytes
  bool More = false;  // the descriptor held more than the bound
};

// A read that fails is an Error with the system's reason; EINTR is retried.
Result<BoundedText> ReadBounded(int fd, std::size_t limit);

// ReadRegularFile reads, with ReadBounded, the file at path if it is a
// regular file: nothing (nullopt) when there is none, an Error with the
// system's reason, or "not a regular file" for anything else. What is
// looked at is what is read: one open, which never waits on a FIFO.
Result<std::optional<BoundedText>> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace toolbelt
