// store_side/: the store's side of a day. The scan reads the day's window
// from the collection, applies the field rules and hands each candidate
// on; scan_position and scan_watch let it resume after a failed cursor,
// and read_ids keeps what it read for the index's side.
//
// The scan of one local day: its object-id window, the four field rules, the
// query's projection, and the walk of the cursor that hands each candidate
// to the check stage.
//
// Thread contract: ScanDay runs on the run's main thread and opens and reads
// the cursor on a thread of its own; the rest are plain functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/calendar.h"
#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/progress.h"
#include "timed_tasks/escheck/store_side/scan_position.h"
#include "timed_tasks/escheck/store_side/scan_watch.h"
#include "toolbelt/mongodb/mongodb.h"
#include "toolbelt/result.h"
#include "toolbelt/value.h"

namespace escheck {

// The defaults of the settings CollectionName and IndexName.
inline constexpr const char* COLLECTION_NAME = "bidding";
inline constexpr const char* INDEX_NAME = "bidding";

// The store's collection every query of the run reads (COLLECTION_NAME
// unless the settings name another). Process-wide: set once, on the main
// thread, before any other thread reads it, as the datagram endpoint is.
const std::string& CollectionName();
void SetCollectionName(std::string name);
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

// The rules' names, in the order FailedRule tests them (rule N is
// RULE_NAMES[N - 1]).
inline constexpr std::array<const char*, 4> RULE_NAMES = {"extracttype", "sensitive", "dataging",
                                                          "infoformat"};

// PrepareDaySession points sess at db's "bidding" collection, with the
// window's filter on _id and the run's projection: the ten fields the job
// reads, and those of extraFields (the compared fields) they lack.
void PrepareDaySession(toolbelt::mongodb::MgoSess& sess, const std::string& db,
                       const DayWindow& window, const std::vector<std::string>& extraFields = {});

// HoldsAnyIn tells whether the store holds a document in window, by one
// query for one _id; an error when the store could not be read. It waits on
// the store as long as the store takes: call it where a stop can leave it.
toolbelt::Result<bool> HoldsAnyIn(toolbelt::mongodb::MongodbSim& m, const std::string& db,
                                  const DayWindow& window);

// DayQuery: how a scan asks the store for its window. Both run on the scan's
// reader thread, never on the caller's: a store that does not answer holds
// the reader only.
struct DayQuery {
  // Open runs the window's query: every document, or with above set only
  // those whose _id is above it.
  std::function<toolbelt::mongodb::MgoIter(const std::optional<toolbelt::ObjectId>& above)> Open;
  // Count is the number of the window's documents, or with upTo set of
  // those whose _id is at most upTo.
  std::function<toolbelt::Result<std::int64_t>(const std::optional<toolbelt::ObjectId>& upTo)>
      Count;
};

// QueryDay asks m's db for the window, with PrepareDaySession's filter and
// projection. The functions keep what they need; m must outlive them.
DayQuery QueryDay(toolbelt::mongodb::MongodbSim& m, const std::string& db, const DayWindow& window,
                  const std::vector<std::string>& extraFields = {});

// QueryChanged asks m's db for the window's change window: the documents
// whose `field` holds an instant of the window's day (a BSON date, or
// seconds or milliseconds since the epoch as a number, local midnight to
// local midnight as the window) and whose _id is outside the window and
// outside the windows of `read` (the run's other days, whose id windows
// read their documents), so that none is read by two queries of a run. It
// is not in _id order on a store that walks an index on the field, and its
// documents can change while it is read: its resume keeps ids as
// ScanPosition says, and never trusts a count. Same projection and
// ownership as QueryDay.
DayQuery QueryChanged(toolbelt::mongodb::MongodbSim& m, const std::string& db,
                      const DayWindow& window, const std::string& field,
                      const std::vector<std::string>& extraFields = {},
                      const std::vector<DayWindow>& read = {});

// IdRanges is window together with others as the fewest windows that hold
// them all, in time order: days next to each other make one.
std::vector<DayWindow> IdRanges(const DayWindow& window, const std::vector<DayWindow>& others);

// ReadDocument reads the one document of db's "bidding" whose _id is id (an
// object id when id is its 24 lowercase hexadecimal digits and one exists,
// else the text), with the run's projection; nullopt when there is none, an
// error when the store could not be asked.
toolbelt::Result<std::optional<toolbelt::Document>> ReadDocument(
    toolbelt::mongodb::MongodbSim& m, const std::string& db, const std::string& id,
    const std::vector<std::string>& extraFields = {});

// How a scan goes on when the store's cursor fails under it (a network
// error, a restarted store, a cursor the server no longer knows): after a
// pause it asks for what it has not read yet, as ScanPosition says, so that
// none is checked twice and none is missed. Each try waits twice as long as
// the one before, up to SCAN_RESUME_MAX_PAUSE.
struct ScanResume {
  std::size_t Tries = 0;  // 0: the first failure ends the scan, and no id is kept
  std::chrono::milliseconds FirstPause{2000};
  std::size_t KeptIds = SCAN_KEPT_IDS;  // see ScanPosition
};
inline constexpr std::size_t DEFAULT_SCAN_RESUME_TRIES = 5;
inline constexpr std::chrono::milliseconds SCAN_RESUME_FIRST_PAUSE{2000};
inline constexpr std::chrono::milliseconds SCAN_RESUME_MAX_PAUSE{30000};

// What a scan read.
struct ScanResult {
  std::int64_t Count = 0;                  // documents read (each once)
  std::int64_t Changed = 0;                // of them, read by the change window's query
  std::array<std::int64_t, 4> Rejected{};  // by the rule that failed first
  std::int64_t Candidates = 0;
  std::int64_t Undecodable = 0;            // documents stepped over: they could not be decoded
  std::int64_t Resumes = 0;                // times the scan went on after its cursor failed
  std::optional<toolbelt::Error> Failure;  // set when the window was not read to its end
  bool Interrupted = false;                // a stop was requested before the end
};

// The failure of a scan that ran out of memory; short enough to be made
// without allocating.
inline constexpr const char* SCAN_OUT_OF_MEMORY = "out of memory";

// ScanDay reads the window through query, logs progress every
// PROGRESS_EVERY documents, and hands each candidate to checks. The cursor
// is opened and read on a thread of its own, which hands the documents over
// a store batch at a time, at most PREFETCH_DOCUMENTS ahead besides the
// batch it is reading; this thread only ever waits for those batches.
// progress, when given, is told as it goes (when it is shown, the reader
// counts the window first, for its total). A document that cannot be
// decoded is logged with its id and stepped over; a cursor that fails is
// resumed as resume says. A stop request ends the scan at once, whatever
// the store is doing: the reader is then left to the process's exit. So is
// a failed allocation, which leaves the window not fully read
// (SCAN_OUT_OF_MEMORY), and checks given up for want of memory
// (CheckStage::GivenUp), which say so themselves. With changed, the change
// window's query is read the same way once query has been read to its end.
// watch, when given, is told of every document read and decoded, candidate
// or not, once, on this thread.
ScanResult ScanDay(DayQuery query, CheckStage& checks, Progress* progress = nullptr,
                   ScanResume resume = {}, std::optional<DayQuery> changed = std::nullopt,
                   ScanWatch* watch = nullptr);

}  // namespace escheck
