#include "timed_tasks/escheck/tallies/missing_ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/zone.h"
#include "toolbelt/common.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What one second of a window holds.
struct Second {
  std::int64_t At;  // seconds after the window's start
  std::uint32_t Candidates;
  std::uint32_t Missing;
};

std::vector<Second> allMissing(std::int64_t from, int n, std::int64_t step = 1) {
  std::vector<Second> out;
  for (int i = 0; i < n; ++i) out.push_back({from + i * step, 1, 1});
  return out;
}

std::vector<Second> operator+(std::vector<Second> a, const std::vector<Second>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<MissingRange> rangesOf(std::int64_t start, std::int64_t end,
                                   const std::vector<Second>& seconds) {
  auto tally = SecondTally::For(start, end);
  EXPECT_TRUE(tally.Ok());
  if (!tally) return {};
  for (const Second& s : seconds) {
    for (std::uint32_t i = 0; i < s.Candidates; ++i) tally->Candidate(start + s.At);
    for (std::uint32_t i = 0; i < s.Missing; ++i) tally->Missing(start + s.At);
  }
  return tally->Ranges();
}

TEST(MissingRangesTest, RunsOfSecondsWhoseCandidatesAreAllMissing) {
  constexpr std::int64_t kDay = 86400;
  struct Case {
    const char* Name;
    std::vector<Second> Seconds;
    std::vector<MissingRange> Want;  // From and To after the window's start
  };
  const Case cases[] = {
      {"nothing missing", {{5, 3, 0}, {6, 20, 0}}, {}},
      {"nine in a row: too short", allMissing(100, 9), {}},
      {"exactly ten", allMissing(100, 10), {{100, 109, 10}}},
      {"ten in one second", {{42, 10, 10}}, {{42, 42, 10}}},
      {"a present candidate breaks the run",
       allMissing(100, 6) + std::vector<Second>{{106, 1, 0}} + allMissing(107, 6),
       {}},
      {"a second partly missing breaks it and is in neither run",
       allMissing(100, 10) + std::vector<Second>{{110, 2, 1}} + allMissing(111, 12),
       {{100, 109, 10}, {111, 122, 12}}},
      {"seconds without candidates do not break it",
       allMissing(1000, 10, 600),
       {{1000, 1000 + 9 * 600, 10}}},
      {"two runs",
       allMissing(10, 15) + std::vector<Second>{{3000, 5, 4}} + allMissing(4000, 10),
       {{10, 24, 15}, {4000, 4009, 10}}},
      {"present ones around a run",
       std::vector<Second>{{99, 4, 0}} + allMissing(100, 10) + std::vector<Second>{{110, 4, 0}},
       {{100, 109, 10}}},
      {"the window's first and last seconds",
       allMissing(0, 5) + allMissing(kDay - 5, 5),
       {{0, kDay - 1, 10}}},
      {"outside the window: not counted",
       allMissing(-5, 5) + allMissing(kDay, 5) + allMissing(10, 5),
       {}},
      {"missing where no candidate was: not counted", {{7, 0, 12}, {8, 1, 3}, {9, 8, 8}}, {}},
  };
  const std::int64_t start = 1765900800;
  for (const Case& c : cases) {
    std::vector<MissingRange> want;
    for (MissingRange r : c.Want) want.push_back({start + r.From, start + r.To, r.Candidates});
    EXPECT_EQ(rangesOf(start, start + kDay, c.Seconds), want) << c.Name;
  }
}

// A candidate whose check failed was not found missing: it makes no range,
// and it ends the range it falls in, which would otherwise say "all
// missing" across seconds nobody checked (the node down for hours between
// two real outages).
TEST(MissingRangesTest, AFailedCheckIsNoMissingOneAndEndsARange) {
  const std::int64_t start = 1765900800;
  auto tally = SecondTally::For(start, start + 86400);
  ASSERT_TRUE(tally);
  auto missing = [&](std::int64_t from, int n) {
    for (int i = 0; i < n; ++i) {
      tally->Candidate(start + from + i);
      tally->Missing(start + from + i);
    }
  };
  missing(100, 10);
  for (int i = 0; i < 3600; ++i) {  // an hour of failed checks
    tally->Candidate(start + 200 + i);
    tally->Missing(start + 200 + i);
    tally->Unknown(start + 200 + i);
  }
  missing(4000, 10);
  EXPECT_EQ(tally->Ranges(), (std::vector<MissingRange>{{start + 100, start + 109, 10},
                                                        {start + 4000, start + 4009, 10}}));
}

// A day on which the clocks change is 23 or 25 hours long; the tally is
// sized from the window, so a run in the last hour of a long day is found,
// and the two passes of the repeated hour read apart.
TEST(MissingRangesTest, DaysOfTheClockChange) {
  testing::ScopedZone zone("America/New_York");
  struct Case {
    const char* Name;
    int Month, Day;
    std::int64_t Hours;
    std::vector<Second> Seconds;
    std::vector<MissingRange> Want;
    const char* From;
    const char* To;
  };
  const Case cases[] = {
      {"25 hours: the last hour",
       11,
       1,
       25,
       allMissing(24 * 3600 + 10, 10),
       {{24 * 3600 + 10, 24 * 3600 + 19, 10}},
       "2026-11-01T23:00:10-05:00",
       "2026-11-01T23:00:19-05:00"},
      {"25 hours: across the repeated hour",
       11,
       1,
       25,
       allMissing(3600 + 1800, 10, 360),
       {{5400, 5400 + 9 * 360, 10}},
       "2026-11-01T01:30:00-04:00",
       "2026-11-01T01:24:00-05:00"},
      {"23 hours: the next day's first second is outside",
       3,
       8,
       23,
       allMissing(23 * 3600 - 9, 9) + allMissing(23 * 3600, 1),
       {},
       "",
       ""},
  };
  for (const Case& c : cases) {
    const std::int64_t start = testing::LocalSecond(2026, c.Month, c.Day);
    const std::int64_t end = testing::LocalSecond(2026, c.Month, c.Day + 1);
    ASSERT_EQ(end - start, c.Hours * 3600) << c.Name;
    auto tally = SecondTally::For(start, end);
    ASSERT_TRUE(tally.Ok()) << c.Name;
    EXPECT_EQ(tally->Bytes(), static_cast<std::size_t>(8 * c.Hours * 3600)) << c.Name;
    std::vector<MissingRange> want;
    for (MissingRange r : c.Want) want.push_back({start + r.From, start + r.To, r.Candidates});
    const auto got = rangesOf(start, end, c.Seconds);
    EXPECT_EQ(got, want) << c.Name;
    if (!got.empty()) {
      EXPECT_EQ(toolbelt::Rfc3339Text(got[0].From), c.From) << c.Name;
      EXPECT_EQ(toolbelt::Rfc3339Text(got[0].To), c.To) << c.Name;
    }
  }
}

// The counters are sized once from the window: a million candidates in it
// take no more than none.
TEST(MissingRangesTest, MemoryIsFixedByTheWindow) {
  const std::int64_t start = 1765900800;
  auto tally = SecondTally::For(start, start + 86400);
  ASSERT_TRUE(tally.Ok());
  EXPECT_EQ(tally->Bytes(), 691200u);
  for (int i = 0; i < 1000000; ++i) {
    tally->Candidate(start + i % 86400);
    if (i % 3) tally->Missing(start + i % 86400);
  }
  EXPECT_EQ(tally->Bytes(), 691200u);
}

TEST(MissingRangesTest, ATallyThatCannotBeAllocatedIsAnError) {
  auto tally = SecondTally::For(0, std::int64_t{1} << 62);
  ASSERT_FALSE(tally.Ok());
  EXPECT_THAT(tally.Err().Message, HasSubstr("cannot allocate the tally of missing ranges"));
}

TEST(MissingRangesTest, CreationSecondOfAnId) {
  struct Case {
    const char* Id;
    std::optional<std::int64_t> Want;
  };
  const Case cases[] = {
      {"6b209f205eed00006b21e718", 0x6b209f20},
      {"000000000000000000000000", 0},
      {"ffffffff0000000000000000", 0xffffffff},
      {"6B209F205EED00006B21E718", std::nullopt},  // not how an object id is written
      {"6b209f205eed00006b21e71", std::nullopt},
      {"6b209f205eed00006b21e7180", std::nullopt},
      {"6b209f205eed00006b21e71g", std::nullopt},
      {"测试-text-id", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreationSecond(std::string_view(c.Id)), c.Want) << c.Id;
    // The scan's side reads a text id the same way, so both sides agree.
    EXPECT_EQ(CreationSecondOfValue(toolbelt::Value(std::string(c.Id))), c.Want) << c.Id;
  }
  toolbelt::ObjectId id;
  id.Bytes = {0x6b, 0x20, 0x9f, 0x20, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(CreationSecondOfValue(toolbelt::Value(id)), 0x6b209f20);
  EXPECT_EQ(CreationSecondOfValue(toolbelt::Value(std::int32_t{7})), std::nullopt);
  EXPECT_EQ(CreationSecondOfValue(toolbelt::Value()), std::nullopt);
}

// More ranges than a day logs: the ones with the most candidates, of equal
// ones the earlier, in time order, and a line that says how many are left.
TEST(MissingRangesTest, ADayLogsItsLargestRanges) {
  std::vector<MissingRange> all;
  const std::uint64_t sizes[] = {10, 50, 11, 12, 10, 13, 14, 15, 16, 17, 18, 10, 10};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto at = static_cast<std::int64_t>(1765900800 + i * 100);
    all.push_back({at, at + 9, sizes[i]});
  }
  std::vector<std::uint64_t> logged;
  for (const auto& r : LoggedRanges(all)) logged.push_back(r.Candidates);
  EXPECT_THAT(logged, ElementsAre(10, 50, 11, 12, 13, 14, 15, 16, 17, 18));
  EXPECT_EQ(LoggedRanges(all)[0].From, all[0].From);
  EXPECT_EQ(LoggedRanges(all)[4].From, all[5].From);

  testing::ScopedZone zone("Asia/Shanghai");
  testing::LogCapture capture;
  LogMissingRanges(all);
  const std::string text = capture.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
  EXPECT_THAT(text, HasSubstr(" missing range: 2025-12-17T00:01:40+08:00 .. "
                              "2025-12-17T00:01:49+08:00: 50 candidates, all missing\n"));
  EXPECT_THAT(text, HasSubstr(" missing ranges: 3 more not logged; the report lists them all\n"));

  // Up to the limit, every one is logged and nothing more is said.
  all.resize(MAX_LOGGED_RANGES);
  EXPECT_EQ(LoggedRanges(all), all);
  testing::LogCapture again;
  LogMissingRanges(all);
  const std::string ten = again.Text();
  EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 10) << ten;
  EXPECT_THAT(ten, ::testing::Not(HasSubstr("more not logged")));
}

}  // namespace
}  // namespace escheck
