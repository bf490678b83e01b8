/*
 * Turns a run's RunReport and OutcomeFigures into three outputs: a one-line summary for each day,
 * a JSON report, and text-format metric gauges. It also reads back the last-success time that an
 * earlier metrics file holds. Counters are summed over days by totals and indexCounts, and
 * counters renders a day or the totals with one set of members. ReportJson builds the document
 * with empty arrays where id lists belong and maps those arrays' addresses to the lists. writeJson
 * then walks the document twice, first to measure it and then to append, streaming the ids from
 * their lists.
 */
#include "timed_tasks/escheck/operator_files/run_report.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "timed_tasks/escheck/build_info.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/bounded_read.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"
#include "toolbelt/trusted_path.h"

namespace escheck {
namespace {

// MetricsText writes this name and LastSuccessFrom searches for it, so one run's value is found by
// the next through the same name.
constexpr const char* LAST_SUCCESS_METRIC = "escheck_last_success_timestamp_seconds";

// The figures of the index's side of days, summed without their ids.
struct IndexCounts {
  // Only counts are kept, because every id list is summed to its size in Add.
  std::int64_t Listed = 0;
  std::int64_t Orphans = 0;
  // One counter per field rule, in the order of RULE_NAMES, which counters and MetricsText use to
  // label them.
  std::array<std::int64_t, 4> Excluded{};
  // Set once any added day asked for deletion; the deletion gauges and members appear only then.
  bool DeleteAsked = false;
  std::int64_t Deleted = 0;
  std::int64_t NotDeleted = 0;
  std::int64_t Refused = 0;  // days whose deletion a guard refused

  // Folds in one day's findings, adding each list's size rather than its ids. Refused counts days,
  // adding one for each day whose DeleteRefused text is set, not one per document.
  void Add(const IndexFindings& i) {
    Listed += i.Listed;
    Orphans += static_cast<std::int64_t>(i.Orphans.size());
    for (std::size_t r = 0; r < Excluded.size(); ++r) {
      Excluded[r] += static_cast<std::int64_t>(i.ExcludedIndexed[r].size());
    }
    DeleteAsked = DeleteAsked || i.DeleteAsked;
    Deleted += static_cast<std::int64_t>(i.Deleted.size());
    NotDeleted += static_cast<std::int64_t>(i.NotDeleted());
    if (i.DeleteRefused) ++Refused;
  }
};

// The index's figures of one day, or of the run's days; unset when no day
// listed its index side.
std::optional<IndexCounts> indexCounts(const DayStats& d) {
  // Unset rather than zeroed, so counters leaves out the index members for a day that never listed
  // its index side.
  if (!d.Index) return std::nullopt;
  IndexCounts c;
  c.Add(*d.Index);
  return c;
}

// Stays unset until a day has an index side. For days with no index, Listed 5 and Listed 3, it
// returns Listed 8. If no day has one, the totals get no index members and MetricsText writes no
// index gauges.
std::optional<IndexCounts> indexCounts(const std::vector<DayStats>& days) {
  std::optional<IndexCounts> c;
  for (const auto& d : days) {
    if (!d.Index) continue;
    if (!c) c.emplace();
    c->Add(*d.Index);
  }
  return c;
}

// The content checks' counts of d added to t's: documents not comparable,
// by field, too large to read, stale copies that waited.
void addContentCounts(DayStats& t, const DayStats& d) {
  // Fields are merged by name with a linear search. The first day's example, store and index
  // values are kept and counts are added. Day one title 2 plus day two title 3 and body 1 gives
  // title 5 and body 1.
  t.Checks.NotComparable += d.Checks.NotComparable;
  for (const auto& f : d.Checks.NotComparableFields) {
    auto same =
        std::find_if(t.Checks.NotComparableFields.begin(), t.Checks.NotComparableFields.end(),
                     [&](const StaleField& x) { return x.Field == f.Field; });
    if (same == t.Checks.NotComparableFields.end()) {
      t.Checks.NotComparableFields.push_back(f);
    } else {
      same->Count += f.Count;
    }
  }
  // While the sum is still zero, the whole record of d is copied, example and size included. After
  // that only counts are added. Days with counts 0, 2 and 3 give 5, with the second day's example.
  if (t.Checks.TooLarge.Count == 0)
    t.Checks.TooLarge = d.Checks.TooLarge;
  else
    t.Checks.TooLarge.Count += d.Checks.TooLarge.Count;
  t.StaleWaiting += d.StaleWaiting;
}

// The content checks' members of a day's (or the totals') counters.
void contentJson(nlohmann::json& j, const DayStats& d) {
  // Shared by day entries and totals through counters, so both carry the same content members.
  j["not_comparable"] = d.Checks.NotComparable;
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& f : d.Checks.NotComparableFields) {
    fields.push_back({{"field", f.Field},
                      {"count", f.Count},
                      {"example", f.Example},
                      {"store", f.Store},
                      {"index", f.Index}});
  }
  j["not_comparable_fields"] = std::move(fields);
  const TooLargeCopies& big = d.Checks.TooLarge;
  // Example and size are written as null when the count is zero, so no example appears for an
  // empty count.
  j["too_large"] = {{"count", big.Count},
                    {"example", big.Count ? nlohmann::json(big.Example) : nlohmann::json(nullptr)},
                    {"size", big.Count ? nlohmann::json(big.Size) : nlohmann::json(nullptr)}};
  j["stale_waiting"] = d.StaleWaiting;
}

// Sums the counters of every day into one DayStats. Per-day facts such as Date, Failure or
// Interrupted keep their defaults, so only the counters of the result mean anything.
DayStats totals(const RunReport& r) {
  DayStats t;
  for (const auto& d : r.Days) {
    t.Scanned += d.Scanned;
    // Rules are added position by position, the same order as RULE_NAMES.
    for (std::size_t i = 0; i < t.Rejected.size(); ++i) t.Rejected[i] += d.Rejected[i];
    t.Candidates += d.Candidates;
    t.Undecodable += d.Undecodable;
    t.Resumes += d.Resumes;
    t.Checks.Present += d.Checks.Present;
    t.Checks.Absent += d.Checks.Absent;
    t.Checks.Stale += d.Checks.Stale;
    addContentCounts(t, d);
    // Changed stays unset unless some day had it set. counters then writes 0 either way.
    if (d.Changed) t.Changed = t.Changed.value_or(0) + *d.Changed;
    t.Checks.Failed += d.Checks.Failed;
    t.Refused += d.Refused;
    // Failure causes are merged by their text like the fields above. The first day's example of a
    // cause is kept.
    for (const auto& c : d.Checks.Causes) {
      auto same = std::find_if(t.Checks.Causes.begin(), t.Checks.Causes.end(),
                               [&](const FailureCause& x) { return x.Cause == c.Cause; });
      if (same == t.Checks.Causes.end()) {
        t.Checks.Causes.push_back(c);
      } else {
        same->Count += c.Count;
      }
    }
    t.Sent += d.Sent;
    t.Dropped += d.Dropped;
    t.Undelivered += d.Undelivered;
    // Only the whole-day figures are summed. Field, Failure and the hourly figures of Counts are
    // not carried into the totals.
    if (d.Counts) {
      if (!t.Counts) t.Counts.emplace();
      t.Counts->Day.Candidates += d.Counts->Day.Candidates;
      t.Counts->Day.Rejected += d.Counts->Day.Rejected;
      t.Counts->Day.Index += d.Counts->Day.Index;
    }
    // The verification's id lists are rebuilt by adding each day's ids through MissingIds::Add,
    // and the numeric figures are summed.
    if (d.Verified) {
      if (!t.Verified) t.Verified.emplace();
      t.Verified->Requested += d.Verified->Requested;
      t.Verified->Indexed += d.Verified->Indexed;
      for (const std::string id : d.Verified->StillMissing) t.Verified->StillMissing.Add(id);
      for (const std::string id : d.Verified->StillStale) t.Verified->StillStale.Add(id);
    }
  }
  return t;
}

// An unset text becomes JSON null, not an empty string.
nlohmann::json optionalText(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

nlohmann::json causesJson(const std::vector<FailureCause>& causes) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : causes) {
    out.push_back({{"cause", c.Cause}, {"count", c.Count}, {"example", c.Example}});
  }
  return out;
}

