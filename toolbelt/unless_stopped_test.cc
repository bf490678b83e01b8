#include "toolbelt/unless_stopped.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace toolbelt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stop is process-wide and happens once, so one test follows it: an
// answer is given back; a call that never returns is left behind when the
// stop comes; after it, no call is made.
TEST(CallUnlessStoppedTest, GivesTheAnswerOrLeavesTheCallAtAStop) {
  ASSERT_TRUE(InstallStopSignals().Ok());
  auto answered = CallUnlessStopped("a call", [] { return std::string("answer"); });
  ASSERT_TRUE(answered.Ok());
  ASSERT_TRUE(answered->has_value());
  EXPECT_EQ(**answered, "answer");

  // Not answered while the call waits: the promise goes only as the test
  // ends, which lets the left-behind thread end too.
  auto never = std::make_shared<std::promise<void>>();
  std::thread stopper([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
  });
  const auto start = Clock::now();
  auto left = CallUnlessStopped("a call that waits", [wait = never->get_future().share()] {
    wait.wait();
    return 1;
  });
  stopper.join();
  ASSERT_TRUE(left.Ok());
  EXPECT_FALSE(left->has_value());
  EXPECT_LT(Clock::now() - start, 5s);

  bool ran = false;
  auto after = CallUnlessStopped("a call after the stop", [&ran] {
    ran = true;
    return 2;
  });
  ASSERT_TRUE(after.Ok());
  EXPECT_FALSE(after->has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace toolbelt
