#include "timed_tasks/escheck/run_outcome.h"

#include <new>

#include "toolbelt/atomic_file.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

using toolbelt::Log;

bool failed(const RunReport& r) {
  if (r.Error || r.RequestsHeld) return true;
  // A report-only run without a report says what it found in its log
  // alone: lines of it lost are findings lost.
  if (r.ReportOnly && !r.ReportAsked && r.LogLinesLost > 0) return true;
  for (const auto& d : r.Days) {
    if (!d.Completed()) return true;
    if (d.Verified && (!d.Verified->StillMissing.empty() || !d.Verified->StillStale.empty() ||
                       d.Verified->Failure)) {
      return true;
    }
    // Counts that differ are what a counting run is asked to find.
    if (d.Counts && d.Counts->Differ()) return true;
  }
  return false;
}

// The figures that show a catch-up state: its newest day and its due days.
void showState(OutcomeFigures& f, const std::optional<CatchUpState>& state) {
  f.StateDay = state ? std::optional<std::string>(DateText(state->Reached)) : std::nullopt;
  f.Due = state ? state->Due : std::vector<DueDay>();
}

// showStanding shows the state file as it stands, before this run: its
// newest day, and the days due as a run would see them, those no run has
// checked yet among them.
void showStanding(OutcomeFigures& f, const CatchUpRun& run) {
  showState(f, run.Before);
  f.Due = NextState(run.Before, run.Plan, {}).Due;
}

// logNotWritten says why a file of the run is not as it should be: not
// written, or replaced but not synced.
void logNotWritten(const char* what, const toolbelt::FileWrite& w) {
  Log(toolbelt::Severity::Error,
      std::string(what) + (w.Written() ? " not synced:" : " not written:"), w.Err().Message);
}

}  // namespace

RunOutcome DecideOutcome(const RunReport& report, const std::optional<CatchUpRun>& catchUp) {
  RunOutcome o;
  int& status = o.Figures.ExitStatus;
  if (report.StopSignal != 0) {
    status = 128 + report.StopSignal;
  } else {
    status = failed(report) ? EXIT_RUN_FAILED : EXIT_RUN_OK;
  }
  o.Success = status == EXIT_RUN_OK && !report.ReportOnly;
  if (!catchUp) return o;
  o.Figures.DaysLeft = catchUp->Plan.Left;

  if (report.ReportOnly) {
    // A report-only run repairs nothing, so the state file stays as it was;
    // the files show the days that are due as they stand, those no run has
    // checked yet among them.
    showStanding(o.Figures, *catchUp);
    return o;
  }
  std::vector<DayResult> results;
  for (const auto& d : report.Days) {
    if (auto day = ParseDate(d.Date)) results.push_back({*day, d.Completed(), d.IncompleteCause()});
  }
  CatchUpState next = NextState(catchUp->Before, catchUp->Plan, results);
  if (next != catchUp->Before) o.NextState = next;
  showState(o.Figures, next);
  return o;
}

int WriteOutcome(RunOutcome& outcome, const RunReport& report,
                 const std::optional<CatchUpRun>& catchUp, const RunOptions& options) {
  int& status = outcome.Figures.ExitStatus;
  auto lower = [&status] {
    if (status == EXIT_RUN_OK) status = EXIT_RUN_FAILED;
  };
  if (catchUp && outcome.NextState) {
    if (const toolbelt::FileWrite w = WriteState(catchUp->StatePath, *outcome.NextState); !w) {
      // Replaced but not synced, the file holds the new state, which a power
      // loss may still undo: the run fails, and the files say what the state
      // file holds.
      logNotWritten("state", w);
      lower();
      if (!w.Written()) showStanding(outcome.Figures, *catchUp);
    }
  }
  std::optional<std::int64_t> lastSuccess;
  if (!options.MetricsPath.empty())
    lastSuccess = LastSuccessFrom(options.MetricsPath, report.StartedUnix);

  // Each file is written with the status as it stands; when one fails and
  // that lowers the status, each that holds its text is written again, so
  // that both say the status the process exits with. A file not asked for
  // counts as written.
  auto writeReport = [&]() -> toolbelt::FileWrite {
    if (options.ReportPath.empty()) return {};
    auto w = [&] {
      // The report holds every id list of the run: a run whose lists took
      // most of its memory may have none left for their text.
      try {
        return toolbelt::WriteFileAtomically(options.ReportPath,
                                             ReportJson(report, outcome.Figures));
      } catch (const std::bad_alloc&) {
        return toolbelt::FileWrite::NotWritten(toolbelt::Error{"out of memory"});
      }
    }();
    if (!w) logNotWritten("report", w);
    return w;
  };
  auto writeMetrics = [&]() -> toolbelt::FileWrite {
    if (options.MetricsPath.empty()) return {};
    const bool success = outcome.Success && status == EXIT_RUN_OK;
    const auto last = success ? std::optional<std::int64_t>(report.StartedUnix) : lastSuccess;
    auto w = toolbelt::WriteFileAtomically(options.MetricsPath,
                                           MetricsText(report, outcome.Figures, last));
    if (!w) logNotWritten("metrics", w);
    return w;
  };
  // A file written in place (the process's own output, a device, a FIFO)
  // cannot be taken back, so it is written once and last, with the status
  // that the replaced files have left: the text a reader gets there is one
  // document, and says the status the process exits with unless the file
  // after it fails.
  const bool reportInPlace =
      !options.ReportPath.empty() && toolbelt::WritesInPlace(options.ReportPath);
  const bool metricsInPlace =
      !options.MetricsPath.empty() && toolbelt::WritesInPlace(options.MetricsPath);
  const int before = status;
  toolbelt::FileWrite reportWrite, metricsWrite;
  if (!reportInPlace) reportWrite = writeReport();
  if (!metricsInPlace) metricsWrite = writeMetrics();
  if (!reportWrite || !metricsWrite) lower();
  if (reportInPlace && !(reportWrite = writeReport())) lower();
  if (metricsInPlace && !(metricsWrite = writeMetrics())) lower();
  if (status != before) {
    if (!reportInPlace && reportWrite.Written()) (void)writeReport();
    if (!metricsInPlace && metricsWrite.Written()) (void)writeMetrics();
  }
  return status;
}

}  // namespace escheck
