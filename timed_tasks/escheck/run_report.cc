/*
 * Turns a run's per-day counters into a one-line log summary, a JSON run report and Prometheus
 * textfile gauges, and writes such text to disk. ReportJson and MetricsText both build on totals,
 * which sums every day into one DayStats, and on counters, which renders one day's counters as
 * JSON. LastSuccessFrom reads back the last-success gauge that MetricsText wrote in an earlier
 * run, so the caller can carry it forward when the current run does not set a new one.
 * WriteFileAtomically writes a temporary file next to the target, syncs it and renames it over the
 * target.
 */
#include "timed_tasks/escheck/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "timed_tasks/escheck/build_info.h"
#include "toolbelt/common.h"
#include "toolbelt/log.h"

namespace escheck {
namespace {

// LastSuccessFrom finds its value by this same name, so the gauge written and the line searched
// for cannot drift apart.
constexpr const char* LAST_SUCCESS_METRIC = "escheck_last_success_timestamp_seconds";

// Adds up every counter over the days. Failure causes are merged by their Cause text in first-seen
// order, keeping the first day's Example: "timed out" with 2 on one day and 3 on the next gives a
// single entry with 5. Verified exists only if some day has it, and its Failure is never copied,
// so the totals' verified.failure is always null.
DayStats totals(const RunReport& r) {
  DayStats t;
  for (const auto& d : r.Days) {
    t.Scanned += d.Scanned;
    for (std::size_t i = 0; i < t.Rejected.size(); ++i) t.Rejected[i] += d.Rejected[i];
    t.Candidates += d.Candidates;
    t.Checks.Present += d.Checks.Present;
    t.Checks.Absent += d.Checks.Absent;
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
      t.Verified->StillMissing.insert(t.Verified->StillMissing.end(),
                                      d.Verified->StillMissing.begin(),
                                      d.Verified->StillMissing.end());
    }
  }
  return t;
}

// Rejected is keyed by RULE_NAMES, whose order the Rejected array follows, so index 3 becomes
// "infoformat". Absent optionals become JSON null rather than missing keys.
nlohmann::json counters(const DayStats& d) {
  nlohmann::json rejected = nlohmann::json::object();
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) rejected[RULE_NAMES[i]] = d.Rejected[i];
  nlohmann::json causes = nlohmann::json::array();
  for (const auto& c : d.Checks.Causes) {
    causes.push_back({{"cause", c.Cause}, {"count", c.Count}, {"example", c.Example}});
  }
  nlohmann::json j = {{"scanned", d.Scanned},          {"rejected", rejected},
                      {"candidates", d.Candidates},    {"present", d.Checks.Present},
                      {"absent", d.Checks.Absent},     {"check_failed", d.Checks.Failed},
                      {"check_failures", causes},      {"requests_sent", d.Sent},
                      {"requests_dropped", d.Dropped}, {"requests_undelivered", d.Undelivered}};
  if (d.Verified) {
    j["verified"] = {{"requested", d.Verified->Requested},
                     {"indexed", d.Verified->Indexed},
                     {"still_missing", d.Verified->StillMissing},
                     {"failure", d.Verified->Failure ? nlohmann::json(*d.Verified->Failure)
                                                     : nlohmann::json(nullptr)}};
  } else {
    j["verified"] = nullptr;
  }
  return j;
}

}  // namespace

// With Rejected {1,2,0,0} the total after "rejected" is 3, followed by the four per-rule counts in
// parentheses. The flag notes after it appear in a fixed order, and the verification note only
// when the day was checked again.
std::string SummaryLine(const DayStats& d) {
  std::string s =
      toolbelt::FormatOperands("summary: day", d.Date, "scanned", d.Scanned, "rejected",
                               d.Rejected[0] + d.Rejected[1] + d.Rejected[2] + d.Rejected[3]);
  s += " (";
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    if (i) s += ' ';
    s += toolbelt::FormatOperands(RULE_NAMES[i], d.Rejected[i]);
  }
  s += ") ";
  s += toolbelt::FormatOperands("candidates", d.Candidates, "present", d.Checks.Present, "absent",
                                d.Checks.Absent, "failed", d.Checks.Failed, "sent", d.Sent,
                                "dropped", d.Dropped, "undelivered", d.Undelivered);
  if (d.LimitExceeded) s += " (request limit exceeded)";
  if (d.RequestsHeld) s += " (requests held: index missing)";
  if (d.Failure) s += " (incomplete)";
  if (d.Verified) {
    s += toolbelt::FormatOperands(" verified", d.Verified->Indexed, "of", d.Verified->Requested);
  }
  return s;
}

