#include "timed_tasks/escheck/operator_files/catch_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "tests/support/process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/zone.h"
#include "toolbelt/stop_signal.h"

namespace escheck {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<LocalDate> daysOf(const CatchUpPlan& plan) {
  std::vector<LocalDate> out;
  for (const auto& p : plan.Days) out.push_back(p.Day);
  return out;
}

TEST(CatchUpTest, PlansYesterdayAndTheLongestWaitingDaysBesides) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate yesterday{2025, 3, 2};
  const DueDay stuck{{2025, 2, 10}, {2025, 2, 11}, "too many missing documents", std::nullopt};
  // The same day, tried again last night: it waits from today.
  DueDay triedLastNight = stuck;
  triedLastNight.Tried = LocalDate{2025, 3, 3};
  auto tried = [](LocalDate day, LocalDate when) {
    return DueDay{day, {2025, 1, 1}, "not fully read", when};
  };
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
      // Taken as of yesterday, by the operator's choice.
      {"state ahead of the clock", CatchUpState{{2025, 3, 5}, {}}, 7, {yesterday}, 0},
      {"state ahead: its due days after yesterday are out",
       CatchUpState{{2025, 3, 12}, {tried({2025, 3, 5}, {2025, 3, 13}), stuck}},
       7,
       {{2025, 2, 10}, yesterday},
       0},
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
      {"a day never tried waits from the day after it",
       CatchUpState{{2025, 2, 26}, {stuck}},
       2,
       {{2025, 2, 10}, {2025, 2, 27}, {2025, 3, 2}},
       2},
      {"a day tried last night waits behind the days not checked yet",
       CatchUpState{{2025, 2, 26}, {triedLastNight}},
       2,
       {{2025, 2, 27}, {2025, 2, 28}, {2025, 3, 2}},
       2},
      {"the day tried longest ago first",
       CatchUpState{{2025, 3, 1},
                    {tried({2025, 2, 1}, {2025, 2, 20}), tried({2025, 2, 5}, {2025, 2, 12})}},
       1,
       {{2025, 2, 5}, {2025, 3, 2}},
       1},
      // The state keeps the order of trying: of two days tried on one
      // night, the one tried earlier stands first.
      {"tried on the same night: the one tried earlier first",
       CatchUpState{{2025, 3, 1},
                    {tried({2025, 2, 5}, {2025, 2, 20}), tried({2025, 2, 1}, {2025, 2, 20})}},
       1,
       {{2025, 2, 5}, {2025, 3, 2}},
       1},
      // ... and so does it for one dated after today, which counts as one of
      // yesterday's night.
      {"a try dated after today counts as last night's",
       CatchUpState{{2025, 3, 1},
                    {tried({2025, 2, 1}, {2025, 3, 20}), tried({2025, 2, 5}, {2025, 3, 2}),
                     tried({2025, 2, 7}, {2025, 3, 1})}},
       1,
       {{2025, 2, 7}, {2025, 3, 2}},
       2},
      {"only a due day", CatchUpState{{2025, 3, 2}, {stuck}}, 7, {{2025, 2, 10}}, 0},
  };
  for (const auto& c : cases) {
    CatchUpPlan plan = PlanCatchUp(c.State, yesterday, c.Max, true);
    EXPECT_EQ(daysOf(plan), c.Days) << c.Name;
    EXPECT_EQ(plan.Left, c.Left) << c.Name;
    EXPECT_EQ(plan.StateAhead.has_value(), c.State && yesterday < c.State->Reached) << c.Name;
    for (const auto& p : plan.Days) {
      const bool named = c.State && std::any_of(c.State->Due.begin(), c.State->Due.end(),
                                                [&](const DueDay& d) { return d.Day == p.Day; });
      EXPECT_EQ(p.WasDue.has_value(), named) << c.Name;
    }
  }
}

