// The command line. A plain run takes no arguments; the options below are
// for operators and each is off unless given.
//
//   --day YYYY-MM-DD              check that local day instead of yesterday
//   --from YYYY-MM-DD --to YYYY-MM-DD
//                                 check each day of the range, in order
//   --report-only                 check, but send no request; log each missing id
//   --summary                     log a summary line after each closing line
//   --report FILE                 write a JSON report of the run (atomically)
//   --metrics-file FILE           write Prometheus textfile metrics (atomically)
//   --force                       send the requests even when the index is missing
//   --verify-after SECONDS        check the requested ids again that much later
//   --catch-up[=MAX_DAYS]         check every day since the state file's day
//   --accept-state                ... taking a state ahead of yesterday as of yesterday
//   --progress                    a status line on a terminal
//   --orphans                     also report the index's documents the store lacks
//   --delete-orphans              ... and delete them
//   --counts                      compare the day's counts only, hour by hour where they differ
//   --log-format text|json        the log's form
//   --check-setup                 check what such a run depends on, run nothing
//   --help, --version
//
// Thread contract: none; called once from main.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "timed_tasks/escheck/calendar.h"

namespace escheck {

// Exit statuses of the job.
inline constexpr int EXIT_RUN_OK = 0;
// The search node could not be reached at start, the window was not fully
// read, a request was dropped, too many ids were missing, the report could not
// be written, or another run holds the lock.
inline constexpr int EXIT_RUN_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;  // bad arguments or settings; no peer contacted

// What the operator asked for; the default is a plain run.
struct RunOptions {
  std::vector<LocalDate> Days;  // empty: yesterday
  bool ReportOnly = false;
  bool Summary = false;
  std::string ReportPath;
  std::string MetricsPath;
  bool Force = false;  // send requests even when the index is missing
  // Check the requested ids again this long after the dispatch.
  std::optional<std::chrono::milliseconds> VerifyAfter;
  std::optional<int> CatchUpDays;        // set: a catch-up run of at most this many days
  bool AcceptState = false;              // take a state ahead of yesterday as of yesterday
  bool Progress = false;                 // a status line, when standard error is a terminal
  std::optional<std::string> LogFormat;  // "text" or "json"; unset: the setting's
  bool Orphans = false;                  // list the index's days and report their orphans
  bool DeleteOrphans = false;            // ... and delete them
  bool Counts = false;                   // count each day on both sides, nothing more
  bool CheckSetup = false;               // check what the run would depend on, and stop
};

inline constexpr int DEFAULT_CATCH_UP_DAYS = 7;
inline constexpr int MAX_CATCH_UP_DAYS = 3660;

// ParseCommandLine returns the options of the run, or the exit status when
// the process should end now (after --help, --version or a bad argument).
std::variant<RunOptions, int> ParseCommandLine(int argc, char** argv);

}  // namespace escheck