// Each day gets counters plus its window, given both as RFC 3339 text and as Unix seconds, its ids
// and its flags. "complete" is simply the absence of Failure.
std::string ReportJson(const RunReport& r) {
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
    day["complete"] = !d.Failure.has_value();
    day["requests_held"] = d.RequestsHeld;
    day["failure"] = d.Failure ? nlohmann::json(*d.Failure) : nlohmann::json(nullptr);
    day["request_limit_exceeded"] = d.LimitExceeded;
    day["missing_ids"] = d.Missing;
    days.push_back(std::move(day));
  }
  nlohmann::json j = {
      {"schema_version", REPORT_SCHEMA_VERSION},
      {"version", VERSION},
      {"commit", COMMIT},
      {"started", toolbelt::Rfc3339Text(r.StartedUnix)},
      {"started_unix", r.StartedUnix},
      {"duration_seconds", r.DurationSeconds},
      {"exit_status", r.ExitStatus},
      {"report_only", r.ReportOnly},
      {"check_mode", r.CheckMode},
      {"error", r.Error ? nlohmann::json(*r.Error) : nlohmann::json(nullptr)},
      {"index_missing", r.IndexMissing},
      {"catch_up", r.CatchUp},
      {"state_day", r.StateDay ? nlohmann::json(*r.StateDay) : nlohmann::json(nullptr)},
      {"days", days},
      {"totals", counters(totals(r))}};
  // Dumps with a two-space indent. The replace handler puts U+FFFD in place of invalid UTF-8 in
  // strings instead of throwing, so a stray byte in an id cannot stop the report. The trailing
  // newline ends the file.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Every value comes from totals, so a multi-day catch-up run reports the sums, not the last day.
std::string MetricsText(const RunReport& r, std::optional<std::int64_t> lastSuccess) {
  DayStats t = totals(r);
  std::ostringstream out;
  // Writes one gauge in the text exposition format: a HELP line, a TYPE line, then the sample.
  auto gauge = [&](const char* name, const char* help, auto value) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n"
        << name << ' ' << value << '\n';
  };
  // The info metric carries its data in labels, with the constant value 1.
  out << "# HELP escheck_info The job's version and check mode.\n# TYPE escheck_info gauge\n"
      << "escheck_info{version=\"" << VERSION << "\",check_mode=\"" << r.CheckMode << "\"} 1\n";
  gauge("escheck_documents_scanned", "Documents read from the run's windows.", t.Scanned);
  out << "# HELP escheck_documents_rejected Documents dropped by each field rule.\n"
      << "# TYPE escheck_documents_rejected gauge\n";
  for (std::size_t i = 0; i < RULE_NAMES.size(); ++i) {
    out << "escheck_documents_rejected{rule=\"" << RULE_NAMES[i] << "\"} " << t.Rejected[i] << '\n';
  }
  gauge("escheck_candidates", "Documents checked against the index.", t.Candidates);
  gauge("escheck_documents_present", "Candidates found in the index.", t.Checks.Present);
  gauge("escheck_documents_absent", "Candidates the index does not hold.", t.Checks.Absent);
  gauge("escheck_checks_failed", "Checks that could not be made (counted as missing).",
        t.Checks.Failed);
  // HELP and TYPE are written only when there is at least one sample to follow them.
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
  // These gauges are present only when at least one day was checked again.
  if (t.Verified) {
    gauge("escheck_verified_requested", "Requested ids checked again after --verify-after.",
          t.Verified->Requested);
    gauge("escheck_verified_indexed", "Requested ids found indexed when checked again.",
          t.Verified->Indexed);
    gauge("escheck_verified_still_missing", "Requested ids still missing when checked again.",
          t.Verified->StillMissing.size());
  }
  gauge("escheck_index_missing", "1 when the node answered 404 for the index itself.",
        r.IndexMissing ? 1 : 0);
  gauge("escheck_run_report_only", "1 when the run sent no request by design (--report-only).",
        r.ReportOnly ? 1 : 0);
  gauge("escheck_run_duration_seconds", "How long the run took.", r.DurationSeconds);
  gauge("escheck_run_exit_status", "Exit status of the run.", r.ExitStatus);
  gauge("escheck_run_timestamp_seconds", "When the run started.", r.StartedUnix);
  // Written only when known; the test checks that no last_success line appears otherwise.
  if (lastSuccess) {
    gauge(LAST_SUCCESS_METRIC,
          "When the last run that exited 0 and repaired (not report-only) started.", *lastSuccess);
  }
  return out.str();
}

// A file that is missing or unreadable yields no lines, so the result is nullopt. The first line
// starting with the name and a space wins. A value stoll cannot parse also gives nullopt rather
// than an error.
std::optional<std::int64_t> LastSuccessFrom(const std::string& path) {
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

toolbelt::Status WriteFileAtomically(const std::string& path, const std::string& text) {
  // The pid in the name keeps two concurrent runs from sharing a temporary file. Keeping it in the
  // target's directory keeps the rename within one filesystem.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symlink at the temporary path. O_TRUNC empties a leftover file of the
  // same name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return toolbelt::Error{"cannot create " + tmp + ": " + std::strerror(errno)};
  const char* p = text.data();
  std::size_t left = text.size();
  // write may accept only part of the buffer, so the loop advances by what was written. EINTR
  // retries, and any other failure removes the temporary file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return toolbelt::Error{"cannot write " + tmp + ": " + err};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data is synced before the rename, so the target name never points at contents still only
  // in memory.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return toolbelt::Error{"cannot write " + tmp + ": " + std::strerror(errno)};
  }
  // On any failure before this point the old file at path is left as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return toolbelt::Error{"cannot rename " + tmp + " to " + path + ": " + err};
  }
  return {};
}

}  // namespace escheck
