#include "timed_tasks/escheck/operator_files/run_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "timed_tasks/escheck/build_info.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

constexpr const char* LAST_SUCCESS_METRIC = "escheck_last_success_timestamp_seconds";

DayStats totals(const RunReport& r) {
  DayStats t;
  for (const auto& d : r.Days) {
    t.Scanned += d.Scanned;
    for (std::size_t i = 0; i < t.Rejected.size(); ++i) t.Rejected[i] += d.Rejected[i];
    t.Candidates += d.Candidates;
    t.Undecodable += d.Undecodable;
    t.Resumes += d.Resumes;
    t.Checks.Present += d.Checks.Present;
    t.Checks.Absent += d.Checks.Absent;
    t.Checks.Stale += d.Checks.Stale;
    if (d.Changed) t.Changed = t.Changed.value_or(0) + *d.Changed;
    t.Checks.Failed += d.Checks.Failed;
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

nlohmann::json counters(const DayStats& d) {
  nlohmann::json rejected = nlohmann::json::object();
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) rejected[RULE_NAMES[i]] = d.Rejected[i];
  nlohmann::json causes = nlohmann::json::array();
  for (const auto& c : d.Checks.Causes) {
    causes.push_back({{"cause", c.Cause}, {"count", c.Count}, {"example", c.Example}});
  }
  nlohmann::json j = {{"scanned", d.Scanned},          {"rejected", rejected},
                      {"candidates", d.Candidates},    {"present", d.Checks.Present},
                      {"undecodable", d.Undecodable},  {"scan_resumes", d.Resumes},
                      {"absent", d.Checks.Absent},     {"check_failed", d.Checks.Failed},
                      {"check_failures", causes},      {"requests_sent", d.Sent},
                      {"requests_dropped", d.Dropped}, {"requests_undelivered", d.Undelivered}};
  j["stale"] = d.Checks.Stale;
  j["changed"] = d.Changed.value_or(0);
  if (d.Verified) {
    j["verified"] = {{"requested", d.Verified->Requested},
                     {"indexed", d.Verified->Indexed},
                     {"still_missing", nlohmann::json::array()},  // see writeJson
                     {"still_stale", nlohmann::json::array()},
                     {"failure", d.Verified->Failure ? nlohmann::json(*d.Verified->Failure)
                                                     : nlohmann::json(nullptr)}};
  } else {
    j["verified"] = nullptr;
  }
  return j;
}

// Each range with its bounds as the log writes them and in Unix seconds.
nlohmann::json rangesJson(const std::optional<std::vector<MissingRange>>& ranges) {
  if (!ranges) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const MissingRange& r : *ranges) {
    out.push_back({{"from", toolbelt::Rfc3339Text(r.From)},
                   {"to", toolbelt::Rfc3339Text(r.To)},
                   {"from_unix", r.From},
                   {"to_unix", r.To},
                   {"candidates", r.Candidates}});
  }
  return out;
}

std::size_t rangeCount(const DayStats& d) { return d.MissingRanges ? d.MissingRanges->size() : 0; }

nlohmann::json optionalText(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The report's id lists are written straight from their lists, never put
// into the document: as JSON values a million ids would cost some 110 bytes
// each (the value, its string and the string's block), and the text another
// 36 each twice over while it grew. The document holds an empty array where
// each list goes; the lists are found by those arrays' addresses.
using IdLists = std::map<const nlohmann::json*, const MissingIds*>;

std::string textOf(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// writeJson writes v as nlohmann::json's dump(2) does, handing out each piece
// of text in turn, with the lists in their places.
template <class Out>
void writeJson(const nlohmann::json& v, std::size_t depth, const IdLists& lists, Out& out) {
  const std::string outer(2 * depth, ' ');
  const std::string inner(2 * (depth + 1), ' ');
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
  if (auto list = lists.find(&v); list != lists.end()) {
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
    out(textOf(v));
  }
}

}  // namespace

std::string DayStats::IncompleteCause() const {
  if (Interrupted) return "interrupted";
  if (Aborted) return Failure.value_or("the run ended in this day");
  if (Failure) return "not fully read: " + *Failure;
  if (!ReadToEnd) return "not fully read";
  if (Undecodable > 0) return std::to_string(Undecodable) + " documents could not be decoded";
  if (RequestsHeld) return "requests held: the search index is missing";
  if (LimitExceeded) {
    return "too many missing documents: " + std::to_string(Missing.size() + Stale.size()) +
           " missing, MaxRequests " + std::to_string(MaxRequests);
  }
  if (Dropped > 0) return std::to_string(Dropped) + " re-index requests dropped";
  if (Undelivered > 0) return std::to_string(Undelivered) + " re-index requests not delivered";
  return "";
}

std::string SignalName(int sig) {
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == SIGINT) return "SIGINT";
  return "signal " + std::to_string(sig);
}