// Gives a day and the totals the same members, so a reader handles both alike. The index members
// are present only when index is set.
nlohmann::json counters(const DayStats& d, const std::optional<IndexCounts>& index) {
  nlohmann::json rejected = nlohmann::json::object();
  // Rejections become an object keyed by rule name, not a positional array.
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) rejected[RULE_NAMES[i]] = d.Rejected[i];
  nlohmann::json j = {{"scanned", d.Scanned},
                      {"rejected", rejected},
                      {"candidates", d.Candidates},
                      {"present", d.Checks.Present},
                      {"undecodable", d.Undecodable},
                      {"scan_resumes", d.Resumes},
                      {"absent", d.Checks.Absent},
                      {"check_failed", d.Checks.Failed},
                      {"check_refused", d.Refused},
                      {"check_failures", causesJson(d.Checks.Causes)},
                      {"requests_sent", d.Sent},
                      {"requests_dropped", d.Dropped},
                      {"requests_undelivered", d.Undelivered}};
  j["stale"] = d.Checks.Stale;
  contentJson(j, d);
  // Written as 0 when unset, unlike SummaryLine, which leaves the figure out.
  j["changed"] = d.Changed.value_or(0);
  if (index) {
    nlohmann::json excluded = nlohmann::json::object();
    for (std::size_t i = 0; i < RULE_NAMES.size(); ++i)
      excluded[RULE_NAMES[i]] = index->Excluded[i];
    j["listed"] = index->Listed;
    j["orphans"] = index->Orphans;
    j["excluded_indexed"] = excluded;
    j["orphans_deleted"] = index->Deleted;
    j["orphans_not_deleted"] = index->NotDeleted;
  }
  if (d.Counts) j["index_documents"] = d.Counts->Day.Index;
  if (d.Verified) {
    // The two empty arrays are placeholders. ReportJson maps their addresses to the verification's
    // id lists, and writeJson writes the ids there.
    j["verified"] = {{"requested", d.Verified->Requested},
                     {"indexed", d.Verified->Indexed},
                     {"still_missing", nlohmann::json::array()},  // see writeJson
                     {"still_stale", nlohmann::json::array()},
                     {"failure", optionalText(d.Verified->Failure)}};
  } else {
    j["verified"] = nullptr;
  }
  return j;
}

