#include "timed_tasks/escheck/run_outcome.h"

#include "toolbelt/atomic_file.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

using toolbelt::Log;

bool failed(const RunReport& r) {
  if (r.Error || r.RequestsHeld) return true;
  for (const auto& d : r.Days) {
    if (!d.Completed()) return true;
    if (d.Verified && (!d.Verified->StillMissing.empty() || d.Verified->Failure)) return true;
  }
  return false;
}

// The figures that show a catch-up state: its newest day and its due days.
void showState(OutcomeFigures& f, const std::optional<CatchUpState>& state) {
  f.StateDay = state ? std::optional<std::string>(DateText(state->Reached)) : std::nullopt;
  f.Due = state ? state->Due : std::vector<DueDay>();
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
    showState(o.Figures, catchUp->Before);
    o.Figures.Due = NextState(catchUp->Before, catchUp->Plan, {}).Due;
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
    if (toolbelt::Status st = WriteState(catchUp->StatePath, *outcome.NextState); !st) {
      Log("state not written:", st.Err().Message);
      lower();
      // The files say what the state file still holds.
      showState(outcome.Figures, catchUp->Before);
    }
  }
  std::optional<std::int64_t> lastSuccess;
  if (!options.MetricsPath.empty()) lastSuccess = LastSuccessFrom(options.MetricsPath);

  // Each file is written with the status as it stands; when one fails and
  // that lowers the status, the other is written again, so that both say
  // the status the process exits with. A file not asked for counts as
  // written.
  auto writeReport = [&] {
    if (options.ReportPath.empty()) return true;
    auto st =
        toolbelt::WriteFileAtomically(options.ReportPath, ReportJson(report, outcome.Figures));
    if (!st) Log("report not written:", st.Err().Message);
    return st.Ok();
  };
  auto writeMetrics = [&] {
    if (options.MetricsPath.empty()) return true;
    const bool success = outcome.Success && status == EXIT_RUN_OK;
    const auto last = success ? std::optional<std::int64_t>(report.StartedUnix) : lastSuccess;
    auto st = toolbelt::WriteFileAtomically(options.MetricsPath,
                                            MetricsText(report, outcome.Figures, last));
    if (!st) Log("metrics not written:", st.Err().Message);
    return st.Ok();
  };
  const int before = status;
  const bool reportOk = writeReport();
  const bool metricsOk = writeMetrics();
  if (!reportOk || !metricsOk) lower();
  if (status != before) {
    if (reportOk) writeReport();
    if (metricsOk) writeMetrics();
  }
  return status;
}

}  // namespace escheck
