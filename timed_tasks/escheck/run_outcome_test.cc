#include "timed_tasks/escheck/run_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/zone.h"
#include "toolbelt/atomic_file.h"

namespace escheck {
namespace {

using ::testing::HasSubstr;

DayStats doneDay(const char* date) {
  DayStats d;
  d.Date = date;
  d.ReadToEnd = true;
  return d;
}

TEST(RunOutcomeTest, ExitStatusFromTheFacts) {
  struct Case {
    const char* Name;
    void (*Change)(RunReport&);
    int Status;
    bool Success;
  };
  const Case cases[] = {
      {"every day done", [](RunReport&) {}, 0, true},
      {"report-only", [](RunReport& r) { r.ReportOnly = true; }, 0, false},
      {"a day not done", [](RunReport& r) { r.Days[1].Dropped = 1; }, 1, false},
      {"ended early", [](RunReport& r) { r.Error = "search client not created"; }, 1, false},
      {"requests held", [](RunReport& r) { r.RequestsHeld = true; }, 1, false},
      {"still missing after the second check",
       [](RunReport& r) {
         r.Days[0].Verified = Verification{1, 0, {"a"}, std::nullopt, {}};
       },
       1, false},
      {"still stale after the second check",
       [](RunReport& r) {
         r.Days[0].Verified = Verification{1, 0, {}, std::nullopt, {"a"}};
       },
       1, false},
      {"up to date after the second check",
       [](RunReport& r) {
         r.Days[0].Verified = Verification{1, 1, {}, std::nullopt, {}};
       },
       0, true},
      {"stopped by SIGTERM",
       [](RunReport& r) {
         r.StopSignal = SIGTERM;
         r.Days[1].Interrupted = true;
       },
       143, false},
      {"stopped by SIGINT", [](RunReport& r) { r.StopSignal = SIGINT; }, 130, false},
      // A report-only run's findings are its log when no report keeps them.
      {"report-only, lines lost, no report",
       [](RunReport& r) {
         r.ReportOnly = true;
         r.LogLinesLost = 3;
       },
       1, false},
      {"report-only, lines lost, a report",
       [](RunReport& r) {
         r.ReportOnly = true;
         r.ReportAsked = true;
         r.LogLinesLost = 3;
       },
       0, false},
      {"lines lost in a run that sent its requests", [](RunReport& r) { r.LogLinesLost = 3; }, 0,
       true},
      // The node refused the checks, or too many failed: nothing proves the
      // day checked.
      {"checks refused",
       [](RunReport& r) {
         r.Days[0].Refused = 2;
         r.Days[0].Checks.Failed = 2;
       },
       1, false},
      {"failed checks over the share",
       [](RunReport& r) {
         r.Days[0].Candidates = 100;
         r.Days[0].Checks.Failed = 2;
         r.Days[0].MaxFailedShare = 0.01;
       },
       1, false},
      {"failed checks within the share",
       [](RunReport& r) {
         r.Days[0].Candidates = 100;
         r.Days[0].Checks.Failed = 1;
         r.Days[0].MaxFailedShare = 0.01;
       },
       0, true},
  };
  for (const auto& c : cases) {
    RunReport r;
    r.Days = {doneDay("2026-12-15"), doneDay("2026-12-16")};
    c.Change(r);
    const RunOutcome o = DecideOutcome(r, std::nullopt);
    EXPECT_EQ(o.Figures.ExitStatus, c.Status) << c.Name;
    EXPECT_EQ(o.Success, c.Success) << c.Name;
    EXPECT_FALSE(o.NextState) << c.Name;
  }
}

TEST(RunOutcomeTest, TheStateMovesOverWhatTheRunChecked) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  const LocalDate today{2026, 12, 17}, yesterday{2026, 12, 16};
  CatchUpRun run;
  run.Before = CatchUpState{{2026, 12, 14}, {}};
  run.Plan = PlanCatchUp(run.Before, yesterday, 7);
  RunReport r;
  r.CatchUp = true;
  r.Days = {doneDay("2026-12-15"), doneDay("2026-12-16")};
  r.Days[0].LimitExceeded = true;
  r.Days[0].MaxRequests = 0;
  RunOutcome o = DecideOutcome(r, run);
  EXPECT_EQ(o.Figures.ExitStatus, 1);
  ASSERT_TRUE(o.NextState);
  EXPECT_EQ(o.NextState->Reached, yesterday);
  ASSERT_EQ(o.NextState->Due.size(), 1u);
  EXPECT_EQ(o.NextState->Due[0].Day, (LocalDate{2026, 12, 15}));
  EXPECT_EQ(o.Figures.StateDay, "2026-12-16");
  EXPECT_EQ(o.Figures.Due, o.NextState->Due);