// Each range with its bounds as the log writes them and in Unix seconds.
nlohmann::json rangesJson(const std::optional<std::vector<MissingRange>>& ranges) {
  // Null when no ranges were computed, an empty array when they were and none were found.
  if (!ranges) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const MissingRange& r : *ranges) {
    // Each bound is written twice, as RFC 3339 text and as Unix seconds.
    out.push_back({{"from", toolbelt::Rfc3339Text(r.From)},
                   {"to", toolbelt::Rfc3339Text(r.To)},
                   {"from_unix", r.From},
                   {"to_unix", r.To},
                   {"candidates", r.Candidates}});
  }
  return out;
}

// A day whose ranges were not computed counts as 0, so summaries and gauges treat it like one with
// none.
std::size_t rangeCount(const DayStats& d) { return d.MissingRanges ? d.MissingRanges->size() : 0; }

// A label value as the text format writes one: backslash, quote and line
// end escaped.
std::string labelValue(const std::string& v) {
  // For example, a field named a"b becomes a\"b, and a line end becomes the two characters
  // backslash and n. Other characters pass unchanged.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The index's side of a day, ids and all.
nlohmann::json indexJson(const IndexFindings& i) {
  // Every id list of the index side is an empty placeholder here, filled in at write time.
  // fully_listed is true exactly when ListingFailure is unset.
  nlohmann::json excluded = nlohmann::json::object();
  for (std::size_t r = 0; r < RULE_NAMES.size(); ++r)
    excluded[RULE_NAMES[r]] = nlohmann::json::array();  // see writeJson
  nlohmann::json j = {{"field", i.Field},
                      {"listed", i.Listed},
                      {"fully_listed", !i.ListingFailure},
                      {"listing_failure", optionalText(i.ListingFailure)},
                      {"orphan_ids", nlohmann::json::array()},
                      {"held_elsewhere", i.HeldElsewhere},
                      {"unconfirmed", i.Unconfirmed},
                      {"confirm_failure", optionalText(i.ConfirmFailure)},
                      {"excluded_indexed_ids", excluded}};
  // Deletion is null when it was not asked, so a reader can tell "not asked" from "asked, nothing
  // deleted".
  if (i.DeleteAsked) {
    j["deletion"] = {{"deleted", nlohmann::json::array()},
                     {"back_in_store", nlohmann::json::array()},
                     {"gone", nlohmann::json::array()},
                     {"changed", nlohmann::json::array()},
                     {"limit_exceeded", i.DeleteLimitExceeded},
                     {"refused", optionalText(i.DeleteRefused)},
                     {"max_deletes", i.MaxDeletes},
                     {"failures", causesJson(i.DeleteFailures)}};
  } else {
    j["deletion"] = nullptr;
  }
  return j;
}

// differ comes from CountFigures::Differ, computed there and not here.
nlohmann::json figuresJson(const CountFigures& f) {
  return {{"store_candidates", f.Candidates},
          {"store_rejected", f.Rejected},
          {"index", f.Index},
          {"differ", f.Differ()}};
}

// Each hour repeats the day's four figures and adds its start as text and its bounds as Unix
// seconds.
nlohmann::json countsJson(const DayCounts& c) {
  nlohmann::json j = figuresJson(c.Day);
  j["field"] = c.Field;
  j["failure"] = optionalText(c.Failure);
  nlohmann::json hours = nlohmann::json::array();
  for (const auto& h : c.Hours) {
    nlohmann::json one = figuresJson(h.Figures);
    one["start"] = toolbelt::Rfc3339Text(h.Start);
    one["start_unix"] = h.Start;
    one["end_unix"] = h.End;
    hours.push_back(std::move(one));
  }
  j["hours"] = std::move(hours);
  return j;
}

// The report's id lists are written straight from their lists, never put
// into the document: as JSON values a million ids would cost some 110 bytes
// each (the value, its string and the string's block), and the text another
// 36 each twice over while it grew. The document holds an empty array where
// each list goes; the lists are found by those arrays' addresses.
using IdLists = std::map<const nlohmann::json*, const MissingIds*>;

// Compact output with non-ASCII characters kept as they are. Invalid UTF-8 is replaced with U+FFFD
// instead of making dump throw.
std::string textOf(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// writeJson writes v as nlohmann::json's dump(2) does, handing out each piece
// of text in turn, with the lists in their places.
template <class Out>
void writeJson(const nlohmann::json& v, std::size_t depth, const IdLists& lists, Out& out) {
  // depth sets the indent at two spaces per level. Out is any callable that takes one piece of
  // text, so one walk can either measure or append.
  const std::string outer(2 * depth, ' ');
  const std::string inner(2 * (depth + 1), ' ');
  // An empty container is written as its two brackets on one line, as dump does. Otherwise each
  // element gets its own line. At depth 1 with elements a and b this gives "[", newline, four
  // spaces, a, comma, newline, four spaces, b, newline, two spaces, "]".
  auto items = [&](char open, char close, std::size_t n, auto each) {
    if (n == 0) {
      out(std::string{open, close});
      return;
    }
    out(std::string{open, '\n'});
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out(",\n");
      out(inner);
      each(i);
    }
    out("\n");
    out(outer);
    out(std::string(1, close));
  };
  // Looked up before the type checks, because a placeholder is an empty array and would otherwise
  // print as "[]". The keys are element addresses, so v must be the document's own element; the
  // recursion passes references, never copies.
  if (auto list = lists.find(&v); list != lists.end()) {
    // One iterator walks the list, moved on at each call, because items calls each for 0 to n-1 in
    // order.
    auto id = list->second->begin();
    items('[', ']', list->second->size(), [&](std::size_t) {
      const std::string text = *id++;
      toolbelt::ObjectId unused;
      // An object id's digits need no escaping.
      if (AsObjectId(text, unused)) {
        out("\"");
        out(text);
        out("\"");
      } else {
        out(textOf(text));
      }
    });
  } else if (v.is_object()) {
    // Members are taken in items() order, which is also dump's order. The iterator is moved on
    // after each member for the same reason as id above.
    auto member = v.items().begin();
    items('{', '}', v.size(), [&](std::size_t) {
      out(textOf(member.key()));
      out(": ");
      writeJson(member.value(), depth + 1, lists, out);
      ++member;
    });
  } else if (v.is_array()) {
    items('[', ']', v.size(), [&](std::size_t i) { writeJson(v[i], depth + 1, lists, out); });
  } else {
    // Scalars such as numbers, booleans, null and strings go through dump, so their form matches
    // dump(2).
    out(textOf(v));
  }
}

// The content checks' metrics: documents not comparable, in all and by
// field, too large to read, stale copies that waited for a later run.
void contentMetrics(std::ostringstream& out, const DayStats& t) {
  // Each gauge is written with its HELP and TYPE lines followed by one unlabelled sample.
  auto gauge = [&](const char* name, const char* help, std::size_t value) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n"
        << name << ' ' << value << '\n';
  };
  gauge("escheck_documents_not_comparable",
        "Present candidates whose compared values could not all be compared (CompareFields).",
        t.Checks.NotComparable);
  // The header is skipped when no field is counted, so no metric family is left without samples.
  if (!t.Checks.NotComparableFields.empty()) {
    out << "# HELP escheck_fields_not_comparable Copies whose value of a compared field could not "
           "be compared, by field.\n# TYPE escheck_fields_not_comparable gauge\n";
    for (const auto& f : t.Checks.NotComparableFields) {
      out << "escheck_fields_not_comparable{field=\"" << labelValue(f.Field) << "\"} " << f.Count
          << '\n';
    }
  }
  gauge("escheck_documents_too_large",
        "Present candidates whose copy was too large to read, so not compared (CompareFields).",
        t.Checks.TooLarge.Count);
  gauge("escheck_stale_waiting",
        "Stale copies not requested because MaxRequests was reached with the missing first.",
        t.StaleWaiting);
}

}  // namespace