// A completed day leaves the due list, a failing one stays with the date it
// first failed and tonight's as the last try, behind every day that was
// waiting, and every day the run did not reach is due too.
TEST(CatchUpTest, NextStateKeepsEveryDayThatDidNotComplete) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate yesterday{2025, 3, 2}, today{2025, 3, 3};
  const DueDay stuck{{2025, 2, 10}, {2025, 2, 11}, "too many missing documents", std::nullopt};
  const CatchUpState before{{2025, 2, 26}, {stuck}};
  const CatchUpPlan plan = PlanCatchUp(before, yesterday, 2);  // 02-10, 02-27, 03-02
  const CatchUpState next = NextState(before, plan,
                                      {{{2025, 2, 10}, false, "requests held"},
                                       {{2025, 2, 27}, true, ""},
                                       {{2025, 3, 2}, false, "not fully read"}});
  EXPECT_EQ(next.Reached, yesterday);
  EXPECT_THAT(next.Due, ElementsAre(DueDay{{2025, 2, 28}, today, NOT_CHECKED_YET, std::nullopt},
                                    DueDay{{2025, 3, 1}, today, NOT_CHECKED_YET, std::nullopt},
                                    DueDay{{2025, 2, 10}, {2025, 2, 11}, "requests held", today},
                                    DueDay{{2025, 3, 2}, today, "not fully read", today}));

  // Stopped before its last day: that day stays due, unchecked.
  const CatchUpState cut = NextState(before, plan, {{{2025, 2, 10}, true, ""}});
  EXPECT_EQ(cut.Due.size(), 4u);
  EXPECT_EQ(cut.Due.back(), (DueDay{yesterday, today, NOT_CHECKED_YET, std::nullopt}));

  // No state before: yesterday, due only when it did not complete.
  const CatchUpPlan first = PlanCatchUp(std::nullopt, yesterday, 7);
  EXPECT_THAT(NextState(std::nullopt, first, {{yesterday, true, ""}}).Due, ::testing::IsEmpty());
  EXPECT_EQ(NextState(std::nullopt, first, {{yesterday, false, "x"}}).Due.size(), 1u);
}

// Wherever the clock put the state's newest day, the next state reaches
// yesterday and no further, names no day after it, and never dates a try
// after today; yesterday is checked unless the state had reached it.
TEST(CatchUpTest, TheStateNeverReachesADayThatHasNotEnded) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate yesterday{2025, 3, 2}, today{2025, 3, 3};
  for (int ahead : {-9, -1, 0, 1, 10}) {
    SCOPED_TRACE("state " + std::to_string(ahead) + " days from yesterday");
    const LocalDate reached = AddDays(yesterday, ahead);
    CatchUpState before{reached, {}};
    // A day that failed under the same clock, and one after its newest day.
    before.Due.push_back(
        {AddDays(reached, -2), AddDays(reached, 1), "not fully read", AddDays(reached, 1)});
    before.Due.push_back({AddDays(reached, 1), AddDays(reached, 2), "interrupted", std::nullopt});
    EXPECT_EQ(PlanCatchUp(before, yesterday, 7).Refused, ahead > 0);
    const CatchUpPlan plan = PlanCatchUp(before, yesterday, 7, true);
    const std::vector<LocalDate> days = daysOf(plan);
    EXPECT_EQ(std::count(days.begin(), days.end(), yesterday), ahead == 0 ? 0 : 1);
    EXPECT_EQ(plan.StateAhead.has_value(), ahead > 0);
    for (const auto& d : days) EXPECT_LE(d, yesterday);
    // Nothing checked (a stop at once), and everything checked and failing.
    std::vector<DayResult> failing;
    for (const auto& d : days) failing.push_back({d, false, "not fully read"});
    for (const auto& results : {std::vector<DayResult>{}, failing}) {
      const CatchUpState next = NextState(before, plan, results);
      EXPECT_EQ(next.Reached, yesterday);
      for (const auto& d : next.Due) {
        EXPECT_LE(d.Day, yesterday);
        EXPECT_LE(d.Since, today);
        if (d.Tried) {
          EXPECT_LE(*d.Tried, today);
        }
      }
      const bool yesterdayDue = std::any_of(next.Due.begin(), next.Due.end(),
                                            [&](const DueDay& d) { return d.Day == yesterday; });
      EXPECT_EQ(yesterdayDue, ahead != 0 || before.Due[1].Day == yesterday);
    }
  }
}

