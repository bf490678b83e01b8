// Catch-up: the days a run must check so that none is missed while the host
// was down or a day kept failing, and the state file that remembers them.
//
// The state file is small text that a person can read and edit:
//
//   2026-12-16
//   # Days that have not completed; ...
//   due 2026-12-12 since 2026-12-17: not checked yet
//   due 2026-12-05 since 2026-12-06 tried 2026-12-16: too many missing ...
//   # The state ends here: ...
//
// Its first line is the newest day that catch-up has reached: every day up
// to it has been checked, and has completed unless a "due" line names it. A
// due day is checked again by later catch-up runs until it completes or an
// operator deletes its line; "since" is the local date of the first run it
// did not complete in, "tried" that of the last run that checked it (none
// for a day no run has checked, and in files written before it was kept).
// The due lines stand in the order catch-up runs check them, the longest
// waiting first; the last line says that nothing was cut off the file's end
// (a file with due lines and no such line is read, with a warning). With
// nothing due the file is the one line of a date, as it always was. Lines
// starting with # are comments. It is replaced atomically, so a run that is
// killed leaves the old state or the new one, never a mix.
//
// Thread contract: main thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timed_tasks/escheck/calendar.h"
#include "toolbelt/atomic_file.h"
#include "toolbelt/result.h"

namespace escheck {

// A day that has not completed, and so is still due.
struct DueDay {
  LocalDate Day;
  LocalDate Since;                 // the local date of the first run it did not complete in
  std::string Cause;               // why it did not complete, the last time it was tried
  std::optional<LocalDate> Tried;  // the local date of that last time; none if never
  bool operator==(const DueDay&) const = default;
};

struct CatchUpState {
  LocalDate Reached;        // every day up to it has been checked
  std::vector<DueDay> Due;  // in the order catch-up runs check them, each day once
  bool operator==(const CatchUpState&) const = default;
};

// NOT_CHECKED_YET is the cause of a due day no run has checked yet (more
// days were due than a run may check).
inline constexpr const char* NOT_CHECKED_YET = "not checked yet";

// The last line of a state the job writes with due days in it.
inline constexpr std::string_view STATE_END_LINE =
    "# The state ends here: a file without this line may have lost due days.";

// ParseState reads the state's text, in time linear in its length, and
// gives up when a stop is requested; path names the file in the error.
// whole, when given, tells whether the text ends as a state the job wrote
// (or has nothing due).
toolbelt::Result<CatchUpState> ParseState(std::string_view text, const std::string& path,
                                          bool* whole = nullptr);
// StateText is the text of state, as ParseState reads it.
std::string StateText(const CatchUpState& state);

// The most a state file may hold: far more than the due lines of decades.
inline constexpr std::size_t MAX_STATE_BYTES = 16 * 1024 * 1024;

// ReadState reads the state file: nullopt when there is none, an error when
// it cannot be read, is not a regular file (a link at the path is not
// followed), holds more than MAX_STATE_BYTES or is not in the form above.
// warning, when given, gets the line for a file that may have been cut.
toolbelt::Result<std::optional<CatchUpState>> ReadState(const std::string& path,
                                                        std::string* warning = nullptr);

// WriteState replaces the state file with state.
toolbelt::FileWrite WriteState(const std::string& path, const CatchUpState& state);

// One day a catch-up run checks.
struct PlannedDay {
  LocalDate Day;
  std::optional<DueDay> WasDue;  // set when an earlier run did not complete it
};

// The days a catch-up run checks, oldest first, and how many more are due.
struct CatchUpPlan {
  LocalDate Yesterday;
  std::vector<PlannedDay> Days;
  std::size_t Left = 0;                 // due, but beyond the run's most
  std::optional<LocalDate> StateAhead;  // the state's newest day, when after yesterday
  bool Refused = false;                 // ... and not taken as of yesterday: nothing is planned
};

// PlanCatchUp: yesterday whenever it is due, whatever else is, and besides
// it the max other due days that have waited longest. The due days are
// those the state names and the days after the state's newest that no run
// has checked. A day waits from the last run that tried it (its "tried"
// date), or, if no run has, from the day after it; of days that wait from
// the same date, the one earlier in the state goes first, which is the one
// tried earlier. A run that tries a day and fails puts it behind every day
// already waiting, and days that become due later wait from later dates,
// so a day due at a run with D other due days besides yesterday is checked
// within ceil(D / max) runs that go through their plan, however many run a
// night. Without a state, yesterday alone. A date of a try that has not
// come yet counts as one of last night's.
//
// A state whose newest day is after yesterday was moved by a run whose
// clock was ahead (or this run's is behind): a run does not plan with it
// unless the operator takes it as of yesterday, and then the days after
// yesterday are taken out of it and yesterday is checked.
CatchUpPlan PlanCatchUp(const std::optional<CatchUpState>& state, const LocalDate& yesterday,
                        int max, bool takeAheadAsOfYesterday = false);

// How one checked day ended.
struct DayResult {
  LocalDate Day;
  bool Completed = false;
  std::string Cause;  // when it did not complete
};

// NextState is the state after a run that followed plan and got results
// (in plan order; an interrupted run has fewer). Its newest day is the
// plan's yesterday, the last day that has ended. A completed day is no
// longer due; a day that did not complete is, tried today (the day after
// the plan's yesterday), and since today unless it already failed before;
// every day the run did not reach stays due as it was. With no results,
// it is the state as it stands before the run's checks.
CatchUpState NextState(const std::optional<CatchUpState>& before, const CatchUpPlan& plan,
                       const std::vector<DayResult>& results);

}  // namespace escheck
