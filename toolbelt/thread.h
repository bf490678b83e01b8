// StartThread: a thread whose start can fail as a value.
//
// std::thread reports a failure to create the thread (a task limit such as
// TasksMax or RLIMIT_NPROC, or no memory) by throwing, which in a program
// that never expects it ends in std::terminate. StartThread turns that into
// an Error naming what could not be started and why; so is the memory
// for the thread's state running out.
//
// Ownership: the caller owns the returned thread and must join or detach it.
// Thread contract: safe from any thread.
#pragma once

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "toolbelt/result.h"

namespace toolbelt {

template <class F>
Result<std::thread> StartThread(const char* what, F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start ") + what + ": " + e.code().message()};
  } catch (const std::bad_alloc&) {
    return Error{std::string("cannot start ") + what + ": out of memory"};
  }
}

// StartThreads starts n threads running fn, appending them to out. It stops
// at the first that cannot be started and says why; the threads already
// started stay in out, for the caller to stop and join.
template <class F>
Status StartThreads(const char* what, std::size_t n, std::vector<std::thread>& out, const F& fn) {
  // Room first: a thread that started and found no room in out would end
  // the process as it went.
  try {
    out.reserve(out.size() + n);
  } catch (const std::bad_alloc&) {
    return Error{std::string("cannot start ") + what + ": out of memory"};
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto t = StartThread(what, fn);
    if (!t) return t.Err();
    out.push_back(std::move(*t));
  }
  return {};
}

}  // namespace toolbelt