TEST(CatchUpTest, StateTextRoundTripsAndRefusesWhatItCannotRead) {
  const escheck::testing::ScratchDir scratch("escheck-state-" + std::to_string(::getpid()));
  const std::string path = scratch.String() + "/state";
  auto none = ReadState(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // With nothing due, the file is one line, as it always was.
  ASSERT_TRUE(WriteState(path, CatchUpState{{2026, 1, 9}, {}}).Ok());
  EXPECT_EQ(escheck::testing::ReadFile(path), "2026-01-09\n");
  const CatchUpState due{{2026, 1, 9},
                         {{{2026, 1, 2}, {2026, 1, 3}, "too many: 3\nmissing", std::nullopt},
                          {{2026, 1, 5}, {2026, 1, 6}, "", std::nullopt},
                          {{2026, 1, 7}, {2026, 1, 8}, "not fully read", LocalDate{2026, 1, 10}}}};
  ASSERT_TRUE(WriteState(path, due).Ok());
  EXPECT_THAT(escheck::testing::ReadFile(path),
              HasSubstr("\ndue 2026-01-07 since 2026-01-08 tried 2026-01-10: not fully read\n"));
  auto back = ReadState(path);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->Reached, due.Reached);
  ASSERT_EQ((*back)->Due.size(), 3u);
  EXPECT_EQ((*back)->Due[0].Cause, "too many: 3 missing");  // kept on its line
  EXPECT_EQ((*back)->Due[1], due.Due[1]);
  EXPECT_EQ((*back)->Due[2], due.Due[2]);

  // An operator's edits: comments, blank lines, a deleted line; and a file
  // from before the last try was kept, which reads as never tried.
  auto edited = ParseState("# mine\n\n2026-01-09\ndue 2026-01-05 since 2026-01-06: x\n", path);
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->Due.size(), 1u);
  EXPECT_EQ(edited->Due[0], (DueDay{{2026, 1, 5}, {2026, 1, 6}, "x", std::nullopt}));
  auto bare = ParseState("2026-01-09\ndue 2026-01-05 since 2026-01-06 tried 2026-01-07\n", path);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->Due.size(), 1u);
  EXPECT_EQ(bare->Due[0], (DueDay{{2026, 1, 5}, {2026, 1, 6}, "", LocalDate{2026, 1, 7}}));

  for (const char* bad :
       {"", "2026-01-09\n2026-01-10\n", "2026-02-30\n", "20260109\n", " 2026-01-09",
        "2026-01-09\ndue 2026-01-05\n", "2026-01-09\ndue 2026-01-05 since 2026-01-06 x\n",
        "2026-01-09\ndue 2026-01-05 since 2026-01-06 tried 2026-01-0\n",
        "2026-01-09\ndue 2026-01-05 since 2026-01-06 tried 2026-02-30: x\n",
        "2026-01-09\ndue 2026-01-05 since 2026-01-06 tried: x\n",
        "2026-01-09\ndue 2026-01-05 since 2026-01-06 tried 2026-01-07 x\n"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(ReadState(path)) << bad;
  }
  std::filesystem::remove(path);
  // A directory where the file should be cannot be read.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(ReadState(path));
  std::filesystem::remove(path);
}