// Returns the first cause that applies, in a fixed order. A day that is both not fully read and
// has 3 undecodable documents reports only "not fully read: ...". An empty result means no cause
// was found.
std::string DayStats::IncompleteCause() const {
  if (Interrupted) return "interrupted";
  // An aborted day without a Failure text still gets a cause.
  if (Aborted) return Failure.value_or("the run ended in this day");
  if (Failure) return "not fully read: " + *Failure;
  if (!ReadToEnd) return "not fully read";
  if (Undecodable > 0) return std::to_string(Undecodable) + " documents could not be decoded";
  if (RequestsHeld) return "requests held: the search index is missing";
  if (LimitExceeded) {
    // With 120 missing, 5 stale and MaxRequests 100, this gives "too many missing documents: 120
    // missing and 5 stale, MaxRequests 100".
    return "too many missing documents: " + std::to_string(Missing.size()) + " missing" +
           (Stale.empty() ? "" : " and " + std::to_string(Stale.size()) + " stale") +
           ", MaxRequests " + std::to_string(MaxRequests);
  }
  if (StaleWaiting > 0) {
    return std::to_string(StaleWaiting) + " stale copies wait: MaxRequests " +
           std::to_string(MaxRequests);
  }
  if (Refused > 0) {
    return std::to_string(Refused) +
           " checks refused by the search node (the job's credentials "
           "or their privileges)";
  }
  if (ChecksFailedOverShare()) {
    char share[32];
    // %g drops trailing zeros: a share of 0.05 prints as "5 %".
    std::snprintf(share, sizeof(share), "%g %%", MaxFailedShare * 100);
    return std::to_string(Checks.Failed) + " of " + std::to_string(Candidates) +
           " checks failed, more than MaxFailedCheckShare (" + share + ")";
  }
  if (Dropped > 0) return std::to_string(Dropped) + " re-index requests dropped";
  if (Undelivered > 0) return std::to_string(Undelivered) + " re-index requests not delivered";
  // Index-side causes are reported only when no store-side cause applies.
  if (Index) {
    if (Index->ListingFailure) return "not fully listed: " + *Index->ListingFailure;
    if (Index->ConfirmFailure) {
      return std::to_string(Index->Unconfirmed) +
             " listed documents not confirmed: " + *Index->ConfirmFailure;
    }
    if (Index->DeleteRefused) return "orphans not deleted: " + *Index->DeleteRefused;
    if (Index->DeleteLimitExceeded) {
      return "too many orphans: " + std::to_string(Index->Orphans.size()) +
             " orphans, MaxDeletes " + std::to_string(Index->MaxDeletes);
    }
    if (!Index->DeleteFailures.empty()) {
      return std::to_string(Index->NotDeleted()) +
             " orphans not deleted: " + Index->DeleteFailures.front().Cause;
    }
  }
  // A failed count is the last cause checked, so any earlier cause hides it.
  if (Counts && Counts->Failure) return "not counted: " + *Counts->Failure;
  return "";
}

