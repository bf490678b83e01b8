#include "timed_tasks/escheck/checks/hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace escheck {
namespace {

// A Put that had to wait goes on once `refill` items are free, or once all
// are free when the bound was lowered below `refill`; it must never be left
// waiting for room that cannot come.
TEST(HandOffTest, WaitingPutResumesOnceRefillItemsAreFree) {
  struct Case {
    std::size_t Bound, Refill;
    bool Halve;
    std::size_t DoneBeforeResume;  // Done(1) calls that must not release it
  };
  for (const Case& c : {Case{4, 1, false, 0}, Case{4, 3, false, 2}, Case{4, 4, true, 1}}) {
    SCOPED_TRACE(testing::Message()
                 << "bound " << c.Bound << " refill " << c.Refill << (c.Halve ? " halved" : ""));
    HandOff<int> h(c.Bound, c.Refill);
    for (std::size_t i = 0; i < c.Bound; ++i) h.Put(static_cast<int>(i));
    if (c.Halve) {
      h.HalveBound();
      h.Done(c.Bound / 2);  // down to the new bound: full still
    }
    std::atomic<bool> put{false};
    std::thread producer([&] {
      h.Put(99);
      put = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the Put is waiting
    EXPECT_FALSE(put.load());
    for (std::size_t i = 0; i < c.DoneBeforeResume; ++i) {
      h.Done(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(put.load()) << "after " << i + 1 << " done";
    }
    h.Done(1);
    producer.join();
    EXPECT_TRUE(put.load());
    h.Cancel();
  }
}

}  // namespace
}  // namespace escheck
