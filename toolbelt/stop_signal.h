// Stopping on request: SIGTERM (systemctl stop, a unit's timeout) and SIGINT
// (Ctrl-C) ask the run to stop at its next safe point instead of ending the
// process in the middle of a write.
//
// InstallStopSignals blocks both signals in the calling thread, so that every
// thread started afterwards has them blocked too, and starts two threads.
// The one that waits for the signals only records the first one and makes
// StopFd readable: it takes no lock, so nothing another thread holds (the
// log's descriptor, a callback that blocks) can keep it from the second
// signal, which ends the process at once with 128 + its number, always. The
// other thread wakes every SleepUnlessStopped, runs the OnStop callbacks and
// then the announcement given to InstallStopSignals.
//
// Ownership: the threads, the descriptor and the callbacks are process-wide
// and live until the process ends.
//
// Thread contract: InstallStopSignals is called once, on the main thread,
// before any other thread starts; everything else may be called from any
// thread. The callbacks are guarded by one process-wide mutex, which the
// signal's own thread never takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "toolbelt/result.h"

namespace toolbelt {

// announce, when given, runs once after the callbacks, outside their lock,
// with the signal: it may block (a log line) without holding anything up.
Status InstallStopSignals(std::function<void(int sig)> announce = {});

// StopRequested is the signal that asked for the stop, or 0.
int StopRequested();

// When the stop was requested, on the steady clock; meaningful once
// StopRequested is not 0.
std::chrono::steady_clock::time_point StopRequestedAt();

// RequestStop acts as if signal sig had arrived: only the first request
// counts. Without InstallStopSignals nothing runs the callbacks.
void RequestStop(int sig);

// StopFd becomes readable once a stop is requested, and stays readable.
int StopFd();

// SleepUnlessStopped waits for d, or less when a stop is requested; false
// when a stop was requested.
bool SleepUnlessStopped(std::chrono::milliseconds d);

// OnStop runs fn once when a stop is requested (at once, on this thread, if
// one already was), as long as the OnStop lives. fn must not block.
class OnStop {
 public:
  explicit OnStop(std::function<void()> fn);
  ~OnStop();
  OnStop(const OnStop&) = delete;
  OnStop& operator=(const OnStop&) = delete;

 private:
  std::uint64_t id_ = 0;
};

}  // namespace toolbelt
