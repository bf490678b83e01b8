// The run of one day's window: the scan with its checks, the dispatch of
// the requests for the missing ids, the optional second check of the
// requested ids, and the day's closing lines.
//
// Ownership: DayContext refers to what the run owns (the pool, the search
// client, the options and settings, the status line); it owns nothing.
//
// Thread contract: RunDay runs on the main thread; the checks run on their
// stage's threads.
#pragma once

#include "timed_tasks/escheck/cli.h"
#include "timed_tasks/escheck/index_side/index_side.h"
#include "timed_tasks/escheck/operator_files/run_report.h"
#include "timed_tasks/escheck/progress.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/search_node/index_target.h"
#include "timed_tasks/escheck/settings.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "toolbelt/mongodb/mongodb.h"

namespace escheck {

// Everything one day's window needs from the run.
struct DayContext {
  toolbelt::mongodb::MongodbSim& Mgo;
  EsClient& Client;
  const RunOptions& Options;
  const Settings& Config;
  Progress& Status;
  // What IndexName stands for: the checks ask each of its indices.
  const IndexTarget& Target;
  bool HoldRequests = false;  // the index itself is missing: send none
  // The index's side (--orphans, --counts): what the run learnt of the
  // index, or why it could not; null when not asked for.
  const toolbelt::Result<IndexAccess>* Index = nullptr;
  // What the store has shown, once a run, before orphans are deleted.
  DeletionProof* Proof = nullptr;
  // The store has been seen to hold the collection (asked at the first
  // empty day).
  bool CollectionSeen = false;
  // Every day the run checks: their id windows read their documents, so a
  // day's change window leaves them out, and a document is read once
  // however many of the run's days it touches.
  std::vector<DayWindow> RunWindows{};
};

// The index's side a run was asked for: orphans (by option or setting, and
// not with --counts), their deletion (never with --report-only), counts.
bool FindsOrphans(const Settings& settings, const RunOptions& options);
bool DeletesOrphans(const Settings& settings, const RunOptions& options);

// RunDay scans, checks and dispatches one window: steps 6 to 12 of a run;
// with --orphans it also lists the index's side of the day, and with
// --counts it only counts both sides.
// wasDue is set when a catch-up run checks a day that an earlier run did
// not complete.
DayStats RunDay(DayContext& ctx, const DayWindow& window,
                const std::optional<DueDay>& wasDue = std::nullopt);

}  // namespace escheck
