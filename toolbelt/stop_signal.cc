#include "toolbelt/stop_signal.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "toolbelt/thread.h"

namespace toolbelt {
namespace {

// The process-wide stop state; every member but stopSignal and the
// descriptor is guarded by mu.
struct StopState {
  std::mutex mu;
  std::condition_variable stopped;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::atomic<int> stopSignal{0};
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

}  // namespace

Status InstallStopSignals() {
  state();
  sigset_t set = stopSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error{std::string("cannot block the stop signals: ") + std::strerror(rc)};
  }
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

void RequestStop(int sig) {
  StopState& s = state();
  {
    std::lock_guard<std::mutex> hold(s.mu);
    int none = 0;
    if (!s.stopSignal.compare_exchange_strong(none, sig)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.fd, &one, sizeof(one));
    for (auto& [id, fn] : s.callbacks) fn();
  }
  s.stopped.notify_all();
}

int StopFd() { return state().fd; }

bool SleepUnlessStopped(std::chrono::milliseconds d) {
  StopState& s = state();
  std::unique_lock<std::mutex> hold(s.mu);
  return !s.stopped.wait_for(hold, d, [&s] { return s.stopSignal.load() != 0; });
}

OnStop::OnStop(std::function<void()> fn) {
  StopState& s = state();
  std::unique_lock<std::mutex> hold(s.mu);
  if (s.stopSignal.load() != 0) {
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
