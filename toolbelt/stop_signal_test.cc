#include "toolbelt/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>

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

}  // namespace
}  // namespace toolbelt