// What stands at the state's path is read only when it is a file that a
// run could have written: nothing else is read at all, neither waited on
// (a FIFO) nor read to its end (a file far larger than any state).
TEST(CatchUpTest, ReadStateReadsOnlyAFileOfAStatesSize) {
  const escheck::testing::ScratchDir scratch("escheck-state-kind-" + std::to_string(::getpid()));
  const std::string path = scratch.String() + "/state";
  struct Case {
    const char* Name;
    std::function<void()> Make;
    const char* Want;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { std::filesystem::create_directories(path); }, "not a regular file"},
      {"a file larger than any state",
       [&] {
         std::ofstream(path) << "2026-01-09\n";
         std::filesystem::resize_file(path, MAX_STATE_BYTES + 1);
       },
       "larger than"},
      // Whoever planted the link chose what the run reads as its state.
      {"a link to a state",
       [&] {
         std::ofstream(path + ".real") << "2026-01-09\n";
         std::filesystem::create_symlink(path + ".real", path);
       },
       "a symbolic link, which is not followed"},
      // Whoever can write the state chooses the days a run checks.
      {"a state others can write",
       [&] {
         std::ofstream(path) << "2026-01-09\n";
         ::chmod(path.c_str(), 0666);
       },
       "another user can change it"},
      {"a state another user owns",
       [&] {
         std::ofstream(path) << "2026-01-09\n";
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         } else {
           ::chmod(path.c_str(), 0620);  // not root: a group that may write stands in
         }
       },
       "another user can change it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(path);
    c.Make();
    auto read = ReadState(path);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.Err().Message, HasSubstr("cannot read the state file " + path + ": "));
    EXPECT_THAT(read.Err().Message, HasSubstr(c.Want));
  }
  std::filesystem::remove_all(path);
}

// The state the job writes ends with a line that shows nothing was cut off
// it. A copy, a restore or a hand edit that cut the file at a line end is
// read with a warning as long as due lines are left to show it was cut;
// a file written by hand as the docs show, without that line, is read the
// same way, and one without due lines as it always was.
TEST(CatchUpTest, AStateCutShortIsReadWithAWarning) {
  const escheck::testing::ScratchDir scratch("escheck-state-cut-" + std::to_string(::getpid()));
  const std::string path = scratch.String() + "/state";
  const CatchUpState state{
      {2026, 1, 9},
      {{{2026, 1, 2}, {2026, 1, 3}, "too many missing documents", std::nullopt},
       {{2026, 1, 5}, {2026, 1, 6}, "", LocalDate{2026, 1, 9}},
       {{2026, 1, 7}, {2026, 1, 8}, "not fully read", LocalDate{2026, 1, 10}}}};
  const std::string text = StateText(state);
  ASSERT_TRUE(text.ends_with(std::string(STATE_END_LINE) + "\n")) << text;
  // Every cut at a line end, the whole file last.
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', end + 1)) {
    const std::string kept = text.substr(0, end + 1);
    SCOPED_TRACE(kept);
    std::ofstream(path, std::ios::trunc) << kept;
    std::string warning;
    auto read = ReadState(path, &warning);
    ASSERT_TRUE(read) << read.Err().Message;
    ASSERT_TRUE(*read);
    const bool whole = kept == text;
    EXPECT_EQ(warning.empty(), whole || (*read)->Due.empty()) << warning;
    if (!warning.empty()) {
      EXPECT_THAT(warning, HasSubstr("the state file " + path +
                                     " has due days but not its last "
                                     "line"));
    }
    if (whole) {
      EXPECT_EQ(**read, state);
    }
  }
  // By hand, as docs/catch-up.md shows it: read, and warned of.
  std::ofstream(path, std::ios::trunc) << "2026-12-16\n"
                                          "due 2026-12-13 since 2026-12-14: not checked yet\n";
  std::string warning;
  auto hand = ReadState(path, &warning);
  ASSERT_TRUE(hand && *hand);
  EXPECT_EQ((*hand)->Due.size(), 1u);
  EXPECT_FALSE(warning.empty());
  // A due line added by hand below the last line: the file was whole.
  std::ofstream(path, std::ios::trunc) << text << "due 2025-12-01 since 2025-12-02\n";
  warning.clear();
  auto added = ReadState(path, &warning);
  ASSERT_TRUE(added && *added);
  EXPECT_EQ((*added)->Due.size(), 4u);
  EXPECT_TRUE(warning.empty()) << warning;
}

