#include "timed_tasks/escheck/index_side/day_counts.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/zone.h"

namespace escheck {
namespace {

// Every hour of a day has a label of its own, on the days the clocks change
// as on any other; only the hour that the day holds twice says its offset.
TEST(HourLabel, EachHourOfADayToldApart) {
  struct Case {
    const char* Zone;
    LocalDate Day;
    std::size_t Hours;
    std::vector<std::string> Twice;  // the labels of the hour held twice
  };
  const Case cases[] = {
      {"Asia/Shanghai", {2026, 12, 16}, 24, {}},
      {"Europe/Berlin", {2026, 3, 29}, 23, {}},
      {"Europe/Berlin", {2026, 10, 25}, 25, {"02:00 UTC+02:00", "02:00 UTC+01:00"}},
      {"America/New_York", {2026, 11, 1}, 25, {"01:00 UTC-04:00", "01:00 UTC-05:00"}},
      // Lord Howe goes back half an hour: no hour from midnight is held twice.
      {"Australia/Lord_Howe", {2026, 4, 5}, 25, {}},
  };
  for (const Case& c : cases) {
    testing::ScopedZone zone(c.Zone);
    const HourTally tally(WindowOf(c.Day));
    const auto& hours = tally.Hours();
    ASSERT_EQ(hours.size(), c.Hours) << c.Zone;
    std::set<std::string> labels;
    std::vector<std::string> withOffset;
    for (std::size_t i = 0; i < hours.size(); ++i) {
      const std::string label = HourLabel(hours, i);
      EXPECT_TRUE(labels.insert(label).second) << c.Zone << ": " << label << " twice";
      if (label.find("UTC") != std::string::npos) withOffset.push_back(label);
    }
    EXPECT_EQ(withOffset, c.Twice) << c.Zone;
  }
}

}  // namespace
}  // namespace escheck
