/*
 * Tests for the command-line parser and the date parser it relies on. Each case runs
 * ParseCommandLine through Parse, which silences the log and puts the program name first. A case
 * then checks one of two outcomes: a RunOptions with the expected fields, or the exit status the
 * process should end with. Plain runs, day ranges, operator options and index-side options are
 * covered, along with the argument sets the parser must refuse with EXIT_USAGE.
 */
#include "timed_tasks/escheck/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace escheck {
namespace {

TEST(ParseDateTest, RealDatesOnly) {
  EXPECT_EQ(ParseDate("2026-12-01"), (LocalDate{2026, 12, 1}));
  EXPECT_EQ(ParseDate("2024-02-29"), (LocalDate{2024, 2, 29}));
  // Refused inputs: days that do not exist, unpadded fields, missing or other separators, trailing
  // text, an empty string, a day before 1970, and signs or spaces in a field.
  for (const char* bad :
       {"2026-02-29", "2026-13-01", "2026-00-10", "2026-04-31", "2026-1-01", "20261201",
        "2026-12-01x", "", "1969-12-31", "2026/12/01", "2026-+1-01", "2026-12- 1", "-026-12-01"}) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
}

// Runs the parser on args with its output captured.
std::variant<RunOptions, int> Parse(std::vector<std::string> args) {
  escheck::testing::LogCapture quiet;
  // The first entry stands for the program name, as in a real argv; the parser is handed pointers
  // into args, which outlive the call.
  std::vector<char*> argv{const_cast<char*>("escheck")};
  for (auto& a : args) argv.push_back(a.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseCommandLineTest, PlainRunHasNoOptions) {
  auto r = Parse({});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(r));
  const auto& o = std::get<RunOptions>(r);
  EXPECT_TRUE(o.Days.empty());
  EXPECT_FALSE(o.ReportOnly);
  EXPECT_FALSE(o.Summary);
  EXPECT_TRUE(o.ReportPath.empty());
  EXPECT_TRUE(o.MetricsPath.empty());
}

TEST(ParseCommandLineTest, RangesAcrossMonthsAndYears) {
  auto r = Parse({"--from", "2024-12-30", "--to", "2025-01-02", "--report", "r.json"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(r));
  const auto& o = std::get<RunOptions>(r);
  // Both ends of the range are included, and the days run on across a month end and a year end.
  EXPECT_THAT(o.Days, ::testing::ElementsAre(LocalDate{2024, 12, 30}, LocalDate{2024, 12, 31},
                                             LocalDate{2025, 1, 1}, LocalDate{2025, 1, 2}));
  EXPECT_EQ(o.ReportPath, "r.json");
  auto leap = Parse({"--from", "2024-02-28", "--to", "2024-03-01"});
  // 2024 is a leap year, so 28 February through 1 March is three days, counting the 29th.
  EXPECT_EQ(std::get<RunOptions>(leap).Days.size(), 3u);
}

TEST(ParseCommandLineTest, OperatorOptions) {
  auto r = Parse(
      {"--catch-up", "--force", "--verify-after", "2.5", "--progress", "--log-format", "json"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(r));
  const auto& o = std::get<RunOptions>(r);
  EXPECT_EQ(o.CatchUpDays, DEFAULT_CATCH_UP_DAYS);
  EXPECT_TRUE(o.Force);
  // The delay is given in seconds and kept in milliseconds: 2.5 becomes 2500.
  EXPECT_EQ(o.VerifyAfter, std::chrono::milliseconds(2500));
  EXPECT_TRUE(o.Progress);
  EXPECT_EQ(o.LogFormat, "json");
  // A bare --catch-up takes DEFAULT_CATCH_UP_DAYS; the =N form sets the limit itself.
  EXPECT_EQ(std::get<RunOptions>(Parse({"--catch-up=30"})).CatchUpDays, 30);
}

TEST(ParseCommandLineTest, IndexSideOptions) {
  auto r = Parse({"--orphans", "--delete-orphans"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(r));
  EXPECT_TRUE(std::get<RunOptions>(r).Orphans);
  EXPECT_TRUE(std::get<RunOptions>(r).DeleteOrphans);
  EXPECT_FALSE(std::get<RunOptions>(r).Counts);
  // --counts is accepted together with a range and --report-only.
  auto c = Parse({"--counts", "--from", "2026-12-01", "--to", "2026-12-03", "--report-only"});
  ASSERT_TRUE(std::holds_alternative<RunOptions>(c));
  EXPECT_TRUE(std::get<RunOptions>(c).Counts);
  EXPECT_EQ(std::get<RunOptions>(c).Days.size(), 3u);
}

TEST(ParseCommandLineTest, RefusesWhatItCannotRun) {
  // Refused: a missing or empty value, --day mixed with a range, half a range, a reversed range,
  // unknown or positional arguments, a zero, empty or non-numeric catch-up, catch-up with a given
  // day, a negative delay, a delay with more than three decimals, a delay over a day, an unknown
  // log format, and --counts combined with catch-up, orphans or verification.
  const std::vector<std::vector<std::string>> bad = {
      {"--day"},
      {"--day", "yesterday"},
      {"--day", "2026-12-01", "--from", "2026-12-01", "--to", "2026-12-02"},
      {"--from", "2026-12-01"},
      {"--from", "2026-12-02", "--to", "2026-12-01"},
      {"--report"},
      {"--metrics-file", ""},
      {"--bogus"},
      {"extra"},
      {"--catch-up=0"},
      {"--catch-up=x"},
      {"--catch-up=", "--report-only"},
      {"--catch-up", "--day", "2026-12-01"},
      {"--verify-after"},
      {"--verify-after", "-1"},
      {"--verify-after", "1.2345"},
      {"--verify-after", "86401"},
      {"--log-format", "xml"},
      {"--counts", "--catch-up"},
      {"--counts", "--orphans"},
      {"--delete-orphans", "--counts"},
      {"--counts", "--verify-after", "1"},
  };
  for (const auto& args : bad) {
    auto r = Parse(args);
    // args[0] names the failing case in the test output.
    ASSERT_TRUE(std::holds_alternative<int>(r)) << args[0];
    EXPECT_EQ(std::get<int>(r), EXIT_USAGE) << args[0];
  }
  EXPECT_EQ(std::get<int>(Parse({"--help"})), EXIT_RUN_OK);
  EXPECT_EQ(std::get<int>(Parse({"--version"})), EXIT_RUN_OK);
}

}  // namespace
}  // namespace escheck
