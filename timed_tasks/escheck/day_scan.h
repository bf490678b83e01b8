// The scan of one local day: its object-id window, the four field rules, the
// query's projection, and the walk of the cursor that hands each candidate
// to the check stage.
//
// Thread contract: ScanDay runs on the run's main thread and reads the
// cursor on a thread of its own; the rest are plain functions.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "timed_tasks/escheck/calendar.h"
#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/operator_files/progress.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/value.h"

namespace escheck {

inline constexpr const char* COLLECTION_NAME = "bidding";
inline constexpr const char* INDEX_NAME = "bidding";
inline constexpr std::int64_t POOL_SIZE = 10;
inline constexpr std::size_t CHECK_SLOTS = 15;
inline constexpr std::int64_t PROGRESS_EVERY = 10000;
// Documents the scan may read ahead of the filter (two of the store's batches).
inline constexpr std::size_t PREFETCH_DOCUMENTS = 200;

// The object-id range of one local day: [StartID, EndID).
struct DayWindow {
  std::int64_t Start = 0;  // Unix second of the day's local midnight
  std::int64_t End = 0;    // Unix second of the next day's local midnight
  std::string StartID;     // Start in lowercase hex, then sixteen zeros
  std::string EndID;
};

// WindowBetween builds the window from two Unix seconds.
DayWindow WindowBetween(std::int64_t start, std::int64_t end);

// YesterdayWindow is the window of the previous local calendar day, both
// bounds taken from one reading of the clock; YesterdayWindowAt is the same
// for a given instant.
DayWindow YesterdayWindow();
DayWindow YesterdayWindowAt(std::time_t now);

// WindowOf is the window of one local calendar date.
DayWindow WindowOf(const LocalDate& date);

// FailedRule tells which field rule rejects doc (1 to 4, in the order they
// are tested), or 0 when doc is a candidate:
//   1 extracttype is -1, 2 sensitive is "测试", 3 dataging is 1,
//   4 infoformat is 3.
int FailedRule(const toolbelt::Document& doc);

// PrepareDaySession points sess at db's "bidding" collection, with the
// window's filter on _id and the run's projection.
void PrepareDaySession(toolbelt::mongodb::MgoSess& sess, const std::string& db,
                       const DayWindow& window);

// What a scan read.
struct ScanResult {
  std::int64_t Count = 0;                  // documents read
  std::array<std::int64_t, 4> Rejected{};  // by the rule that failed first
  std::int64_t Candidates = 0;
  std::optional<toolbelt::Error> Failure;  // set when the window was not read to its end
  bool Interrupted = false;                // a stop was requested before the end
};

// ScanDay walks query, logs progress every PROGRESS_EVERY documents, and
// hands each candidate to checks. The cursor is read on a thread of its own,
// which hands the documents over a store batch at a time, at most
// PREFETCH_DOCUMENTS ahead besides the batch it is reading. progress, when
// given, is told as it goes. A stop request ends the scan at once, even
// while the store is slow to answer: the reader is then left to the
// process's exit.
ScanResult ScanDay(toolbelt::mongodb::MgoIter query, CheckStage& checks,
                   Progress* progress = nullptr);

}  // namespace escheck