// A state of decades of due days, newest first and with repeats, reads
// each day once with the first line that names it; and a stop requested
// while it is read ends the reading (in a process of its own: a stop is
// for the whole process).
TEST(CatchUpTest, ALargeStateReadsEachDayOnceAndHeedsAStop) {
  std::string text = "2300-01-01\n";
  const int days = 100000;
  for (int i = days - 1; i >= 0; --i) {
    const std::string d = DateText(AddDays({2026, 1, 1}, i));
    text += "due " + d + " since " + d + " tried " + d + ": interrupted\n";
    if (i % 1000 == 0) text += "due " + d + " since 1999-01-01: a repeat\n";
  }
  auto state = ParseState(text, "state");
  ASSERT_TRUE(state) << state.Err().Message;
  ASSERT_EQ(state->Due.size(), static_cast<std::size_t>(days));
  EXPECT_EQ(state->Due.front().Day, AddDays({2026, 1, 1}, days - 1));
  EXPECT_EQ(state->Due.back().Day, (LocalDate{2026, 1, 1}));
  EXPECT_EQ(state->Due.back().Cause, "interrupted");
  EXPECT_EXIT(
      {
        toolbelt::RequestStop(SIGTERM);
        auto stopped = ParseState(text, "state");
        std::fprintf(stderr, "%s\n", stopped ? "read" : stopped.Err().Message.c_str());
        std::_Exit(stopped ? 0 : 3);
      },
      ::testing::ExitedWithCode(3), "the state file state was not read to its end: a stop was");
}

// Night after night, with random failures, days that fail until someone
// mends them, nights on which the host is down, runs that stop before their
// last day, several runs on some nights, and clocks that are wrong for a
// night or a few, ahead or behind, the planner is driven as the run drives
// it: the state is read from the text the run before wrote, and a state
// ahead of a run's yesterday stops that run, as the job does, until the
// operator does what the line says (checks the days the clock reached, and
// takes the state as of yesterday).
//
// After every run that goes on: each day that was due at a run has been
// checked within the bound README states, counting the runs
// with a right clock that go through their plan; a run never moves the
// state back; and no day up to yesterday is lost: it completed, is due, or
// was checked before it ended under a clock that was ahead, which is what
// the operator is told to look at, while every run with a right clock
// stops. (A clock one night ahead for one night only leaves a state that
// looks as a right one does the next night, and so does any state ahead
// once the clock has caught up with it before a run with a right clock
// came (the host down meanwhile): what guards against those is the unit's
// order after time-sync.target. So the clocks here are two or more nights
// ahead, and the host is up until a run has said so.)
class Nights {
 public:
  Nights(unsigned seed, int max) : rng_(seed), max_(max) {}

