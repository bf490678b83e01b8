#include "timed_tasks/escheck/operator_files/catch_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/zone.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;

std::vector<LocalDate> daysOf(const CatchUpPlan& plan) {
  std::vector<LocalDate> out;
  for (const auto& p : plan.Days) out.push_back(p.Day);
  return out;
}

TEST(CatchUpTest, PlansYesterdayAndTheOldestDueDaysBesides) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate yesterday{2025, 3, 2};
  const DueDay stuck{{2025, 2, 10}, {2025, 2, 11}, "too many missing documents"};
  struct Case {
    const char* Name;
    std::optional<CatchUpState> State;
    int Max;
    std::vector<LocalDate> Days;
    std::size_t Left;
  };
  const Case cases[] = {
      {"no state yet", std::nullopt, 7, {yesterday}, 0},
      {"up to date", CatchUpState{{2025, 3, 2}, {}}, 7, {}, 0},
      {"state ahead of the clock", CatchUpState{{2025, 3, 5}, {}}, 7, {}, 0},
      {"across a month",
       CatchUpState{{2025, 2, 27}, {}},
       7,
       {{2025, 2, 28}, {2025, 3, 1}, {2025, 3, 2}},
       0},
      {"yesterday besides the oldest",
       CatchUpState{{2025, 2, 20}, {}},
       2,
       {{2025, 2, 21}, {2025, 2, 22}, {2025, 3, 2}},
       7},
      {"a day that keeps failing",
       CatchUpState{{2025, 3, 1}, {stuck}},
       7,
       {{2025, 2, 10}, {2025, 3, 2}},
       0},
      {"a failing day does not starve yesterday",
       CatchUpState{{2025, 3, 1}, {stuck}},
       1,
       {{2025, 2, 10}, {2025, 3, 2}},
       0},
      {"due days before new ones",
       CatchUpState{{2025, 2, 26}, {stuck}},
       2,
       {{2025, 2, 10}, {2025, 2, 27}, {2025, 3, 2}},
       2},
      {"only a due day", CatchUpState{{2025, 3, 2}, {stuck}}, 7, {{2025, 2, 10}}, 0},
  };
  for (const auto& c : cases) {
    CatchUpPlan plan = PlanCatchUp(c.State, yesterday, c.Max);
    EXPECT_EQ(daysOf(plan), c.Days) << c.Name;
    EXPECT_EQ(plan.Left, c.Left) << c.Name;
    for (const auto& p : plan.Days) EXPECT_EQ(p.WasDue.has_value(), p.Day == stuck.Day) << c.Name;
  }
}

// A completed day leaves the due list, a failing one stays with the date it
// first failed, and every day the run did not reach is due too.
TEST(CatchUpTest, NextStateKeepsEveryDayThatDidNotComplete) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate yesterday{2025, 3, 2}, today{2025, 3, 3};
  const DueDay stuck{{2025, 2, 10}, {2025, 2, 11}, "too many missing documents"};
  const CatchUpState before{{2025, 2, 26}, {stuck}};
  const CatchUpPlan plan = PlanCatchUp(before, yesterday, 2);  // 02-10, 02-27, 03-02
  const CatchUpState next = NextState(before, plan,
                                      {{{2025, 2, 10}, false, "requests held"},
                                       {{2025, 2, 27}, true, ""},
                                       {{2025, 3, 2}, false, "not fully read"}},
                                      today);
  EXPECT_EQ(next.Reached, yesterday);
  EXPECT_THAT(next.Due, ElementsAre(DueDay{{2025, 2, 10}, {2025, 2, 11}, "requests held"},
                                    DueDay{{2025, 2, 28}, today, NOT_CHECKED_YET},
                                    DueDay{{2025, 3, 1}, today, NOT_CHECKED_YET},
                                    DueDay{{2025, 3, 2}, today, "not fully read"}));

  // Stopped before its last day: that day stays due, unchecked.
  const CatchUpState cut = NextState(before, plan, {{{2025, 2, 10}, true, ""}}, today);
  EXPECT_EQ(cut.Due.size(), 4u);
  EXPECT_EQ(cut.Due.back(), (DueDay{yesterday, today, NOT_CHECKED_YET}));

  // No state before: yesterday, due only when it did not complete.
  const CatchUpPlan first = PlanCatchUp(std::nullopt, yesterday, 7);
  EXPECT_THAT(NextState(std::nullopt, first, {{yesterday, true, ""}}, today).Due,
              ::testing::IsEmpty());
  EXPECT_EQ(NextState(std::nullopt, first, {{yesterday, false, "x"}}, today).Due.size(), 1u);
}

TEST(CatchUpTest, StateTextRoundTripsAndRefusesWhatItCannotRead) {
  const std::string path = ::testing::TempDir() + "escheck-state-" + std::to_string(::getpid());
  std::filesystem::remove(path);
  auto none = ReadState(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // With nothing due, the file is one line, as it always was.
  ASSERT_TRUE(WriteState(path, CatchUpState{{2026, 1, 9}, {}}).Ok());
  EXPECT_EQ(escheck::testing::ReadFile(path), "2026-01-09\n");
  const CatchUpState due{
      {2026, 1, 9},
      {{{2026, 1, 2}, {2026, 1, 3}, "too many: 3\nmissing"}, {{2026, 1, 5}, {2026, 1, 6}, ""}}};
  ASSERT_TRUE(WriteState(path, due).Ok());
  auto back = ReadState(path);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->Reached, due.Reached);
  ASSERT_EQ((*back)->Due.size(), 2u);
  EXPECT_EQ((*back)->Due[0].Cause, "too many: 3 missing");  // kept on its line
  EXPECT_EQ((*back)->Due[1], due.Due[1]);

  // An operator's edits: comments, blank lines, a deleted line.
  auto edited = ParseState("# mine\n\n2026-01-09\ndue 2026-01-05 since 2026-01-06: x\n", path);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->Due.size(), 1u);

  for (const char* bad :
       {"", "2026-01-09\n2026-01-10\n", "2026-02-30\n", "20260109\n", " 2026-01-09",
        "2026-01-09\ndue 2026-01-05\n", "2026-01-09\ndue 2026-01-05 since 2026-01-06 x\n"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(ReadState(path)) << bad;
  }
  std::filesystem::remove(path);
  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(ReadState(path));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace escheck