  // A report-only run repairs nothing: the state stays, and the files show
  // the days due as they stand, those no run has checked yet among them.
  r.ReportOnly = true;
  o = DecideOutcome(r, run);
  EXPECT_FALSE(o.NextState);
  EXPECT_EQ(o.Figures.StateDay, "2026-12-14");
  EXPECT_EQ(o.Figures.Due,
            (std::vector<DueDay>{{{2026, 12, 15}, today, NOT_CHECKED_YET, std::nullopt},
                                 {{2026, 12, 16}, today, NOT_CHECKED_YET, std::nullopt}}));
}

// A file that cannot be written fails a run that was to succeed, and the
// file that is written says so: here the report's directory is missing.
TEST(RunOutcomeTest, AFileThatCannotBeWrittenFailsTheRunInEveryFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("escheck-outcome-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  RunOptions options;
  options.MetricsPath = (dir / "m.prom").string();
  options.ReportPath = (dir / "no-such-dir" / "r.json").string();
  RunReport r;
  r.StartedUnix = 1765000000;
  r.Days = {doneDay("2026-12-16")};
  RunOutcome o = DecideOutcome(r, std::nullopt);
  ASSERT_EQ(o.Figures.ExitStatus, 0);
  EXPECT_EQ(WriteOutcome(o, r, std::nullopt, options), 1);
  const std::string metrics = escheck::testing::ReadFile(options.MetricsPath);
  EXPECT_THAT(metrics, HasSubstr("escheck_run_exit_status 1\n"));
  EXPECT_THAT(metrics, ::testing::Not(HasSubstr("escheck_last_success_timestamp_seconds")));

  // Both written: both say 0, and the success moves.
  options.ReportPath = (dir / "r.json").string();
  o = DecideOutcome(r, std::nullopt);
  EXPECT_EQ(WriteOutcome(o, r, std::nullopt, options), 0);
  EXPECT_THAT(escheck::testing::ReadFile(options.MetricsPath),
              HasSubstr("escheck_last_success_timestamp_seconds 1765000000\n"));
  EXPECT_THAT(escheck::testing::ReadFile(options.ReportPath), HasSubstr("\"exit_status\": 0"));
  std::filesystem::remove_all(dir);
}

// A file written in place (the process's own output, a FIFO) cannot be
// taken back: it is written once, with the status the run exits with, even
// when the other file, written as a replaced file, is the one that fails.
TEST(RunOutcomeTest, AFileWrittenInPlaceIsWrittenOnceWithTheFinalStatus) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("escheck-in-place-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string nowhere = (dir / "no-such-dir" / "x").string();
  struct Case {
    const char* Name;
    bool ReportInPlace;  // else the metrics are
    bool OtherFails;
    int Status;
  };
  const Case cases[] = {
      {"report to a pipe, the metrics not written", true, true, 1},
      {"metrics to a pipe, the report not written", false, true, 1},
      {"report to a pipe, the metrics written", true, false, 0},
      {"metrics to a pipe, the report written", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string inPlace = "/dev/fd/" + std::to_string(pipeFds[1]);
    const std::string other = c.OtherFails ? nowhere : (dir / "other").string();
    RunOptions options;
    options.ReportPath = c.ReportInPlace ? inPlace : other;
    options.MetricsPath = c.ReportInPlace ? other : inPlace;
    RunReport r;
    r.StartedUnix = 1765000000;
    r.Days = {doneDay("2026-12-16")};
    RunOutcome o = DecideOutcome(r, std::nullopt);
    ASSERT_EQ(o.Figures.ExitStatus, 0);
    escheck::testing::LogCapture log;
    EXPECT_EQ(WriteOutcome(o, r, std::nullopt, options), c.Status);
    ::close(pipeFds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof(buf))) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    if (c.ReportInPlace) {
      // One JSON document, not two.
      const auto report = nlohmann::json::parse(got, nullptr, false);
      EXPECT_FALSE(report.is_discarded()) << got;
      if (!report.is_discarded()) {
        EXPECT_EQ(report["exit_status"], c.Status);
      }
    } else {
      const std::string line = "escheck_run_exit_status " + std::to_string(c.Status) + "\n";
      EXPECT_THAT(got, HasSubstr(line));
      EXPECT_EQ(got.find("\nescheck_run_exit_status "), got.rfind("\nescheck_run_exit_status "))
          << got;
    }
    if (!c.OtherFails) {
      const std::string text = escheck::testing::ReadFile(other);
      EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("\"exit_status\": 0"),
                                         HasSubstr("escheck_run_exit_status 0\n")));
    }
  }
  std::filesystem::remove_all(dir);
}