  void Run(int count) {
    const LocalDate start{2026, 1, 1};
    int outage = 0;
    int skewNights = 0, skew = 0;
    for (int night = 0; night < count; ++night) {
      SCOPED_TRACE("night " + std::to_string(night));
      for (auto it = stuck_.begin(); it != stuck_.end();) {
        it = chance(0.04) ? stuck_.erase(it) : std::next(it);
      }
      // The host is not down while days checked before they ended wait
      // for a run with a right clock to say so (see above).
      if (atRisk_.empty() && (outage > 0 || chance(0.1))) {
        outage = outage > 0 ? outage - 1 : 0;
        continue;
      }
      if (chance(0.04)) outage = std::uniform_int_distribution<int>(2, 12)(rng_);
      if (skewNights > 0) {
        --skewNights;
      } else if (file_) {  // the first run's clock is right: it starts the days counted
        skew = 0;
      }
      // Nor is a clock wrong again before a run with a right clock has
      // said what the last wrong one did.
      if (skewNights == 0 && skew == 0 && file_ && atRisk_.empty()) {
        if (chance(0.04)) {
          skew = std::uniform_int_distribution<int>(2, 6)(rng_);
          skewNights = std::uniform_int_distribution<int>(0, 3)(rng_);
        } else if (chance(0.04)) {
          skew = -std::uniform_int_distribution<int>(1, 3)(rng_);
          skewNights = std::uniform_int_distribution<int>(0, 1)(rng_);
        }
      }
      const LocalDate yesterday = AddDays(start, night);
      if (!first_) first_ = yesterday;
      if (chance(0.15)) stuck_.insert(yesterday);
      const int runs = chance(0.2) ? std::uniform_int_distribution<int>(2, 5)(rng_) : 1;
      for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " of the night, clock " +
                     std::to_string(skew) + " days off");
        RunOnce(yesterday, skew);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::optional<CatchUpState> read() {
    if (!file_) return std::nullopt;
    auto parsed = ParseState(*file_, "state");
    EXPECT_TRUE(parsed) << parsed.Err().Message << "\n" << *file_;
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // The operator, told that the state is ahead: checks each day the clock
  // reached that has ended before yesterday (with --day), adds a due line
  // for one that does not complete, and takes the state as of yesterday,
  // which checks yesterday itself.
  void answer(const LocalDate& yesterday) {
    const LocalDate today = AddDays(yesterday, 1);
    for (auto it = atRisk_.begin(); it != atRisk_.end();) {
      if (!(*it < yesterday)) {
        // Yesterday, or a day that has not ended: taken as of yesterday, the
        // state has not reached it, and it is due again.
        it = atRisk_.erase(it);
        continue;
      }
      if (!stuck_.count(*it) && chance(0.7)) {
        completed_.insert(*it);
      } else {
        *file_ += "due " + DateText(*it) + " since " + DateText(today) + "\n";
      }
      it = atRisk_.erase(it);
    }
    accept_ = true;
  }

  void RunOnce(const LocalDate& realYesterday, int skew) {
    const LocalDate yesterday = AddDays(realYesterday, skew);  // as the run's clock has it
    std::optional<CatchUpState> before = read();
    if (::testing::Test::HasFailure()) return;
    const CatchUpPlan plan = PlanCatchUp(before, yesterday, max_, accept_);
    ASSERT_EQ(plan.Refused, before && yesterday < before->Reached && !accept_);
    if (plan.Refused) {
      // The run stops, and the state stays as it is. With a right clock the
      // operator answers; with a wrong one, the clock is put right.
      ASSERT_TRUE(plan.Days.empty());
      if (skew == 0) {
        ASSERT_TRUE(realYesterday < before->Reached);
        answer(realYesterday);
        RunOnce(realYesterday, 0);  // --catch-up --accept-state, by hand
      }
      return;
    }
    ASSERT_TRUE(atRisk_.empty() || skew != 0 || accept_)
        << "days checked before they ended, and a run with a right clock goes on";
    const bool accepted = accept_ && before && yesterday < before->Reached;
    accept_ = false;

    // The days due at this run, from what happened, not from the state.
    std::set<LocalDate> due;
    for (LocalDate d = *first_; d <= std::min(yesterday, realYesterday); d = AddDays(d, 1)) {
      if (!completed_.count(d) && !atRisk_.count(d)) due.insert(d);
    }
    const std::size_t others = due.size() - due.count(yesterday);
    std::set<LocalDate> planned;
    for (const auto& p : plan.Days) {
      ASSERT_TRUE(planned.insert(p.Day).second) << DateText(p.Day) << " planned twice";
      if (skew == 0) {
        ASSERT_TRUE(due.count(p.Day)) << DateText(p.Day) << " is not due";
      }
    }
    if (skew == 0) {
      ASSERT_EQ(planned.count(yesterday), due.count(yesterday)) << "yesterday, whenever it is due";
      const std::size_t besides = planned.size() - planned.count(yesterday);
      ASSERT_EQ(besides, std::min(others, static_cast<std::size_t>(max_)));
      ASSERT_EQ(plan.Left, others - besides);
    }

    // README's bound: checked within ceil(D / N) runs that go through their
    // plan, D the due days besides yesterday at any run, however many run
    // that night.
    if (skew == 0) {
      const int bound = static_cast<int>((others + static_cast<std::size_t>(max_) - 1) /
                                         static_cast<std::size_t>(max_));
      for (const LocalDate& d : due) {
        if (d == yesterday) continue;
        auto [it, added] = runsLeft_.emplace(d, bound);
        if (!added) it->second = std::min(it->second, bound);
      }
    }

    // A run goes through its plan, or stops before one of its days.
    const bool full = plan.Days.empty() || chance(0.85);
    const std::size_t reached =
        full ? plan.Days.size()
             : std::uniform_int_distribution<std::size_t>(0, plan.Days.size() - 1)(rng_);
    std::vector<DayResult> results;
    for (std::size_t i = 0; i < reached; ++i) {
      const LocalDate d = plan.Days[i].Day;
      const bool done = !stuck_.count(d) && chance(0.7);
      results.push_back({d, done, done ? "" : "not fully read: mgo cursor failed"});
      runsLeft_.erase(d);
      if (!done) continue;
      // A day checked before it ended may lack the documents that came later.
      if (realYesterday < d) {
        atRisk_.insert(d);
      } else {
        completed_.insert(d);
      }
    }
    if (full && skew == 0) {
      for (auto& [d, left] : runsLeft_) {
        ASSERT_GT(left, 1) << DateText(d) << " was not checked within the bound";
        --left;
      }
    }

    const CatchUpState next = NextState(before, plan, results);
    file_ = StateText(next);
    ASSERT_EQ(next.Reached, yesterday);
    if (before && !accepted) {
      ASSERT_LE(before->Reached, next.Reached) << "the state moved back";
    }
    std::set<LocalDate> stillDue;
    for (const auto& d : next.Due) stillDue.insert(d.Day);
    ASSERT_EQ(stillDue.size(), next.Due.size());
    ASSERT_TRUE(stillDue.empty() || *stillDue.begin() >= *first_);
    ASSERT_TRUE(stillDue.empty() || *stillDue.rbegin() <= yesterday);
    // A day after the state's newest (under a clock that was behind) is
    // due as no run has reached it.
    for (LocalDate d = *first_; d <= realYesterday; d = AddDays(d, 1)) {
      const std::size_t dueNow = stillDue.count(d) + (next.Reached < d ? 1 : 0);
      ASSERT_EQ(completed_.count(d) + atRisk_.count(d) + dueNow, 1u)
          << DateText(d) << ": completed, checked before it ended, or due";
    }
    // The "N more days are due" line: the days due after the run that it
    // did not plan.
    std::size_t notPlanned = 0;
    for (const auto& d : stillDue) notPlanned += planned.count(d) ? 0 : 1;
    ASSERT_EQ(plan.Left, notPlanned);
  }

  std::mt19937 rng_;
  int max_;
  std::optional<std::string> file_;    // the state file, once a run wrote it
  std::optional<LocalDate> first_;     // yesterday at the first run
  std::set<LocalDate> completed_;      // days a run completed after they ended
  std::set<LocalDate> atRisk_;         // days a run completed before they ended
  std::set<LocalDate> stuck_;          // days that fail until they are mended
  std::map<LocalDate, int> runsLeft_;  // full runs left to check the day in
  bool accept_ = false;                // the next run takes the state as of yesterday
};

TEST(CatchUpTest, EveryDueDayIsCheckedWithinTheBoundOverManyNights) {
  for (int max : {1, 2, 3, 7}) {
    for (unsigned i = 1; i <= 100; ++i) {
      const unsigned seed = i * 7919u + static_cast<unsigned>(max);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", --catch-up=" + std::to_string(max));
      Nights(seed, max).Run(150);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace escheck
