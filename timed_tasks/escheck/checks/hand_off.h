// HandOff<T>: the bounded hand-off between the scan and the check stage.
//
// Put waits while `bound` items are in flight (put but not yet Done), and a
// Put that waited resumes once `refill` of them are free: a producer that
// keeps a deep queue full wakes once per `refill` items, not per item. Take
// gives a checker the next item; Done frees items' slots and counts them
// finished at once, so that when Drain returns every slot is free again.
// The bound can be halved and raised while items flow (the batched checks
// back off that way). Cancel gives up what is queued and releases every
// waiter for good: a stop was requested.
//
// Thread contract: every member may be called from any thread; all state is
// guarded by mu_.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace escheck {

template <class T>
class HandOff {
 public:
  explicit HandOff(std::size_t bound, std::size_t refill = 1)
      : bound_(std::max<std::size_t>(1, bound)), refill_(std::max<std::size_t>(1, refill)) {}

  // Put hands item over, waiting for a slot; after Cancel it drops item.
  void Put(T item) {
    std::unique_lock<std::mutex> hold(mu_);
    if (inFlight_ >= bound_ && !cancelled_) {
      ++putsWaiting_;
      slotFree_.wait(hold, [this] { return roomToResume() || cancelled_; });
      --putsWaiting_;
    }
    if (cancelled_) return;
    // Counted only once queued: a push that fails for want of memory leaves
    // the counts as they were.
    queue_.push_back(std::move(item));
    ++inFlight_;
    ++pending_;
    hold.unlock();
    queued_.notify_one();
  }

  // Take waits for an item; nullopt once the hand-off is closed and empty.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> hold(mu_);
    queued_.wait(hold, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  // TryTake gives the next item without waiting; nullopt when none is queued.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> hold(mu_);
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  // Closed: Close was called and nothing is queued.
  bool Closed() {
    std::lock_guard<std::mutex> hold(mu_);
    return closed_ && queue_.empty();
  }

  // Done counts `items` finished; a stage that finishes several at once
  // says so in one call, which wakes a waiting Put once.
  void Done(std::size_t items = 1) {
    bool resume, drained;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (cancelled_) return;  // the counts were given up with the queue
      inFlight_ -= items;
      pending_ -= items;
      resume = putsWaiting_ > 0 && roomToResume();
      drained = pending_ == 0;
    }
    if (resume) slotFree_.notify_all();
    if (drained) drained_.notify_all();
  }

  void Drain() {
    std::unique_lock<std::mutex> hold(mu_);
    drained_.wait(hold, [this] { return pending_ == 0; });
  }

  void Close() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      closed_ = true;
    }
    queued_.notify_all();
  }

  // Cancel drops what is queued, closes the hand-off and releases every
  // Put, Take and Drain, now and later.
  void Cancel() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      cancelled_ = closed_ = true;
      queue_.clear();
      inFlight_ = pending_ = 0;
    }
    queued_.notify_all();
    slotFree_.notify_all();
    drained_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> hold(mu_);
    return cancelled_;
  }

  // HalveBound lowers the bound to half (at least 1); RaiseBound raises it by
  // one, up to limit.
  void HalveBound() {
    std::lock_guard<std::mutex> hold(mu_);
    bound_ = std::max<std::size_t>(1, bound_ / 2);
  }
  void RaiseBound(std::size_t limit) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (bound_ >= limit) return;
      ++bound_;
    }
    slotFree_.notify_all();
  }

 private:
  // A waiting Put goes on once refill_ items are free (all of them, should
  // the bound have been lowered below refill_).
  bool roomToResume() const { return inFlight_ + std::min(refill_, bound_) <= bound_; }

  std::mutex mu_;
  std::condition_variable slotFree_;  // a slot was freed, or the bound raised
  std::condition_variable queued_;    // an item was put, or the hand-off closed
  std::condition_variable drained_;   // pending_ dropped to 0
  std::deque<T> queue_;
  std::size_t inFlight_ = 0;  // put and not yet Done
  std::size_t pending_ = 0;   // not yet finished
  std::size_t bound_;
  const std::size_t refill_;
  std::size_t putsWaiting_ = 0;  // Puts waiting for a slot
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace escheck
