// CheckTally: what the checks of one window found, by kind, and the ids of
// the documents found missing (absent or not checkable), in the order their
// checks finished, held compactly (MissingIds); and whether the checks
// were given up because memory ran out (an id that could not be kept is a
// document that was not checked, so the day cannot be taken as checked).
//
// Thread contract: Record is called from the stage's threads, the rest from
// the scan's thread; everything is guarded by mu_.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/checks/document_exists.h"
#include "timed_tasks/escheck/checks/missing_ids.h"

namespace escheck {

class CheckTally {
 public:
  // Record counts one check; cause matters for CouldNotCheck only. It never
  // throws: without the memory to keep the id it gives the checks up, and
  // says so (false), so that the stage stops checking.
  [[nodiscard]] bool Record(ExistsResult::Kind what, std::string_view id,
                            std::string_view cause = {}) {
    std::lock_guard<std::mutex> hold(mu_);
    try {
      switch (what) {
        case ExistsResult::Kind::Present:
          ++counts_.Present;
          break;
        case ExistsResult::Kind::Absent:
          ids_.Add(id);
          ++counts_.Absent;
          break;
        case ExistsResult::Kind::CouldNotCheck: {
          ids_.Add(id);
          ++counts_.Failed;
          auto [it, added] = causes_.try_emplace(std::string(cause));
          if (added) it->second.Example = id;
          ++it->second.Count;
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
    return !outOfMemory_;
  }
  // GiveUp says that the checks ran out of memory; it allocates nothing.
  void GiveUp() {
    std::lock_guard<std::mutex> hold(mu_);
    outOfMemory_ = true;
  }
  bool GivenUp() {
    std::lock_guard<std::mutex> hold(mu_);
    return outOfMemory_;
  }
  std::size_t MissingCount() {
    std::lock_guard<std::mutex> hold(mu_);
    return ids_.size();
  }
  CheckCounts Counts() {
    std::lock_guard<std::mutex> hold(mu_);
    CheckCounts out = counts_;
    try {
      for (const auto& [cause, c] : causes_) out.Causes.push_back({cause, c.Count, c.Example});
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;  // the causes cannot all be told
    }
    std::stable_sort(
        out.Causes.begin(), out.Causes.end(),
        [](const FailureCause& a, const FailureCause& b) { return a.Count > b.Count; });
    out.OutOfMemory = outOfMemory_;
    return out;
  }
  MissingIds TakeIds() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(ids_);
  }

 private:
  struct Seen {
    std::size_t Count = 0;
    std::string Example;
  };
  std::mutex mu_;
  MissingIds ids_;
  CheckCounts counts_;  // without Causes, which causes_ holds
  bool outOfMemory_ = false;
  std::map<std::string, Seen> causes_;
};

}  // namespace escheck
