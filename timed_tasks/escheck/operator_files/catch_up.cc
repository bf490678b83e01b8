#include "timed_tasks/escheck/operator_files/catch_up.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "toolbelt/atomic_file.h"
#include "toolbelt/bounded_read.h"
#include "toolbelt/fd.h"
#include "toolbelt/stop_signal.h"
#include "toolbelt/trusted_path.h"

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

// dayKey: a date as one number, for the set of days seen.
std::int64_t dayKey(const LocalDate& d) {
  return static_cast<std::int64_t>(d.Year) * 10000 + d.Month * 100 + d.Day;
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
// that has reached a later day (taken as of yesterday by the operator's
// choice) was moved by a run whose clock was ahead: what it checked after
// yesterday had not ended, so those days leave the state and yesterday is
// due again. A try dated after today counts as one of yesterday's night: a
// day tried under that clock goes behind the days that waited before, in
// the order of trying, but neither behind every day that becomes due until
// that date comes, nor behind yesterday, which would then hold up the days
// waiting with it when a run stops before it.
std::optional<CatchUpState> asOf(const std::optional<CatchUpState>& state,
                                 const LocalDate& yesterday) {
  if (!state) return std::nullopt;
  const LocalDate today = AddDays(yesterday, 1);
  CatchUpState seen;
  seen.Reached = yesterday < state->Reached ? AddDays(yesterday, -1) : state->Reached;
  for (DueDay d : state->Due) {
    if (yesterday < d.Day) continue;
    d.Since = std::min(d.Since, today);
    if (d.Tried && today < *d.Tried) d.Tried = yesterday;
    seen.Due.push_back(std::move(d));
  }
  return seen;
}

// waitingSince: the date from which a due day has waited to be checked.
LocalDate waitingSince(const DueDay& d) { return d.Tried ? *d.Tried : AddDays(d.Day, 1); }
LocalDate waitingSince(const PlannedDay& p) {
  return p.WasDue ? waitingSince(*p.WasDue) : AddDays(p.Day, 1);
}

// inTurn puts days, given in the order they joined the queue, in the order
// they are checked: the longest waiting first, and of those that have
// waited since the same date, the one that joined first (so that of two
// days tried on one night, the one tried earlier goes first, however many
// runs that night makes).
template <class T>
void inTurn(std::vector<T>& days) {
  std::stable_sort(days.begin(), days.end(),
                   [](const T& a, const T& b) { return waitingSince(a) < waitingSince(b); });
}

}  // namespace

toolbelt::Result<CatchUpState> ParseState(std::string_view text, const std::string& path,
                                          bool* whole) {
  std::optional<CatchUpState> state;
  std::unordered_set<std::int64_t> seen;  // each day once: the first line that names it
  bool ended = false;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNo;
    // A file of decades of due days is read in well under a second; a stop
    // still ends the reading.
    if (lineNo % 4096 == 0 && toolbelt::StopRequested() != 0) {
      return toolbelt::Error{"the state file " + path +
                             " was not read to its end: a stop was requested"};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == STATE_END_LINE) ended = true;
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
    if (seen.insert(dayKey(due->Day)).second) state->Due.push_back(std::move(*due));
  }
  if (!state) {
    return toolbelt::Error{"the state file " + path +
                           " does not hold one date (YYYY-MM-DD); correct or remove it"};
  }
  if (whole) *whole = ended || state->Due.empty();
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
  out += STATE_END_LINE;
  out += '\n';
  return out;
}