bool DayStats::ChecksFailedOverShare() const {
  // Refused checks have their own cause above, so they are taken out of the failed ones. std::min
  // keeps the unsigned subtraction from wrapping. For example, with Failed 12, Refused 4,
  // Candidates 100 and a share of 0.05, 8 > 5 holds. With no candidates the result is false.
  const std::size_t failed = Checks.Failed - std::min(Checks.Failed, Refused);
  return Candidates > 0 &&
         static_cast<double>(failed) > MaxFailedShare * static_cast<double>(Candidates);
}

std::string SignalName(int sig) {
  // Known stop signals are named; any other is given by number.
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  return "signal " + std::to_string(sig);
}

std::string SummaryLine(const DayStats& d) {
  // The changed and stale counts appear where their settings are on, so that
  // a run's summaries keep one form.
  std::string s = toolbelt::FormatOperands("summary: day", d.Date, "scanned", d.Scanned);
  if (d.Changed) s += toolbelt::FormatOperands(" changed", *d.Changed);
  // The total adds four rule positions, while the breakdown that follows runs over RULE_NAMES.
  s += toolbelt::FormatOperands(" rejected",
                                d.Rejected[0] + d.Rejected[1] + d.Rejected[2] + d.Rejected[3]);
  s += " (";
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    if (i) s += ' ';
    s += toolbelt::FormatOperands(RULE_NAMES[i], d.Rejected[i]);
  }
  s += ") ";
  s += toolbelt::FormatOperands("candidates", d.Candidates);
  // A counts-only run checked and sent nothing, so the line ends after its counts and markers.
  if (d.CountsOnly) {
    // Nothing was checked or sent: no figure of either is shown.
    if (d.Counts) s += toolbelt::FormatOperands(" index", d.Counts->Day.Index);
    if (d.Failure) s += " (incomplete)";
    if (d.Interrupted) s += " (interrupted)";
    return s;
  }
  s += toolbelt::FormatOperands(" present", d.Checks.Present, "absent", d.Checks.Absent);
  // Stale and not-comparable figures appear only when fields were compared, so they are not shown
  // as zeros.
  if (d.Compared) {
    s += toolbelt::FormatOperands(" stale", d.Checks.Stale, "not_comparable",
                                  d.Checks.NotComparable);
  }
  s += toolbelt::FormatOperands(" failed", d.Checks.Failed, "sent", d.Sent, "dropped", d.Dropped,
                                "undelivered", d.Undelivered);
  if (d.LimitExceeded) s += " (request limit exceeded)";
  if (d.StaleWaiting > 0) s += toolbelt::FormatOperands(" (stale waiting", d.StaleWaiting) + ")";
  if (d.RequestsHeld) s += " (requests held: index missing)";
  if (d.Undecodable > 0) s += toolbelt::FormatOperands(" (undecodable", d.Undecodable) + ")";
  if (d.Resumes > 0) s += toolbelt::FormatOperands(" (resumed", d.Resumes) + ")";
  // n is 0 both when no ranges were found and when none were computed, and then nothing is added.
  if (const std::size_t n = rangeCount(d); n > 0) {
    s += toolbelt::FormatOperands(" (missing ranges", n) + ")";
  }
  if (d.Failure) s += " (incomplete)";
  if (d.Interrupted) s += " (interrupted)";
  if (d.Verified) {
    s += toolbelt::FormatOperands(" verified", d.Verified->Indexed, "of", d.Verified->Requested);
  }
  if (d.Index) {
    s += toolbelt::FormatOperands(" listed", d.Index->Listed, "orphans", d.Index->Orphans.size(),
                                  "excluded_indexed", d.Index->ExcludedIndexedCount());
    if (d.Index->DeleteAsked) s += toolbelt::FormatOperands(" deleted", d.Index->Deleted.size());
    if (d.Index->ListingFailure) s += " (not fully listed)";
  }
  if (d.Counts) s += toolbelt::FormatOperands(" index", d.Counts->Day.Index);
  return s;
}