std::string SummaryLine(const DayStats& d) {
  // The changed and stale counts appear where their settings are on, so that
  // a run's summaries keep one form.
  std::string s = toolbelt::FormatOperands("summary: day", d.Date, "scanned", d.Scanned);
  if (d.Changed) s += toolbelt::FormatOperands(" changed", *d.Changed);
  s += toolbelt::FormatOperands(" rejected",
                                d.Rejected[0] + d.Rejected[1] + d.Rejected[2] + d.Rejected[3]);
  s += " (";
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    if (i) s += ' ';
    s += toolbelt::FormatOperands(RULE_NAMES[i], d.Rejected[i]);
  }
  s += ") ";
  s += toolbelt::FormatOperands("candidates", d.Candidates, "present", d.Checks.Present, "absent",
                                d.Checks.Absent);
  if (d.Compared) s += toolbelt::FormatOperands(" stale", d.Checks.Stale);
  s += toolbelt::FormatOperands(" failed", d.Checks.Failed, "sent", d.Sent, "dropped", d.Dropped,
                                "undelivered", d.Undelivered);
  if (d.LimitExceeded) s += " (request limit exceeded)";
  if (d.RequestsHeld) s += " (requests held: index missing)";
  if (d.Undecodable > 0) s += toolbelt::FormatOperands(" (undecodable", d.Undecodable) + ")";
  if (d.Resumes > 0) s += toolbelt::FormatOperands(" (resumed", d.Resumes) + ")";
  if (const std::size_t n = rangeCount(d); n > 0) {
    s += toolbelt::FormatOperands(" (missing ranges", n) + ")";
  }
  if (d.Failure) s += " (incomplete)";
  if (d.Interrupted) s += " (interrupted)";
  if (d.Verified) {
    s += toolbelt::FormatOperands(" verified", d.Verified->Indexed, "of", d.Verified->Requested);
  }
  return s;
}

std::string ReportJson(const RunReport& r, const OutcomeFigures& o) {
  const DayStats t = totals(r);
  nlohmann::json days = nlohmann::json::array();
  for (const auto& d : r.Days) {
    nlohmann::json day = counters(d);
    day["date"] = d.Date;
    day["window"] = {{"start", toolbelt::Rfc3339Text(d.Start)},
                     {"end", toolbelt::Rfc3339Text(d.End)},
                     {"start_unix", d.Start},
                     {"end_unix", d.End},
                     {"start_id", d.StartID},
                     {"end_id", d.EndID}};
    // The same "completed" that moves the catch-up state.
    day["complete"] = d.Completed();
    const std::string cause = d.IncompleteCause();
    day["incomplete_cause"] = cause.empty() ? nlohmann::json(nullptr) : nlohmann::json(cause);
    day["fully_read"] = d.ReadToEnd;
    day["interrupted"] = d.Interrupted;
    day["requests_held"] = d.RequestsHeld;
    day["failure"] = optionalText(d.Failure);
    day["request_limit_exceeded"] = d.LimitExceeded;
    day["due_since"] =
        d.WasDue ? nlohmann::json(DateText(d.WasDue->Since)) : nlohmann::json(nullptr);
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
    days.push_back(std::move(day));
  }
  nlohmann::json due = nlohmann::json::array();
  for (const auto& d : o.Due) {
    due.push_back(
        {{"date", DateText(d.Day)},
         {"since", DateText(d.Since)},
         {"tried", d.Tried ? nlohmann::json(DateText(*d.Tried)) : nlohmann::json(nullptr)},
         {"cause", d.Cause}});
  }
  nlohmann::json j = {{"schema_version", REPORT_SCHEMA_VERSION},
                      {"version", VERSION},
                      {"commit", COMMIT},
                      {"started", toolbelt::Rfc3339Text(r.StartedUnix)},
                      {"started_unix", r.StartedUnix},
                      {"duration_seconds", r.DurationSeconds},
                      {"exit_status", o.ExitStatus},
                      {"interrupted", r.StopSignal ? nlohmann::json(SignalName(r.StopSignal))
                                                   : nlohmann::json(nullptr)},
                      {"report_only", r.ReportOnly},
                      {"check_mode", r.CheckMode},
                      {"compare_fields", r.CompareFields},
                      {"changed_field", r.ChangedField.empty() ? nlohmann::json(nullptr)
                                                               : nlohmann::json(r.ChangedField)},
                      {"error", optionalText(r.Error)},
                      {"index_missing", r.IndexMissing},
                      {"catch_up", r.CatchUp},
                      {"state_day", optionalText(o.StateDay)},
                      {"due_days", due},
                      {"days_left", o.DaysLeft},
                      {"days", days},
                      {"totals", counters(t)}};
  IdLists lists;
  const nlohmann::json& reportDays = j.at("days");
  auto verified = [&lists](const nlohmann::json& at, const Verification& v) {
    lists[&at.at("verified").at("still_missing")] = &v.StillMissing;
    lists[&at.at("verified").at("still_stale")] = &v.StillStale;
  };
  for (std::size_t i = 0; i < r.Days.size(); ++i) {
    const nlohmann::json& day = reportDays.at(i);
    lists[&day.at("missing_ids")] = &r.Days[i].Missing;
    lists[&day.at("stale_ids")] = &r.Days[i].Stale;
    if (r.Days[i].Verified) verified(day, *r.Days[i].Verified);
  }
  if (t.Verified) verified(j.at("totals"), *t.Verified);
  // Measured first, so that the text is made once at its size.
  std::size_t size = 0;
  auto count = [&size](std::string_view piece) { size += piece.size(); };
  writeJson(j, 0, lists, count);
  std::string text;
  text.reserve(size + 1);
  auto append = [&text](std::string_view piece) { text += piece; };
  writeJson(j, 0, lists, append);
  text += '\n';
  return text;
}

