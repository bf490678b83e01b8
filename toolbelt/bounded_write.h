// BoundedWriter: writes to a descriptor whose reader may never read (a
// journal that stopped reading its stream, a pipe nobody drains, a FIFO
// whose reader went to sleep), each write waiting at most as long as it is
// told, and less once a stop is requested, instead of for ever.
//
// How: a socket is written with MSG_DONTWAIT; a pipe, FIFO or terminal
// through a non-blocking description of its own, opened again through
// /proc/self/fd, so that the flags of the description shared with whoever
// handed it over stay as they are; where that cannot be had (and the
// descriptor is not non-blocking already), only once poll says it takes
// more, and at most PIPE_BUF bytes at a time. A regular file or a block
// device is written as it is.
//
// Ownership: the writer owns the description it opened, never the
// descriptor it was given. Thread contract: one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "toolbelt/fd.h"

namespace toolbelt {

struct WriteWait {
  // The longest the descriptor may take nothing before the write gives up;
  // a write that goes on taking bytes is never given up.
  std::chrono::milliseconds Idle{0};
  // Once a stop is requested: how long after its request the write may
  // still go on.
  std::chrono::milliseconds AfterStop{0};
};

struct WriteOutcome {
  std::size_t Written = 0;  // bytes that went
  bool Done = false;        // all of them
  int Errno = 0;  // when not done: the system's reason, or EAGAIN for a reader that took nothing
};

class BoundedWriter {
 public:
  BoundedWriter() = default;
  explicit BoundedWriter(int fd);
  BoundedWriter(BoundedWriter&&) = default;
  BoundedWriter& operator=(BoundedWriter&&) = default;

  int Descriptor() const { return fd_; }
  WriteOutcome Write(std::string_view text, WriteWait wait);

 private:
  enum class Way { Plain, Socket, OwnNonBlocking, PollFirst };
  long writeSome(const char* p, std::size_t n);
  int pollFd() const { return how_ == Way::OwnNonBlocking ? twin_.Get() : fd_; }

  int fd_ = -1;
  Way how_ = Way::Plain;
  Fd twin_;
};

}  // namespace toolbelt