std::string ReportJson(const RunReport& r, const OutcomeFigures& o) {
  // Totals are computed once here and feed the "totals" member through counters.
  const DayStats t = totals(r);
  nlohmann::json days = nlohmann::json::array();
  for (const auto& d : r.Days) {
    // Each day gets only its own index figures, summed by the one-day indexCounts.
    nlohmann::json day = counters(d, indexCounts(d));
    day["date"] = d.Date;
    day["window"] = {{"start", toolbelt::Rfc3339Text(d.Start)},
                     {"end", toolbelt::Rfc3339Text(d.End)},
                     {"start_unix", d.Start},
                     {"end_unix", d.End},
                     {"start_id", d.StartID},
                     {"end_id", d.EndID}};
    // The same "completed" that moves the catch-up state.
    day["complete"] = d.Completed();
    // An empty cause is written as null, not as an empty string.
    const std::string cause = d.IncompleteCause();
    day["incomplete_cause"] = cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(cause);
    day["fully_read"] = d.ReadToEnd;
    day["interrupted"] = d.Interrupted;
    day["requests_held"] = d.RequestsHeld;
    day["failure"] = optionalText(d.Failure);
    day["request_limit_exceeded"] = d.LimitExceeded;
    // Null for a day that was not due.
    day["due_since"] =
        d.WasDue ? nlohmann::json(DateText(d.WasDue->Since)) : nlohmann::json(nullptr);
    // Both id arrays stay empty in the document; their addresses are mapped to the day's lists
    // below.
    day["missing_ids"] = nlohmann::json::array();  // see writeJson
    day["stale_ids"] = nlohmann::json::array();
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : d.Checks.StaleFields) {
      fields.push_back({{"field", f.Field},
                        {"count", f.Count},
                        {"example", f.Example},
                        {"store", f.Store},
                        {"index", f.Index}});
    }
    day["stale_fields"] = std::move(fields);
    day["missing_ranges"] = rangesJson(d.MissingRanges);
    day["index_side"] = d.Index ? indexJson(*d.Index) : nlohmann::json(nullptr);
    day["counts"] = d.Counts ? countsJson(*d.Counts) : nlohmann::json(nullptr);
    day["empty_among_full"] = d.EmptyAmongFull;
    days.push_back(std::move(day));
  }
  nlohmann::json due = nlohmann::json::array();
  // The state keeps its due days in the order they are checked; the report
  // lists them by date.
  std::vector<DueDay> byDate = o.Due;
  std::stable_sort(byDate.begin(), byDate.end(),
                   [](const DueDay& a, const DueDay& b) { return a.Day < b.Day; });
  for (const auto& d : byDate) {
    due.push_back(
        {{"date", DateText(d.Day)},
         {"since", DateText(d.Since)},
         {"tried", d.Tried ? nlohmann::json(DateText(*d.Tried)) : nlohmann::json(nullptr)},
         {"cause", d.Cause}});
  }
  nlohmann::json j = {
      {"schema_version", REPORT_SCHEMA_VERSION},
      {"version", VERSION},
      {"commit", COMMIT},
      {"started", toolbelt::Rfc3339Text(r.StartedUnix)},
      {"started_unix", r.StartedUnix},
      {"duration_seconds", r.DurationSeconds},
      {"exit_status", o.ExitStatus},
      {"interrupted",
       r.StopSignal ? nlohmann::json(SignalName(r.StopSignal)) : nlohmann::json(nullptr)},
      {"report_only", r.ReportOnly},
      {"check_mode", r.CheckMode},
      {"compare_fields", r.CompareFields},
      {"changed_field",
       r.ChangedField.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.ChangedField)},
      {"error", optionalText(r.Error)},
      {"index_name", r.IndexName},
      {"indices", r.Indices},
      {"index_documents_without_time_field",
       r.WithoutTimeField ? nlohmann::json(*r.WithoutTimeField) : nlohmann::json(nullptr)},
      {"index_missing", r.IndexMissing},
      {"catch_up", r.CatchUp},
      {"state_day", optionalText(o.StateDay)},
      {"due_days", due},
      {"days_left", o.DaysLeft},
      {"days", days},
      {"totals", counters(t, indexCounts(r.Days))}};
  // From here on j is only read. The map below keys on the addresses of its elements, so a change
  // that moved an element would lose its list.
  j["log_lines_lost"] = r.LogLinesLost;
  // The values point into r, and for the totals into t. Both outlive both writeJson walks.
  IdLists lists;
  // Position i in the days array is r.Days[i], because the days were pushed in order.
  const nlohmann::json& reportDays = j.at("days");
  // Maps a verification's two placeholders, for a day or for the totals, to its lists.
  auto verified = [&lists](const nlohmann::json& at, const Verification& v) {
    lists[&at.at("verified").at("still_missing")] = &v.StillMissing;
    lists[&at.at("verified").at("still_stale")] = &v.StillStale;
  };
  for (std::size_t i = 0; i < r.Days.size(); ++i) {
    const nlohmann::json& day = reportDays.at(i);
    lists[&day.at("missing_ids")] = &r.Days[i].Missing;
    lists[&day.at("stale_ids")] = &r.Days[i].Stale;
    if (r.Days[i].Verified) verified(day, *r.Days[i].Verified);
    // Index placeholders are mapped only where indexJson wrote them. Deletion arrays exist only
    // when DeleteAsked is set, so at() never misses.
    if (const auto& index = r.Days[i].Index) {
      const nlohmann::json& side = day.at("index_side");
      lists[&side.at("orphan_ids")] = &index->Orphans;
      for (std::size_t k = 0; k < RULE_NAMES.size(); ++k) {
        lists[&side.at("excluded_indexed_ids").at(RULE_NAMES[k])] = &index->ExcludedIndexed[k];
      }
      if (index->DeleteAsked) {
        const nlohmann::json& deletion = side.at("deletion");
        lists[&deletion.at("deleted")] = &index->Deleted;
        lists[&deletion.at("back_in_store")] = &index->BackInStore;
        lists[&deletion.at("gone")] = &index->Gone;
        lists[&deletion.at("changed")] = &index->Changed;
      }
    }
  }
  // The totals' lists belong to the local t, which lives until the text is built.
  if (t.Verified) verified(j.at("totals"), *t.Verified);
  // Measured first, so that the text is made once at its size.
  std::size_t size = 0;
  auto count = [&size](std::string_view piece) { size += piece.size(); };
  // The first walk only adds up the lengths of the pieces. It must see the same document and map
  // as the second, or the reserved size would be off.
  writeJson(j, 0, lists, count);
  std::string text;
  // One more byte is reserved for the closing newline.
  text.reserve(size + 1);
  auto append = [&text](std::string_view piece) { text += piece; };
  writeJson(j, 0, lists, append);
  text += '\n';
  return text;
}

