// What a run did, day by day, and its two written forms: the JSON run report
// and the Prometheus textfile metrics. Both files are written atomically (a
// temporary file in the same directory, then a rename).
//
// Thread contract: built and written on the main thread after the checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/check_stage.h"
#include "toolbelt/result.h"

namespace escheck {

inline constexpr std::array<const char*, 4> RULE_NAMES = {"extracttype", "sensitive", "dataging",
                                                          "infoformat"};

// The requested ids of a day, checked again after --verify-after.
struct Verification {
  std::size_t Requested = 0;
  std::size_t Indexed = 0;
  std::vector<std::string> StillMissing;
  std::optional<std::string> Failure;  // the second check could not be run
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
  CheckCounts Checks;
  std::size_t Sent = 0;
  std::size_t Dropped = 0;
  std::size_t Undelivered = 0;  // sent, but the target said no one listens
  bool LimitExceeded = false;
  bool RequestsHeld = false;           // none sent: the index itself is missing
  bool Aborted = false;                // the run ended in this day (its workers could not start)
  std::optional<std::string> Failure;  // why the window was not fully read
  std::vector<std::string> Missing;
  std::optional<Verification> Verified;  // after --verify-after

  // Read to its end with every request sent: a catch-up run may move past it.
  bool Completed() const {
    return !Failure && !Aborted && Dropped == 0 && Undelivered == 0 && !LimitExceeded &&
           !RequestsHeld;
  }
};

// The version of the report's layout; raised when a member changes meaning
// or goes away (new members do not raise it).
inline constexpr int REPORT_SCHEMA_VERSION = 1;

struct RunReport {
  std::int64_t StartedUnix = 0;
  double DurationSeconds = 0;
  int ExitStatus = 0;
  bool ReportOnly = false;
  std::string CheckMode;             // "head" or "mget"
  std::optional<std::string> Error;  // a failure that stopped the run before the days
  bool IndexMissing = false;         // the node answered 404 for the index itself
  bool CatchUp = false;
  std::optional<std::string> StateDay;  // catch-up: the state file's day after the run
  std::vector<DayStats> Days;
};

// SummaryLine is the one-line account of a day logged after its closing line.
std::string SummaryLine(const DayStats& d);

std::string ReportJson(const RunReport& r);

// MetricsText renders the counters of the run (summed over its days);
// lastSuccess is the Unix second of the last run that exited 0 and was not
// report-only, if known.
std::string MetricsText(const RunReport& r, std::optional<std::int64_t> lastSuccess);

// LastSuccessFrom reads the last-success timestamp from an earlier metrics
// file, if it has one.
std::optional<std::int64_t> LastSuccessFrom(const std::string& path);

// WriteFileAtomically replaces path with text, never leaving a half-written file.
toolbelt::Status WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace escheck
