#include "timed_tasks/escheck/store_side/day_scan.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/zone.h"

namespace escheck {
namespace {

// Both bounds come from one instant: a run that starts on the stroke of
// midnight gets one day, whichever side of midnight its clock reads.
TEST(YesterdayWindowTest, OneDayFromOneInstant) {
  testing::ScopedZone zone("Asia/Shanghai");
  const std::time_t midnight = testing::LocalSecond(2026, 12, 16);
  for (std::time_t now : {midnight - 1, midnight, midnight + 1}) {
    DayWindow w = YesterdayWindowAt(now);
    EXPECT_EQ(w.End - w.Start, 86400) << now;
    EXPECT_EQ(w.End, now >= midnight ? midnight : midnight - 86400) << now;
    EXPECT_EQ(w.StartID.size(), 24u);
    EXPECT_EQ(w.EndID.substr(8), "0000000000000000");
  }
}

}  // namespace
}  // namespace escheck
