/*
 * Tests catch-up planning over a table of last days and limits, and the state file's round trip
 * and refusal of anything but one date.
 */
#include "timed_tasks/escheck/catch_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/zone.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;

TEST(CatchUpTest, PlansTheDaysAfterTheLastCompletedOne) {
  // Pins the local time zone for the test's duration, so results do not depend on the host.
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate yesterday{2025, 3, 2};
  struct Case {
    std::optional<LocalDate> Last;
    int Max;
    std::vector<LocalDate> Days;
    std::size_t Left;
  };
  const Case cases[] = {
      {std::nullopt, 7, {yesterday}, 0},  // no state yet
      {LocalDate{2025, 3, 2}, 7, {}, 0},  // up to date
      {LocalDate{2025, 3, 5}, 7, {}, 0},  // state ahead of the clock
      {LocalDate{2025, 2, 27},
       7,
       {{2025, 2, 28}, {2025, 3, 1}, {2025, 3, 2}},
       0},                                                             // across a month
      {LocalDate{2025, 2, 20}, 2, {{2025, 2, 21}, {2025, 2, 22}}, 8},  // oldest first
  };
  // Each expectation prints the case's last day, so a failure names its case.
  for (const auto& c : cases) {
    CatchUpPlan plan = PlanCatchUp(c.Last, yesterday, c.Max);
    EXPECT_EQ(plan.Days, c.Days) << (c.Last ? DateText(*c.Last) : "none");
    EXPECT_EQ(plan.Left, c.Left) << (c.Last ? DateText(*c.Last) : "none");
  }
}

TEST(CatchUpTest, StateFileRoundTripsAndRefusesWhatIsNotOneDate) {
  // The process id keeps concurrent test runs from sharing one state file.
  const std::string path = ::testing::TempDir() + "escheck-state-" + std::to_string(::getpid());
  std::filesystem::remove(path);
  auto none = ReadState(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(WriteState(path, LocalDate{2026, 1, 9}).Ok());
  auto back = ReadState(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, (LocalDate{2026, 1, 9}));
  // Each bad text breaks a different rule: empty, two lines, a date that does not exist, no
  // dashes, a leading space.
  for (const char* bad :
       {"", "2026-01-09\n2026-01-10\n", "2026-02-30\n", "20260109\n", " 2026-01-09"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(ReadState(path)) << bad;
  }
  std::filesystem::remove(path);
  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(path);
  // Either the open fails with an error other than ENOENT or the empty read fails ParseDate; both
  // give an error.
  EXPECT_FALSE(ReadState(path));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace escheck
