/*
 * Writes a byte string to a descriptor, waiting in poll rather than in a blocking write wherever
 * the descriptor can stall. The constructor chooses once, from fstat and the status flags, how
 * writeSome sends each chunk. Write repeats writeSome until every byte went, the descriptor took
 * nothing for wait.Idle, or the grace after a requested stop ran out. A reopened description is
 * kept in twin_, and pollFd polls whichever descriptor the writes go to.
 */
#include "toolbelt/bounded_write.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "toolbelt/stop_signal.h"

namespace toolbelt {

using Clock = std::chrono::steady_clock;

BoundedWriter::BoundedWriter(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    how_ = Way::Socket;
    return;
  }
  // A regular file, a block device, anything else, or a descriptor fstat could not describe stays
  // Plain.
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) return;  // it never waits already
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Opening the /proc/self/fd link gives a new file description of the same pipe, FIFO or
  // terminal, so the O_NONBLOCK set here leaves the flags the giver still sees unchanged.
  twin_ = Fd(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (twin_.Valid()) {
    how_ = Way::OwnNonBlocking;
    return;
  }
  how_ = Way::PollFirst;
}

long BoundedWriter::writeSome(const char* p, std::size_t n) {
  switch (how_) {
    case Way::Socket:
      return ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::OwnNonBlocking:
      return ::write(twin_.Get(), p, n);
    case Way::PollFirst: {
      pollfd pfd{fd_, POLLOUT, 0};
      // A zero-timeout poll only checks readiness; a descriptor that is not writable is reported
      // as EAGAIN, so Write waits for it as for the other ways.
      if (::poll(&pfd, 1, 0) != 1) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(fd_, p, std::min<std::size_t>(n, PIPE_BUF));
    }
    case Way::Plain:
      break;
  }
  return ::write(fd_, p, n);
}

WriteOutcome BoundedWriter::Write(std::string_view text, WriteWait wait) {
  WriteOutcome out;
  auto progress = Clock::now();
  while (out.Written < text.size()) {
    const long n = writeSome(text.data() + out.Written, text.size() - out.Written);
    if (n > 0) {
      out.Written += static_cast<std::size_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      out.Errno = n == 0 ? EIO : errno;
      return out;
    }
    // With Idle at zero the first EAGAIN already gives up; every accepted byte moves progress
    // forward, so only silence counts toward the deadline.
    auto deadline = progress + wait.Idle;
    const bool stopped = StopRequested() != 0;
    if (stopped) deadline = std::min(deadline, StopRequestedAt() + wait.AfterStop);
    const auto now = Clock::now();
    if (now >= deadline) {
      out.Errno = EAGAIN;
      return out;
    }
    const int ms = static_cast<int>(std::min<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 60 * 1000));
    // Until a stop, its descriptor ends the wait as the stop comes.
    pollfd pfds[2] = {{pollFd(), POLLOUT, 0}, {StopFd(), POLLIN, 0}};
    ::poll(pfds, stopped ? 1 : 2, ms);
  }
  out.Done = true;
  return out;
}

}  // namespace toolbelt
