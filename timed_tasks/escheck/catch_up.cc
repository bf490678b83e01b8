/*
 * Reads and writes the one-date state file, and turns the last completed day into the days a run
 * must check.
 */
#include "timed_tasks/escheck/catch_up.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "timed_tasks/escheck/run_report.h"

namespace escheck {

toolbelt::Result<std::optional<LocalDate>> ReadState(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // A missing file means no state, so the first run checks yesterday only; any other open
    // failure is an error.
    if (errno == ENOENT) return std::optional<LocalDate>();
    return toolbelt::Error{"cannot read the state file " + path + ": " + std::strerror(errno)};
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string line = text.str();
  // Only one trailing newline is dropped, so two dates or a leading space still fail ParseDate.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::optional<LocalDate> day = ParseDate(line);
  if (!day) {
    return toolbelt::Error{"the state file " + path +
                           " does not hold one date (YYYY-MM-DD); correct or remove it"};
  }
  return day;
}

toolbelt::Status WriteState(const std::string& path, const LocalDate& day) {
  return WriteFileAtomically(path, DateText(day) + "\n");
}

CatchUpPlan PlanCatchUp(const std::optional<LocalDate>& last, const LocalDate& yesterday, int max) {
  CatchUpPlan plan;
  if (!last) {
    plan.Days.push_back(yesterday);
    return plan;
  }
  // A last day at or after yesterday yields no days; last 2025-02-20, yesterday 2025-03-02 and max
  // 2 give the 21st and 22nd, with Left 8.
  for (LocalDate d = AddDays(*last, 1); d <= yesterday; d = AddDays(d, 1)) {
    if (plan.Days.size() < static_cast<std::size_t>(max)) {
      plan.Days.push_back(d);
    } else {
      ++plan.Left;
    }
  }
  return plan;
}

}  // namespace escheck