std::string MetricsText(const RunReport& r, const OutcomeFigures& o,
                        std::optional<std::int64_t> lastSuccess) {
  // lastSuccess is taken as given, read earlier with LastSuccessFrom, and written only when set.
  DayStats t = totals(r);
  std::ostringstream out;
  auto gauge = [&](const char* name, const char* help, auto value) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n"
        << name << ' ' << value << '\n';
  };
  // A constant 1 that carries the version and check mode as labels.
  out << "# HELP escheck_info The job's version and check mode.\n# TYPE escheck_info gauge\n"
      << "escheck_info{version=\"" << VERSION << "\",check_mode=\"" << r.CheckMode << "\"} 1\n";
  gauge("escheck_documents_scanned", "Documents read from the run's windows.", t.Scanned);
  out << "# HELP escheck_documents_rejected Documents dropped by each field rule.\n"
      << "# TYPE escheck_documents_rejected gauge\n";
  // One sample per rule under a single header.
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    out << "escheck_documents_rejected{rule=\"" << RULE_NAMES[i] << "\"} " << t.Rejected[i] << '\n';
  }
  gauge("escheck_documents_undecodable",
        "Documents stepped over because they could not be decoded.", t.Undecodable);
  gauge("escheck_scan_resumes", "Times a scan went on after the store's cursor failed.", t.Resumes);
  gauge("escheck_candidates", "Documents checked against the index.", t.Candidates);
  gauge("escheck_documents_present", "Candidates found in the index (and up to date).",
        t.Checks.Present);
  gauge("escheck_documents_absent", "Candidates the index does not hold.", t.Checks.Absent);
  gauge("escheck_documents_stale",
        "Candidates whose index copy differs from the store in a compared field (CompareFields).",
        t.Checks.Stale);
  contentMetrics(out, t);
  gauge("escheck_documents_changed",
        "Documents read because their change time lies in the day though created earlier "
        "(ChangedField).",
        t.Changed.value_or(0));
  gauge("escheck_checks_failed", "Checks that could not be made (counted as missing).",
        t.Checks.Failed);
  // The per-cause family is written only when some cause was counted, as with the fields.
  if (!t.Checks.Causes.empty()) {
    out << "# HELP escheck_checks_failed_by_cause Checks that could not be made, by cause.\n"
        << "# TYPE escheck_checks_failed_by_cause gauge\n";
    for (const auto& c : t.Checks.Causes) {
      out << "escheck_checks_failed_by_cause{cause=\"" << c.Cause << "\"} " << c.Count << '\n';
    }
  }
  gauge("escheck_checks_refused",
        "Checks the search node refused (401, 403): the job's credentials or privileges.",
        t.Refused);
  gauge("escheck_requests_sent", "Re-index requests sent.", t.Sent);
  gauge("escheck_requests_dropped", "Re-index requests that could not be sent.", t.Dropped);
  gauge("escheck_requests_undelivered",
        "Re-index requests sent to a port where no one listened (port unreachable).",
        t.Undelivered);
  // Ranges are counted per day from the days themselves; totals does not sum them.
  std::size_t ranges = 0;
  for (const auto& d : r.Days) ranges += rangeCount(d);
  gauge("escheck_missing_ranges",
        "Runs of at least 10 consecutive candidates, in id time order, all missing.", ranges);
  // Verification gauges appear only when some day was checked again.
  if (t.Verified) {
    gauge("escheck_verified_requested", "Requested ids checked again after --verify-after.",
          t.Verified->Requested);
    gauge("escheck_verified_indexed", "Requested ids found indexed when checked again.",
          t.Verified->Indexed);
    gauge("escheck_verified_still_missing", "Requested ids still missing when checked again.",
          t.Verified->StillMissing.size());
    gauge("escheck_verified_still_stale",
          "Requested ids whose copy still differed from the store when checked again.",
          t.Verified->StillStale.size());
  }
  // All index gauges depend on some day having an index side.
  if (const std::optional<IndexCounts> index = indexCounts(r.Days)) {
    const IndexCounts& i = *index;
    gauge("escheck_index_documents_listed", "Index documents of the run's days, as listed.",
          i.Listed);
    gauge("escheck_documents_orphaned",
          "Index documents of the run's days whose id the store does not hold.", i.Orphans);
    out << "# HELP escheck_documents_excluded_indexed Documents a field rule excludes that the "
           "index holds, by rule.\n"
        << "# TYPE escheck_documents_excluded_indexed gauge\n";
    for (std::size_t k = 0; k < RULE_NAMES.size(); ++k) {
      out << "escheck_documents_excluded_indexed{rule=\"" << RULE_NAMES[k] << "\"} "
          << i.Excluded[k] << '\n';
    }
    // Deletion gauges appear only when some day asked for deletion, so their absence means "not
    // asked", not zero.
    if (i.DeleteAsked) {
      gauge("escheck_orphans_deleted", "Orphans deleted from the index.", i.Deleted);
      gauge("escheck_orphans_not_deleted", "Orphans that were to be deleted and were not.",
            i.NotDeleted);
      gauge("escheck_orphan_deletions_refused",
            "Days whose orphans were not deleted: nothing proved the store lacks them.", i.Refused);
    }
  }
  if (r.WithoutTimeField) {
    gauge("escheck_index_documents_without_time_field",
          "Index documents without IndexTimeField, which no day lists.", *r.WithoutTimeField);
  }
  if (t.Counts) {
    // Days are counted, not documents: each day whose own counts differ adds one.
    const auto differing = std::count_if(r.Days.begin(), r.Days.end(), [](const DayStats& d) {
      return d.Counts && d.Counts->Differ();
    });
    gauge("escheck_count_index_documents", "--counts: the index's documents of the run's days.",
          t.Counts->Day.Index);
    gauge("escheck_count_dates_differing",
          "--counts: days whose candidates and index documents differ.", differing);
  }
  gauge("escheck_index_missing", "1 when the node answered 404 for the index itself.",
        r.IndexMissing ? 1 : 0);
  gauge("escheck_run_report_only", "1 when the run sent no request by design (--report-only).",
        r.ReportOnly ? 1 : 0);
  gauge("escheck_run_duration_seconds", "How long the run took.", r.DurationSeconds);
  const auto incomplete =
      std::count_if(r.Days.begin(), r.Days.end(), [](const DayStats& d) { return !d.Completed(); });
  gauge("escheck_dates_checked", "Days the run checked.", r.Days.size());
  gauge("escheck_dates_incomplete", "Days of the run that did not complete.", incomplete);
  // Written only for catch-up runs, the only ones with days due.
  if (r.CatchUp) {
    gauge("escheck_dates_due", "Catch-up: days still due after the run.", o.Due.size());
  }
  gauge("escheck_run_interrupted", "1 when a signal stopped the run before it was done.",
        r.StopSignal ? 1 : 0);
  gauge("escheck_run_exit_status", "Exit status of the run.", o.ExitStatus);
  gauge("escheck_log_lines_lost",
        "Log lines lost because standard error took none of them in time.", r.LogLinesLost);
  gauge("escheck_run_timestamp_seconds", "When the run started.", r.StartedUnix);
  if (lastSuccess) {
    gauge(LAST_SUCCESS_METRIC,
          "When the last run that exited 0 and repaired (not report-only) started.", *lastSuccess);
  }
  return out.str();
}

