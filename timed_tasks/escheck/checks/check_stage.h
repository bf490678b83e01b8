// checks/: the per-candidate checks that the scan feeds: one HEAD request
// a document (head_stage) or batched lookups (mget_pool, with the content
// comparison of loose_equal), the hand-off between the scan and the
// stage's threads, and the tally of what the checks found.
//
// CheckStage: where the scan hands each candidate document, and where the
// ids of the missing ones (and of the stale copies) come out. Two stages
// exist: one HEAD request per document (HeadStage), and batched
// multi-document lookups (MgetPool).
//
// Thread contract: Started, Submit, MissingCount, Finish and Counts are
// called from the scan's thread; the stage checks on threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "timed_tasks/escheck/tallies/missing_ids.h"
#include "toolbelt/result.h"
#include "toolbelt/value.h"

namespace escheck {

// Checks that failed one way, with one of their ids as an example.
struct FailureCause {
  std::string Cause;  // "answered 503", "timed out", ...
  std::size_t Count = 0;
  std::string Example;
  bool operator==(const FailureCause&) const = default;
};

// Stale copies that differ in one compared field (or copies whose values of
// it cannot be compared), with the first one found as an example: its id
// and both values as shown (loose_equal.h), cut to STALE_VALUE_CHARS
// characters, not yet escaped.
struct StaleField {
  std::string Field;
  std::size_t Count = 0;
  std::string Example;
  std::string Store;
  std::string Index;
  bool operator==(const StaleField&) const = default;
};
inline constexpr std::size_t STALE_VALUE_CHARS = 40;

// Copies whose content was not compared because their answer alone is over
// the lookup's bound, with the first one as an example and its size as
// shown ("2097236 bytes", or "over N bytes" when the node did not say).
struct TooLargeCopies {
  std::size_t Count = 0;
  std::string Example;
  std::string Size;
  bool operator==(const TooLargeCopies&) const = default;
};

// What the checks found, by kind; the failed ones also by cause, most
// frequent first. Present copies are up to date, or could not be compared
// in full: NotComparable counts those (a compared value the rules cannot
// compare, or a copy too large to read, TooLarge), and NotComparableFields
// counts, for each field, the copies whose value of it could not be
// compared, stale ones among them. A stale one (present, but differing in
// a compared field) counts as Stale only, and in StaleFields once for each
// field it differs in, in the order the fields are compared. OutOfMemory:
// the checks were given up for want of memory, so some candidates were not
// checked (nor counted here).
struct CheckCounts {
  std::size_t Present = 0;
  std::size_t Absent = 0;
  std::size_t Stale = 0;
  std::size_t Failed = 0;
  std::size_t NotComparable = 0;
  std::vector<FailureCause> Causes;
  std::vector<StaleField> StaleFields;
  std::vector<StaleField> NotComparableFields;
  TooLargeCopies TooLarge;
  bool OutOfMemory = false;
};

class CheckStage {
 public:
  virtual ~CheckStage() = default;
  // Started tells whether the stage's threads could be started; a stage
  // that could not start them must not be used.
  virtual toolbelt::Status Started() const = 0;
  // Submit hands doc over, waiting while the stage is full. A stage that
  // compares content compares the document's values with its copy's. Like
  // every member, it never throws: once memory runs out anywhere in the
  // checks they are given up (Counts tells), and Submit drops what it is
  // handed.
  virtual void Submit(toolbelt::Document doc) = 0;
  // SubmitById hands over a document that is known by its id alone: it is
  // checked for its presence only, whatever the stage compares. The stages
  // of the job give it their own, which never throws.
  virtual void SubmitById(std::string id) { Submit(toolbelt::Document{{"_id", std::move(id)}}); }
  // MissingCount is the number of ids collected so far, stale ones with the
  // missing: all are to be requested.
  virtual std::size_t MissingCount() = 0;
  // Finish waits until every submitted check is done and returns the ids
  // of the missing documents.
  virtual MissingIds Finish() = 0;
  // TakeFailed gives, after Finish, the places in its list of the ids whose
  // check failed (the rest are absent): they are missing, but not known to
  // be. Places, not ids: a day the node is down fails every check.
  virtual std::vector<std::uint32_t> TakeFailed() { return {}; }
  // TakeStale gives the ids of the stale copies, after Finish; a stage that
  // compares no content finds none.
  virtual MissingIds TakeStale() { return {}; }
  virtual CheckCounts Counts() = 0;
  // GivenUp tells, without allocating, that memory ran out and the checks
  // were given up: whatever is handed over now is dropped, so the scan that
  // feeds them stops.
  virtual bool GivenUp() { return false; }
};

}  // namespace escheck
