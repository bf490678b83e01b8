#include "toolbelt/stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "toolbelt/thread.h"

namespace toolbelt {
namespace {

// The process-wide stop state. stopSignal, stopAt and the descriptor are
// what the signal's thread touches, without a lock; the rest is guarded by
// mu, which that thread never takes.
struct StopState {
  std::atomic<int> stopSignal{0};
  std::atomic<std::int64_t> stopAt{0};  // steady clock ticks
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fdError = fd < 0 ? errno : 0;  // why there is no descriptor

  std::mutex mu;
  std::condition_variable stopped;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool dispatched = false;  // the callbacks have run
};

StopState& state() {
  static auto* s = new StopState();  // never freed: threads may use it until the process ends
  return *s;
}

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// dispatch runs on a thread of its own: it waits for the stop, then does
// everything that may take a lock.
void dispatch(const std::function<void(int)>& announce) {
  StopState& s = state();
  while (s.stopSignal.load(std::memory_order_acquire) == 0) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
  {
    std::lock_guard<std::mutex> hold(s.mu);
    s.dispatched = true;
    for (auto& [id, fn] : s.callbacks) fn();
  }
  s.stopped.notify_all();
  if (announce) announce(s.stopSignal.load());
}

}  // namespace

Status InstallStopSignals(std::function<void(int sig)> announce) {
  // Without the descriptor the dispatcher could never be woken, and a stop
  // would reach nothing until a second signal ended the process.
  if (state().fd < 0) {
    return Error{std::string("cannot make the stop's event descriptor: ") +
                 std::strerror(state().fdError)};
  }
  sigset_t set = stopSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error{std::string("cannot block the stop signals: ") + std::strerror(rc)};
  }
  auto dispatcher = StartThread("the stop's dispatcher",
                                [announce = std::move(announce)] { dispatch(announce); });
  if (!dispatcher) return dispatcher.Err();
  dispatcher->detach();
  auto waiter = StartThread("the signal handler", [set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (StopRequested() != 0) std::_Exit(128 + sig);  // asked twice: now
      RequestStop(sig);
    }
  });
  if (!waiter) return waiter.Err();
  waiter->detach();
  return {};
}

int StopRequested() { return state().stopSignal.load(std::memory_order_acquire); }

std::chrono::steady_clock::time_point StopRequestedAt() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(state().stopAt.load(std::memory_order_acquire)));
}

void RequestStop(int sig) {
  StopState& s = state();
  // The time first: whoever sees the signal sees when it came.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t unset = 0;
  s.stopAt.compare_exchange_strong(unset, now, std::memory_order_acq_rel);
  int none = 0;
  if (!s.stopSignal.compare_exchange_strong(none, sig, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s.fd, &one, sizeof(one));
}

int StopFd() { return state().fd; }

bool SleepUnlessStopped(std::chrono::milliseconds d) {
  StopState& s = state();
  // The signal's thread wakes no sleeper itself (it takes no lock); the
  // dispatcher does, once the callbacks ran. A sleeper also looks at the
  // signal every slice, so that callbacks that take long hold it up no more.
  constexpr std::chrono::milliseconds SLICE{50};
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> hold(s.mu);
  while (true) {
    if (s.dispatched || StopRequested() != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    s.stopped.wait_for(hold, std::min<std::chrono::steady_clock::duration>(until - now, SLICE));
  }
}

OnStop::OnStop(std::function<void()> fn) {
  StopState& s = state();
  std::unique_lock<std::mutex> hold(s.mu);
  if (s.dispatched) {
    hold.unlock();
    fn();
    return;
  }
  id_ = s.nextId++;
  s.callbacks.emplace(id_, std::move(fn));
}

OnStop::~OnStop() {
  if (id_ == 0) return;
  StopState& s = state();
  std::lock_guard<std::mutex> hold(s.mu);
  s.callbacks.erase(id_);
}

}  // namespace toolbelt
