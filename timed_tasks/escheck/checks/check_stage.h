// CheckStage: where the scan hands each candidate document, and where the
// ids of the missing ones come out. Two stages exist: one HEAD request per
// document (HeadStage), and batched multi-document lookups (MgetPool).
//
// Thread contract: Started, Submit, MissingCount, Finish and Counts are
// called from the scan's thread; the stage checks on threads of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "timed_tasks/escheck/checks/missing_ids.h"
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

// What the checks found, by kind; the failed ones also by cause, most
// frequent first. OutOfMemory: the checks were given up for want of memory,
// so some candidates were not checked (nor counted here).
struct CheckCounts {
  std::size_t Present = 0;
  std::size_t Absent = 0;
  std::size_t Failed = 0;
  std::vector<FailureCause> Causes;
  bool OutOfMemory = false;
};

class CheckStage {
 public:
  virtual ~CheckStage() = default;
  // Started tells whether the stage's threads could be started; a stage
  // that could not start them must not be used.
  virtual toolbelt::Status Started() const = 0;
  // Submit hands doc over, waiting while the stage is full. Like every
  // member, it never throws: once memory runs out anywhere in the checks
  // they are given up (Counts tells), and Submit drops what it is handed.
  virtual void Submit(toolbelt::Document doc) = 0;
  // MissingCount is the number of ids collected so far.
  virtual std::size_t MissingCount() = 0;
  // Finish waits until every submitted check is done and returns the ids.
  virtual MissingIds Finish() = 0;
  virtual CheckCounts Counts() = 0;
};

}  // namespace escheck