std::string MetricsText(const RunReport& r, const OutcomeFigures& o,
                        std::optional<std::int64_t> lastSuccess) {
  DayStats t = totals(r);
  std::ostringstream out;
  auto gauge = [&](const char* name, const char* help, auto value) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n"
        << name << ' ' << value << '\n';
  };
  out << "# HELP escheck_info The job's version and check mode.\n# TYPE escheck_info gauge\n"
      << "escheck_info{version=\"" << VERSION << "\",check_mode=\"" << r.CheckMode << "\"} 1\n";
  gauge("escheck_documents_scanned", "Documents read from the run's windows.", t.Scanned);
  out << "# HELP escheck_documents_rejected Documents dropped by each field rule.\n"
      << "# TYPE escheck_documents_rejected gauge\n";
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
  gauge("escheck_documents_changed",
        "Documents read because their change time lies in the day though created earlier "
        "(ChangedField).",
        t.Changed.value_or(0));
  gauge("escheck_checks_failed", "Checks that could not be made (counted as missing).",
        t.Checks.Failed);
  if (!t.Checks.Causes.empty()) {
    out << "# HELP escheck_checks_failed_by_cause Checks that could not be made, by cause.\n"
        << "# TYPE escheck_checks_failed_by_cause gauge\n";
    for (const auto& c : t.Checks.Causes) {
      out << "escheck_checks_failed_by_cause{cause=\"" << c.Cause << "\"} " << c.Count << '\n';
    }
  }
  gauge("escheck_requests_sent", "Re-index requests sent.", t.Sent);
  gauge("escheck_requests_dropped", "Re-index requests that could not be sent.", t.Dropped);
  gauge("escheck_requests_undelivered",
        "Re-index requests sent to a port where no one listened (port unreachable).",
        t.Undelivered);
  std::size_t ranges = 0;
  for (const auto& d : r.Days) ranges += rangeCount(d);
  gauge("escheck_missing_ranges",
        "Runs of at least 10 consecutive candidates, in id time order, all missing.", ranges);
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
  gauge("escheck_index_missing", "1 when the node answered 404 for the index itself.",
        r.IndexMissing ? 1 : 0);
  gauge("escheck_run_report_only", "1 when the run sent no request by design (--report-only).",
        r.ReportOnly ? 1 : 0);
  gauge("escheck_run_duration_seconds", "How long the run took.", r.DurationSeconds);
  const auto incomplete =
      std::count_if(r.Days.begin(), r.Days.end(), [](const DayStats& d) { return !d.Completed(); });
  gauge("escheck_days_checked", "Days the run checked.", r.Days.size());
  gauge("escheck_days_incomplete", "Days of the run that did not complete.", incomplete);
  if (r.CatchUp) {
    gauge("escheck_days_due", "Catch-up: days still due after the run.", o.Due.size());
  }
  gauge("escheck_run_interrupted", "1 when a signal stopped the run before it was done.",
        r.StopSignal ? 1 : 0);
  gauge("escheck_run_exit_status", "Exit status of the run.", o.ExitStatus);
  gauge("escheck_run_timestamp_seconds", "When the run started.", r.StartedUnix);
  if (lastSuccess) {
    gauge(LAST_SUCCESS_METRIC,
          "When the last run that exited 0 and repaired (not report-only) started.", *lastSuccess);
  }
  return out.str();
}

std::optional<std::int64_t> LastSuccessFrom(const std::string& path) {
  // Only a file of ours is read back: opening a FIFO would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path);
  const std::string prefix = std::string(LAST_SUCCESS_METRIC) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      try {
        return std::stoll(line.substr(prefix.size()));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace escheck
