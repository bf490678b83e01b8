// --counts: a first pass over a long range. For each day the store's
// candidates and rejected documents, by the scan and the four field rules,
// against the index's documents of the day (a _count on the index time
// field's window); for a day that differs, the same for each of its hours,
// all in one _msearch of exact counts.
// No existence check, no request, no deletion.
//
// Equal counts do not prove the day whole: a missing document and an
// orphan cancel out. The full check (with --orphans) proves it.
//
// Thread contract: HourTally and CountOnly are filled on the scan's thread;
// CountIndexDay runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/index_side/index_findings.h"
#include "timed_tasks/escheck/index_side/index_time.h"
#include "timed_tasks/escheck/search_node/es_client.h"
#include "timed_tasks/escheck/store_side/day_scan.h"
#include "timed_tasks/escheck/store_side/scan_watch.h"
#include "toolbelt/result.h"

namespace escheck {

// The store's figures of each hour of a window (an hour of the clock from
// its start: a day that a clock change shortens or lengthens has 23 or 25),
// by the time in each document's object id.
class HourTally : public ScanWatch {
 public:
  explicit HourTally(const DayWindow& window);
  // Read counts one document the scan read (rule 0: a candidate).
  void Read(const toolbelt::ObjectId& id, int rule) override;
  // Every hour, with the store's figures and no index count yet.
  const std::vector<HourCounts>& Hours() const { return hours_; }

 private:
  std::int64_t start_;
  std::vector<HourCounts> hours_;
};

// CountOnly is the check stage of a counting run: it checks nothing.
class CountOnly : public CheckStage {
 public:
  toolbelt::Status Started() const override { return {}; }
  void Submit(toolbelt::Document) override {}
  std::size_t MissingCount() override { return 0; }
  MissingIds Finish() override { return {}; }
  CheckCounts Counts() override { return {}; }
};

// ParseCountAnswer reads a _count answer: its count, or an error when some
// shards failed or it has none.
toolbelt::Result<std::int64_t> ParseCountAnswer(const std::string& body);

// ParseHourCounts reads the _msearch answer that counts each of hours (an
// exact hits.total each); an error when one is missing, bounded only, or
// failed.
toolbelt::Result<std::vector<std::int64_t>> ParseHourCounts(const std::string& body,
                                                            std::size_t hours);

// HourLabel is how the log names hours[i]: its local time ("01:00"), and
// where the clocks went back, so that the day holds that time twice, its
// offset from UTC as well ("01:00 UTC+02:00").
std::string HourLabel(const std::vector<HourCounts>& hours, std::size_t i);

// CountIndexDay counts the index's documents of the window and, when they
// differ from the store's (day), of each hour of hours; then logs "counts:
// day D store C index I (...)" and a line for each hour that differs.
DayCounts CountIndexDay(EsClient& client, const std::string& index, const TimeField& field,
                        const DayWindow& window, const CountFigures& day,
                        const std::vector<HourCounts>& hours);

}  // namespace escheck
