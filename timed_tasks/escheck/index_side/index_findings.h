// What the index's side of one day found: with --orphans, the index's
// documents of the day held against what the day's scan read; with
// --counts, the two sides' counts, day and hours. Both are kept in the
// day's result (DayStats) and decide, with it, whether the day completed.
//
// Their id lists are MissingIds, as compact as the day's missing ids: a day
// whose index holds what the store does not can list millions.
//
// Thread contract: plain values, filled on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"

namespace escheck {

// The orphans of a day, and what became of them.
struct IndexFindings {
  std::string Field;        // IndexTimeField
  std::int64_t Listed = 0;  // the index's documents of the day, as listed
  // Why the listing did not reach its end (the listed part still counts).
  std::optional<std::string> ListingFailure;
  // Index documents of the day whose id the store does not hold, each
  // confirmed by a point read.
  MissingIds Orphans;
  // Listed ids the scan did not read that the store holds all the same (a
  // document of another day, one the scan could not decode, a text id).
  std::int64_t HeldElsewhere = 0;
  // Why some listed ids could not be confirmed either way (the store
  // failed), and how many.
  std::optional<std::string> ConfirmFailure;
  std::int64_t Unconfirmed = 0;
  // The day's documents that a field rule excludes and the index holds, by
  // rule (RULE_NAMES order).
  std::array<MissingIds, 4> ExcludedIndexed;

  // --delete-orphans.
  bool DeleteAsked = false;
  MissingIds Deleted;
  MissingIds BackInStore;            // the second point read found them: kept
  MissingIds Gone;                   // the node had no copy of them any more
  MissingIds Changed;                // a copy was written again since it was listed: kept
  bool DeleteLimitExceeded = false;  // more orphans than MaxDeletes: none deleted
  std::int64_t MaxDeletes = 0;
  // Why no orphan of the day was deleted although some were to be: the
  // store side or the orphans' share gave no proof that the store lacks
  // them (a scan that read nothing, orphans over MaxDeleteShare, a store
  // read from a secondary, ids of a kind the look-up cannot find).
  std::optional<std::string> DeleteRefused;
  // Why orphans that were to be deleted were not, by cause (a refusal is one).
  std::vector<FailureCause> DeleteFailures;

  std::int64_t ExcludedIndexedCount() const {
    std::int64_t n = 0;
    for (const auto& ids : ExcludedIndexed) n += static_cast<std::int64_t>(ids.size());
    return n;
  }
  std::size_t NotDeleted() const {
    std::size_t n = 0;
    for (const auto& c : DeleteFailures) n += c.Count;
    return n;
  }
};

// One side against the other over a stretch of time.
struct CountFigures {
  std::int64_t Candidates = 0;  // the store's, by the scan and the four rules
  std::int64_t Rejected = 0;
  std::int64_t Index = 0;  // the index's documents in the field's window
  bool Differ() const { return Candidates != Index; }
};

struct HourCounts {
  std::int64_t Start = 0;  // Unix second the hour began
  std::int64_t End = 0;
  CountFigures Figures;
};

// --counts: a day's counts, and for a day that differs each hour's.
struct DayCounts {
  std::string Field;  // IndexTimeField
  CountFigures Day;
  std::vector<HourCounts> Hours;       // every hour, when the day differs
  std::optional<std::string> Failure;  // the index could not be counted
  bool Differ() const { return !Failure && Day.Differ(); }
};

}  // namespace escheck
