// Stopping on request: SIGTERM (systemctl stop, a unit's timeout) and SIGINT
// (Ctrl-C) ask the run to stop at its next safe point instead of ending the
// process in the middle of a write.
//
// InstallStopSignals blocks both signals in the calling thread, so that every
// thread started afterwards has them blocked too, and starts the one thread
// that waits for them. The first one sets the stop request, makes StopFd
// readable, wakes every SleepUnlessStopped and runs the OnStop callbacks on
// that thread. A second one ends the process at once with 128 + its number.
//
// Ownership: the waiting thread, the descriptor and the callbacks are
// process-wide and live until the process ends.
//
// Thread contract: InstallStopSignals is called once, on the main thread,
// before any other thread starts; everything else may be called from any
// thread. The callbacks and the request are guarded by one process-wide mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "toolbelt/result.h"

namespace toolbelt {

Status InstallStopSignals();

// StopRequested is the signal that asked for the stop, or 0.
int StopRequested();

// RequestStop acts as if signal sig had arrived (the waiting thread calls it).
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
