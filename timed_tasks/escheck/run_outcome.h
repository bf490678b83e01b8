// RunOutcome: what a run comes to, decided once from its facts when
// everything is final: the exit status, how the catch-up state moves, and
// the figures the report and the metrics show. Writing the files is the
// run's last step (WriteOutcome); a file that cannot be written fails the
// run, and every file that is written says so.
//
// Thread contract: main thread only, after every other thread of the run
// has done its work.
#pragma once

#include <optional>
#include <string>

#include "timed_tasks/escheck/calendar.h"
#include "timed_tasks/escheck/cli.h"
#include "timed_tasks/escheck/operator_files/catch_up.h"
#include "timed_tasks/escheck/operator_files/run_report.h"

namespace escheck {

// A catch-up run's inputs: the state it read and the days it planned.
struct CatchUpRun {
  std::string StatePath;
  std::optional<CatchUpState> Before;
  CatchUpPlan Plan;
};

struct RunOutcome {
  OutcomeFigures Figures;                 // the exit status, and what the files show
  std::optional<CatchUpState> NextState;  // set when the state file is to be replaced
  bool Success = false;                   // exit 0 and not report-only: the last-success time moves
};

// DecideOutcome: a stop request gives 128 + its signal; a failure that ended
// the run early, a day that did not complete, requests held back for a
// missing index or a requested id still missing (or still stale) after
// --verify-after give 1;
// else 0. A catch-up run that may send requests moves its state over what it
// checked (see NextState); a report-only one leaves it, and its figures show
// the days due as they stand.
RunOutcome DecideOutcome(const RunReport& report, const std::optional<CatchUpRun>& catchUp);

// WriteOutcome replaces the state file, then writes the report and the
// metrics that options ask for, and returns the run's exit status: 1 when a
// run that was to exit 0 could not write one of them (and then the files
// that are written say 1).
int WriteOutcome(RunOutcome& outcome, const RunReport& report,
                 const std::optional<CatchUpRun>& catchUp, const RunOptions& options);

}  // namespace escheck
