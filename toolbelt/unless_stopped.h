// CallUnlessStopped: a call that may wait on a peer for as long as the peer
// takes (the store's driver heeds no stop request), made so that a stop
// request still ends the caller's wait at once.
//
// fn runs on a thread of its own. The caller waits until fn returns, and
// gets its value, or until a stop is requested, and gets nullopt; the thread
// is then left to the process's exit with what fn holds, so fn must own
// what it uses (captured by value) or use only what lives until the process
// ends. A thread that cannot be started, or memory that runs out (in fn
// too), is an Error: the first names `what`.
//
// Thread contract: safe from any thread; fn runs on the new one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "toolbelt/result.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/thread.h"

namespace toolbelt {

template <class F>
Result<std::optional<std::invoke_result_t<F&>>> CallUnlessStopped(const char* what, F fn) {
  using T = std::invoke_result_t<F&>;
  // Shared with the thread, which may outlive the call.
  struct Shared {
    std::mutex Mu;
    std::condition_variable Changed;
    std::optional<T> Value;
    bool OutOfMemory = false;
    bool Stopped = false;
  };
  // Short enough to be made without allocating.
  const char* const outOfMemory = "out of memory";
  try {
    auto shared = std::make_shared<Shared>();
    OnStop stop([shared] {
      {
        std::lock_guard<std::mutex> hold(shared->Mu);
        shared->Stopped = true;
      }
      shared->Changed.notify_all();
    });
    {
      std::lock_guard<std::mutex> hold(shared->Mu);
      if (shared->Stopped) return std::optional<T>();
    }
    auto started = StartThread(what, [shared, fn = std::move(fn)]() mutable {
      bool done = false;
      try {
        T v = fn();
        std::lock_guard<std::mutex> hold(shared->Mu);
        shared->Value.emplace(std::move(v));
        done = true;
      } catch (const std::bad_alloc&) {
      }
      if (!done) {
        std::lock_guard<std::mutex> hold(shared->Mu);
        shared->OutOfMemory = true;
      }
      shared->Changed.notify_all();
    });
    if (!started) return started.Err();
    std::unique_lock<std::mutex> hold(shared->Mu);
    shared->Changed.wait(hold,
                         [&] { return shared->Value || shared->OutOfMemory || shared->Stopped; });
    if (!shared->Value && !shared->OutOfMemory) {
      hold.unlock();
      started->detach();
      return std::optional<T>();
    }
    hold.unlock();
    started->join();
    if (!shared->Value) return Error{outOfMemory};
    return std::optional<T>(std::move(*shared->Value));
  } catch (const std::bad_alloc&) {
    return Error{outOfMemory};
  }
}

}  // namespace toolbelt