// The report shows what the state file holds once the run is over: the new
// state when it was replaced, even where its directory could not be synced
// (the run still fails: that state may not survive a power loss), and the
// old one when it could not be replaced.
TEST(RunOutcomeTest, TheFiguresFollowTheStateFile) {
  escheck::testing::ScopedZone zone("Asia/Shanghai");
  struct Case {
    const char* Name;
    toolbelt::DirectorySync Sync;  // the state's write is the run's first
    bool StateDirMissing;
    int Status;
    const char* StateDay;  // in the report and in the file
    const char* Line;
    std::size_t DueShown;  // the state's days left unchecked are still due
  };
  static int syncs = 0;
  const Case cases[] = {
      {"replaced and synced", &::fsync, false, 0, "2026-12-16", nullptr, 0},
      {"replaced, its directory not synced",
       [](int fd) {
         if (syncs++ > 0) return ::fsync(fd);
         errno = EIO;
         return -1;
       },
       false, 1, "2026-12-16", "state not synced: cannot sync the directory of ", 0},
      {"not replaced", &::fsync, true, 1, "2026-12-14", "state not written: ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto dir =
        std::filesystem::temp_directory_path() / ("escheck-figures-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "state");
    CatchUpRun run;
    run.StatePath = (dir / "state" / "last-completed-day").string();
    run.Before = CatchUpState{{2026, 12, 14}, {}};
    std::ofstream(run.StatePath) << "2026-12-14\n";
    if (c.StateDirMissing) std::filesystem::remove_all(dir / "state");
    run.Plan = PlanCatchUp(run.Before, LocalDate{2026, 12, 16}, 7);
    RunReport r;
    r.CatchUp = true;
    r.Days = {doneDay("2026-12-15"), doneDay("2026-12-16")};
    RunOptions options;
    options.ReportPath = (dir / "r.json").string();
    RunOutcome o = DecideOutcome(r, run);
    ASSERT_TRUE(o.NextState);

    syncs = 0;
    escheck::testing::LogCapture log;
    const toolbelt::DirectorySync previous = toolbelt::SetDirectorySyncForTests(c.Sync);
    const int status = WriteOutcome(o, r, run, options);
    toolbelt::SetDirectorySyncForTests(previous);

    EXPECT_EQ(status, c.Status);
    const std::string report = escheck::testing::ReadFile(options.ReportPath);
    EXPECT_THAT(report, HasSubstr(std::string("\"state_day\": \"") + c.StateDay + "\""));
    EXPECT_THAT(report, HasSubstr("\"exit_status\": " + std::to_string(c.Status)));
    EXPECT_EQ(nlohmann::json::parse(report)["due_days"].size(), c.DueShown);
    if (!c.StateDirMissing) {
      EXPECT_EQ(escheck::testing::ReadFile(run.StatePath), std::string(c.StateDay) + "\n");
    }
    if (c.Line) {
      EXPECT_THAT(log.Text(), HasSubstr(c.Line));
    } else {
      EXPECT_EQ(log.Text(), "");
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace escheck
