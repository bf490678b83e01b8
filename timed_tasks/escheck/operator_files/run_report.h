// operator_files/: what the run leaves for its operator and reads back
// from the last one: the report and the metrics (run_report), the catch-up
// state (catch_up) and the lock that keeps two runs apart (run_lock).
//
// What a run did, day by day, and its two written forms: the JSON run report
// and the Prometheus textfile metrics. Both are rendered from the run's
// outcome (run_outcome.h), decided once when everything is final.
//
// Thread contract: built and written on the main thread after the checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/index_side/index_findings.h"
#include "timed_tasks/escheck/operator_files/catch_up.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"
#include "timed_tasks/escheck/tallies/missing_ranges.h"

namespace escheck {

// The requested ids of a day, checked again after --verify-after.
struct Verification {
  std::size_t Requested = 0;
  std::size_t Indexed = 0;
  MissingIds StillMissing;
  std::optional<std::string> Failure;  // the second check could not be run
  MissingIds StillStale;               // present, but still differing (CompareFields)
};

struct DayStats {
  std::string Date;  // YYYY-MM-DD, local
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string StartID;
  std::string EndID;
  std::int64_t Scanned = 0;
  std::array<std::int64_t, 4> Rejected{};  // by rule, in RULE_NAMES order
  std::int64_t Candidates = 0;
  std::int64_t Undecodable = 0;  // documents stepped over: they could not be decoded
  std::int64_t Resumes = 0;      // times the scan went on after its cursor failed
  CheckCounts Checks;
  // Checks the node refused (401, 403): the job's credentials or their
  // privileges are wrong, and nothing of the day was checked by them.
  std::size_t Refused = 0;
  // The share of the candidates whose checks may fail (MaxFailedCheckShare)
  // for the day to complete.
  double MaxFailedShare = 1;
  std::size_t Sent = 0;
  std::size_t Dropped = 0;
  std::size_t Undelivered = 0;         // sent, but the target said no one listens
  std::int64_t MaxRequests = 0;        // when LimitExceeded or StaleWaiting: the limit
  bool LimitExceeded = false;          // more ids missing than MaxRequests: none sent
  std::size_t StaleWaiting = 0;        // stale copies MaxRequests left no room for: not sent
  bool RequestsHeld = false;           // none sent: the index itself is missing
  bool Aborted = false;                // the run ended in this day (its workers could not start)
  bool Interrupted = false;            // a stop was requested before the day was done
  bool ReadToEnd = false;              // the window was read to its end
  std::optional<std::string> Failure;  // why the window was not fully read
  MissingIds Missing;
  MissingIds Stale;                     // copies that differ in a compared field, requested too
  bool Compared = false;                // CompareFields was set: stale copies were looked for
  std::optional<std::int64_t> Changed;  // with ChangedField: documents its query read
  // The runs of missing candidates, in time order; unset when the day's
  // checks were not all done (a stop, or a run that ended in it).
  std::optional<std::vector<MissingRange>> MissingRanges;
  std::optional<Verification> Verified;  // after --verify-after
  std::optional<DueDay> WasDue;          // catch-up: an earlier run did not complete it
  std::optional<IndexFindings> Index;    // --orphans: the index's side of the day
  std::optional<DayCounts> Counts;       // --counts
  bool CountsOnly = false;               // --counts: nothing was checked or requested
  // The window read no document while the store holds documents of the
  // days around it.
  bool EmptyAmongFull = false;

  // Completed: read to its end with every request sent. This one answer
  // moves the catch-up state, fills the report's "complete" and fails the run.
  bool Completed() const { return IncompleteCause().empty(); }
  // Why it did not complete, in a few words; empty when it did.
  std::string IncompleteCause() const;
  // ChecksFailedOverShare: more of the day's checks failed (refusals
  // aside) than MaxFailedShare allows.
  bool ChecksFailedOverShare() const;
};

// The version of the report's layout; raised when a member changes meaning
// or goes away (new members do not raise it).
inline constexpr int REPORT_SCHEMA_VERSION = 1;

// The facts of a run, gathered as it goes; what they come to is decided
// from them once (RunOutcome).
struct RunReport {
  std::int64_t StartedUnix = 0;
  double DurationSeconds = 0;
  bool ReportOnly = false;
  std::string CheckMode;  // "head" or "mget": the mode that ran
  std::vector<std::string> CompareFields;
  std::string ChangedField;          // empty: none
  std::optional<std::string> Error;  // a failure that stopped the run before or between days
  std::string IndexName;             // IndexName
  std::vector<std::string> Indices;  // what it stands for: the index, or an alias's indices
  // The index's documents without IndexTimeField (the index side only),
  // which no day lists; unset when not counted.
  std::optional<std::int64_t> WithoutTimeField;
  bool IndexMissing = false;  // the node answered 404 for the index itself
  bool RequestsHeld = false;  // ... and so no request is sent in this run
  bool CatchUp = false;
  int StopSignal = 0;  // the signal that stopped the run, or 0
  std::vector<DayStats> Days;
  std::int64_t LogLinesLost = 0;  // lines the log's descriptor did not take in time
  bool ReportAsked = false;       // --report: the findings are kept beside the log
};

// What a run comes to, rendered into both files.
struct OutcomeFigures {
  int ExitStatus = 0;
  std::optional<std::string> StateDay;  // catch-up: the state's newest day after the run
  std::vector<DueDay> Due;              // catch-up: the days still due after the run
  std::size_t DaysLeft = 0;             // catch-up: due days beyond this run's most
};

// SummaryLine is the one-line account of a day logged after its closing line.
std::string SummaryLine(const DayStats& d);

std::string ReportJson(const RunReport& r, const OutcomeFigures& o);

// MetricsText renders the counters of the run (summed over its days);
// lastSuccess is the Unix second of the last run that exited 0 and was not
// report-only, if known.
std::string MetricsText(const RunReport& r, const OutcomeFigures& o,
                        std::optional<std::int64_t> lastSuccess);

// The most of an earlier metrics file read back: far more than the job
// writes.
inline constexpr std::size_t MAX_METRICS_READ_BACK = 1024 * 1024;

// LastSuccessFrom reads the last-success timestamp from an earlier metrics
// file, if it has one: a regular file of root or the process's user that
// no one else can write, within its first MAX_METRICS_READ_BACK bytes, and
// not after now (Unix seconds).
std::optional<std::int64_t> LastSuccessFrom(const std::string& path, std::int64_t now);

// SignalName: "SIGTERM", "SIGINT", or "signal N".
std::string SignalName(int sig);

}  // namespace escheck
