// Catch-up: the days a run must check so that none is missed while the host
// was down, and the state file that remembers the last one that completed.
//
// The state file is one line, YYYY-MM-DD: the last local day whose run
// completed (its window read to the end and every request sent). It is
// replaced atomically, so a run that is killed leaves the old day or the new
// one, never a mix.
//
// Thread contract: main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/cli.h"
#include "toolbelt/result.h"

namespace escheck {

// ReadState reads the state file: nullopt when there is none, an error when
// it cannot be read or does not hold one date.
toolbelt::Result<std::optional<LocalDate>> ReadState(const std::string& path);

// WriteState replaces the state file with day.
toolbelt::Status WriteState(const std::string& path, const LocalDate& day);

// The days a catch-up run checks, oldest first, and how many more are due.
struct CatchUpPlan {
  std::vector<LocalDate> Days;
  std::size_t Left = 0;  // due, but beyond the run's most
};

// PlanCatchUp: every day after last up to yesterday, at most max of them,
// oldest first; yesterday alone when there is no last day.
CatchUpPlan PlanCatchUp(const std::optional<LocalDate>& last, const LocalDate& yesterday, int max);

}  // namespace escheck
