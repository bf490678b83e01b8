#include "toolbelt/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace toolbelt {
namespace {

using namespace std::chrono_literals;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The stop is process-wide and happens once, so one test follows it through:
// a real SIGTERM reaches the waiting thread, wakes the sleepers, makes the
// descriptor readable and runs the callbacks, those registered later at once.
TEST(StopSignalTest, ASigtermStopsOnce) {
  ASSERT_TRUE(InstallStopSignals().Ok());
  EXPECT_EQ(StopRequested(), 0);
  EXPECT_FALSE(readable(StopFd()));
  EXPECT_TRUE(SleepUnlessStopped(1ms));

  std::atomic<int> calls{0};
  OnStop before([&] { ++calls; });
  {
    OnStop gone([&] { calls += 100; });  // no longer registered when the stop comes
  }
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_FALSE(SleepUnlessStopped(30s));
  EXPECT_EQ(StopRequested(), SIGTERM);
  EXPECT_TRUE(readable(StopFd()));
  EXPECT_EQ(calls.load(), 1);

  OnStop after([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  RequestStop(SIGINT);  // the first request stands
  EXPECT_EQ(StopRequested(), SIGTERM);
  EXPECT_EQ(calls.load(), 2);
}

// The signal's own thread takes no lock: with an announcement that never
// returns (a log line held by a reader that stopped reading), the first
// signal's sleepers still wake, and a second signal still ends the process
// at once, with 128 + its number.
TEST(StopSignalDeathTest, ASecondSignalEndsTheProcessWhateverHoldsTheFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!InstallStopSignals([](int) { ::pause(); }).Ok()) std::_Exit(1);
        ::kill(::getpid(), SIGTERM);
        if (SleepUnlessStopped(30s)) std::_Exit(2);  // the stop woke it
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(30s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace toolbelt