std::optional<std::int64_t> LastSuccessFrom(const std::string& path, std::int64_t now) {
  // Only a file of ours is read back, through the one descriptor looked at:
  // opening a FIFO would wait for a writer. A file of ours is small; what
  // goes past that bound is not one, and is not read. One that another user
  // could have written (planted before the first run, say) would let them
  // choose the time that the alert on no recent success reads.
  auto file = toolbelt::ReadRegularFile(path, MAX_METRICS_READ_BACK);
  // The result is empty whenever the read gave nothing or the file fails TrustedFile, so any doubt
  // yields no value.
  if (!file || !*file || !toolbelt::TrustedFile((*file)->Seen)) return std::nullopt;
  // Both the name and the text get a leading newline so the name must open a line, even on the
  // first line. HELP and TYPE lines open with "#" and do not match. The trailing space rules out
  // longer names and labelled samples.
  const std::string prefix = "\n" + std::string(LAST_SUCCESS_METRIC) + " ";
  const std::string text = "\n" + (*file)->Text;
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  // For a line "escheck_last_success_timestamp_seconds 1000", from points at the 1 and lineEnd at
  // the newline after the last 0.
  const auto from = at + prefix.size();
  const auto lineEnd = text.find('\n', from);
  if (lineEnd == std::string::npos) return std::nullopt;  // cut off at the bound
  std::int64_t last = 0;
  const char* first = text.data() + from;
  const char* end = text.data() + lineEnd;
  // The whole remainder of the line must parse as an integer. Text such as "12x", "1.5" or an
  // empty value is rejected.
  const auto parsed = std::from_chars(first, end, last);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  // A success that has not happened yet was written under a clock that was
  // ahead, or by hand: it would keep the alert quiet until that time.
  if (last > now) return std::nullopt;
  return last;
}

}  // namespace escheck