toolbelt::Result<std::optional<CatchUpState>> ReadState(const std::string& path,
                                                        std::string* warning) {
  const std::string cannot = "cannot read the state file " + path + ": ";
  auto file = toolbelt::ReadRegularFile(path, MAX_STATE_BYTES);
  if (!file) return toolbelt::Error{cannot + file.Err().Message};
  if (!*file) return std::optional<CatchUpState>();
  if ((*file)->More) {
    return toolbelt::Error{cannot + "larger than " + std::to_string(MAX_STATE_BYTES) +
                           " bytes; correct or remove it"};
  }
  // Whoever can write the state chooses which days a run checks, and can
  // make a run that checked nothing pass: only a state no other user could
  // have written, in a directory none could have put it in, is read.
  if (!toolbelt::TrustedFile((*file)->Seen)) {
    return toolbelt::Error{cannot + "another user can change it " +
                           toolbelt::OwnerAndMode((*file)->Seen) +
                           "; make it root's or the job's own, writable by its owner alone"};
  }
  {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    toolbelt::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return toolbelt::Error{cannot + "its directory: " + std::strerror(errno)};
    if (std::string fault = toolbelt::DirectoryFault(fd.Get(), dir); !fault.empty()) {
      return toolbelt::Error{cannot + fault};
    }
  }
  bool whole = true;
  auto state = ParseState((*file)->Text, path, &whole);
  if (!state) return state.Err();
  if (!whole && warning) {
    *warning = "warning: the state file " + path + " has due days but not its last line (\"" +
               std::string(STATE_END_LINE) +
               "\"): cut short by a hand edit, a copy or a restore, it may have lost due days "
               "from its end; the days the last runs left due are in their log "
               "(\"catch-up:\" lines) and reports";
  }
  return std::optional<CatchUpState>(std::move(*state));
}

toolbelt::FileWrite WriteState(const std::string& path, const CatchUpState& state) {
  return toolbelt::WriteFileAtomically(path, StateText(state));
}

CatchUpPlan PlanCatchUp(const std::optional<CatchUpState>& state, const LocalDate& yesterday,
                        int max, bool takeAheadAsOfYesterday) {
  CatchUpPlan plan;
  plan.Yesterday = yesterday;
  if (state && yesterday < state->Reached) {
    plan.StateAhead = state->Reached;
    // Which days were checked before they ended cannot be known from here.
    plan.Refused = !takeAheadAsOfYesterday;
    if (plan.Refused) return plan;
  }
  const std::optional<CatchUpState> seen = asOf(state, yesterday);
  // Every due day, in the order it joined the queue: the state's, then
  // those it has not reached.
  std::vector<PlannedDay> due;
  std::unordered_set<std::int64_t> named;
  if (seen) {
    for (const auto& d : seen->Due) {
      due.push_back({d.Day, d});
      named.insert(dayKey(d.Day));
    }
  }
  for (const LocalDate& d : unreached(seen, yesterday)) {
    if (!named.count(dayKey(d))) due.push_back({d, std::nullopt});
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
  inTurn(due);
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
  // The queue as it stood, in the order the days joined it: the state's,
  // then the days it had not reached.
  std::vector<DueDay> queue;
  std::unordered_map<std::int64_t, std::size_t> at;  // a day's place in queue
  auto join = [&](DueDay d) {
    if (at.emplace(dayKey(d.Day), queue.size()).second) queue.push_back(std::move(d));
  };
  if (seen) {
    for (const auto& d : seen->Due) join(d);
  }
  for (const LocalDate& d : unreached(seen, plan.Yesterday)) {
    join(DueDay{d, today, NOT_CHECKED_YET, std::nullopt});
  }
  // Each day tried tonight leaves its place; one that did not complete
  // joins again at the end, in the order of trying.
  std::vector<bool> left(queue.size(), false);
  std::vector<DueDay> tried;
  for (const auto& r : results) {
    auto it = at.find(dayKey(r.Day));
    DueDay d{r.Day, today, r.Cause, today};
    if (it != at.end()) {
      left[it->second] = true;
      const DueDay& was = queue[it->second];
      // A day no run had checked was not failing before this one.
      if (was.Cause != NOT_CHECKED_YET) d.Since = was.Since;
    }
    if (!r.Completed) tried.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (!left[i]) next.Due.push_back(std::move(queue[i]));
  }
  for (auto& d : tried) next.Due.push_back(std::move(d));
  inTurn(next.Due);
  // Yesterday, when it is still due, goes last: it waits from today, as the
  // days tried tonight do, and a later run tonight plans it besides the
  // days it counts, so none of those may find it ahead of them tomorrow.
  std::stable_partition(next.Due.begin(), next.Due.end(),
                        [&](const DueDay& d) { return d.Day != plan.Yesterday; });
  return next;
}

}  // namespace escheck
