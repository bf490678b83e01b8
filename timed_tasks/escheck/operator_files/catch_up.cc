#include "timed_tasks/escheck/operator_files/catch_up.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "toolbelt/atomic_file.h"
#include "toolbelt/bounded_read.h"

namespace escheck {
namespace {

constexpr std::string_view DUE_PREFIX = "due ";
constexpr std::string_view SINCE = " since ";
constexpr std::string_view TRIED = " tried ";
constexpr std::size_t MAX_CAUSE = 300;

// A cause is kept on one line of the file, and short.
std::string oneLine(std::string_view cause) {
  std::string out;
  for (char c : cause.substr(0, MAX_CAUSE)) {
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

std::optional<DueDay> parseDue(std::string_view line) {
  // due YYYY-MM-DD since YYYY-MM-DD[ tried YYYY-MM-DD][: cause]
  if (line.substr(0, DUE_PREFIX.size()) != DUE_PREFIX) return std::nullopt;
  line.remove_prefix(DUE_PREFIX.size());
  if (line.size() < 10 + SINCE.size() + 10 || line.substr(10, SINCE.size()) != SINCE) {
    return std::nullopt;
  }
  auto day = ParseDate(line.substr(0, 10));
  auto since = ParseDate(line.substr(10 + SINCE.size(), 10));
  if (!day || !since) return std::nullopt;
  std::string_view rest = line.substr(10 + SINCE.size() + 10);
  DueDay due{*day, *since, "", std::nullopt};
  if (rest.substr(0, TRIED.size()) == TRIED) {
    rest.remove_prefix(TRIED.size());
    if (rest.size() < 10) return std::nullopt;
    due.Tried = ParseDate(rest.substr(0, 10));
    if (!due.Tried) return std::nullopt;
    rest.remove_prefix(10);
  }
  if (rest.empty()) return due;
  if (rest.substr(0, 2) != ": ") return std::nullopt;
  due.Cause = std::string(rest.substr(2));
  return due;
}

// addDue puts d among the due days, oldest first, unless its day is there.
void addDue(std::vector<DueDay>& due, DueDay d) {
  auto at = std::lower_bound(due.begin(), due.end(), d.Day,
                             [](const DueDay& x, const LocalDate& day) { return x.Day < day; });
  if (at != due.end() && at->Day == d.Day) return;
  due.insert(at, std::move(d));
}

// unreached: the days after the state's newest up to yesterday, which no
// run has checked; without a state, yesterday.
std::vector<LocalDate> unreached(const std::optional<CatchUpState>& state,
                                 const LocalDate& yesterday) {
  if (!state) return {yesterday};
  std::vector<LocalDate> days;
  for (LocalDate d = AddDays(state->Reached, 1); d <= yesterday; d = AddDays(d, 1)) {
    days.push_back(d);
  }
  return days;
}

// asOf is the state as a run whose yesterday is given must see it. A state
// that has reached a later day was moved by a run whose clock was ahead:
// what it checked after yesterday had not ended, so those days leave the
// state and yesterday is due again. Dates that have not come yet count as
// today: a day tried under that clock goes behind the days waiting now, but
// not behind every day that becomes due until that date comes.
std::optional<CatchUpState> asOf(const std::optional<CatchUpState>& state,
                                 const LocalDate& yesterday) {
  if (!state) return std::nullopt;
  const LocalDate today = AddDays(yesterday, 1);
  CatchUpState seen;
  seen.Reached = yesterday < state->Reached ? AddDays(yesterday, -1) : state->Reached;
  for (DueDay d : state->Due) {
    if (yesterday < d.Day) continue;
    d.Since = std::min(d.Since, today);
    if (d.Tried) d.Tried = std::min(*d.Tried, today);
    seen.Due.push_back(std::move(d));
  }
  return seen;
}

// waitingSince: the date from which a due day has waited to be checked.
LocalDate waitingSince(const PlannedDay& p) {
  if (p.WasDue && p.WasDue->Tried) return *p.WasDue->Tried;
  return AddDays(p.Day, 1);
}

}  // namespace

toolbelt::Result<CatchUpState> ParseState(std::string_view text, const std::string& path) {
  std::optional<CatchUpState> state;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!state) {
      auto day = ParseDate(line);
      if (!day) break;
      state = CatchUpState{*day, {}};
      continue;
    }
    auto due = parseDue(line);
    if (!due) {
      return toolbelt::Error{"the state file " + path + " line " + std::to_string(lineNo) +
                             " is not \"due YYYY-MM-DD since YYYY-MM-DD [tried YYYY-MM-DD]: "
                             "cause\"; correct or remove it"};
    }
    addDue(state->Due, std::move(*due));
  }
  if (!state) {
    return toolbelt::Error{"the state file " + path +
                           " does not hold one date (YYYY-MM-DD); correct or remove it"};
  }
  return *state;
}

std::string StateText(const CatchUpState& state) {
  std::string out = DateText(state.Reached) + "\n";
  if (state.Due.empty()) return out;
  out +=
      "# Days that have not completed: catch-up runs check them again, the longest waiting "
      "first.\n"
      "# Delete a line to give its day up.\n";
  for (const auto& d : state.Due) {
    out += std::string(DUE_PREFIX) + DateText(d.Day) + std::string(SINCE) + DateText(d.Since);
    if (d.Tried) out += std::string(TRIED) + DateText(*d.Tried);
    if (!d.Cause.empty()) out += ": " + oneLine(d.Cause);
    out += '\n';
  }
  return out;
}

toolbelt::Result<std::optional<CatchUpState>> ReadState(const std::string& path) {
  const std::string cannot = "cannot read the state file " + path + ": ";
  auto file = toolbelt::ReadRegularFile(path, MAX_STATE_BYTES);
  if (!file) return toolbelt::Error{cannot + file.Err().Message};
  if (!*file) return std::optional<CatchUpState>();
  if ((*file)->More) {
    return toolbelt::Error{cannot + "larger than " + std::to_string(MAX_STATE_BYTES) +
                           " bytes; correct or remove it"};
  }
  auto state = ParseState((*file)->Text, path);
  if (!state) return state.Err();
  return std::optional<CatchUpState>(std::move(*state));
}

toolbelt::FileWrite WriteState(const std::string& path, const CatchUpState& state) {
  return toolbelt::WriteFileAtomically(path, StateText(state));
}

CatchUpPlan PlanCatchUp(const std::optional<CatchUpState>& state, const LocalDate& yesterday,
                        int max) {
  CatchUpPlan plan;
  plan.Yesterday = yesterday;
  if (state && yesterday < state->Reached) plan.StateAhead = state->Reached;
  const std::optional<CatchUpState> seen = asOf(state, yesterday);
  // Every due day: the state's, then those it has not reached.
  std::vector<PlannedDay> due;
  if (seen) {
    for (const auto& d : seen->Due) due.push_back({d.Day, d});
  }
  for (const LocalDate& d : unreached(seen, yesterday)) {
    if (std::none_of(due.begin(), due.end(), [&](const PlannedDay& p) { return p.Day == d; })) {
      due.push_back({d, std::nullopt});
    }
  }
  std::optional<PlannedDay> last;
  auto y =
      std::find_if(due.begin(), due.end(), [&](const PlannedDay& p) { return p.Day == yesterday; });
  if (y != due.end()) {
    last = *y;
    due.erase(y);
  }
  // The longest waiting first. A day tried tonight waits from tonight, behind
  // every day that was waiting, and a day that becomes due later waits from
  // a later date. No day ever moves ahead of a waiting day, and a run that
  // does not check it checks max of the days ahead of it: it is checked
  // within ceil(D / max) runs.
  std::sort(due.begin(), due.end(), [](const PlannedDay& a, const PlannedDay& b) {
    const LocalDate wa = waitingSince(a), wb = waitingSince(b);
    return wa < wb || (wa == wb && a.Day < b.Day);
  });
  const std::size_t older = std::min(due.size(), static_cast<std::size_t>(std::max(0, max)));
  plan.Days.assign(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(older));
  plan.Left = due.size() - older;
  std::sort(plan.Days.begin(), plan.Days.end(),
            [](const PlannedDay& a, const PlannedDay& b) { return a.Day < b.Day; });
  if (last) plan.Days.push_back(*last);
  return plan;
}

CatchUpState NextState(const std::optional<CatchUpState>& before, const CatchUpPlan& plan,
                       const std::vector<DayResult>& results) {
  const LocalDate today = AddDays(plan.Yesterday, 1);
  const std::optional<CatchUpState> seen = asOf(before, plan.Yesterday);
  CatchUpState next;
  next.Reached = plan.Yesterday;
  std::map<LocalDate, DueDay> due;
  if (seen) {
    for (const auto& d : seen->Due) due.emplace(d.Day, d);
  }
  for (const LocalDate& d : unreached(seen, plan.Yesterday)) {
    due.emplace(d, DueDay{d, today, NOT_CHECKED_YET, std::nullopt});
  }
  for (const auto& r : results) {
    if (r.Completed) {
      due.erase(r.Day);
      continue;
    }
    auto [it, added] = due.emplace(r.Day, DueDay{r.Day, today, r.Cause, today});
    // A day no run had checked was not failing before this one.
    if (!added && it->second.Cause == NOT_CHECKED_YET) it->second.Since = today;
    it->second.Cause = r.Cause;
    it->second.Tried = today;
  }
  for (auto& [day, d] : due) next.Due.push_back(std::move(d));
  return next;
}

}  // namespace escheck
