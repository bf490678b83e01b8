// CheckTally: what the checks of one window found, by kind, and the ids of
// the documents found missing (absent or not checkable), in the order their
// checks finished, held compactly (MissingIds).
//
// Thread contract: Record is called from the stage's threads, the rest from
// the scan's thread; everything is guarded by mu_.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/checks/document_exists.h"
#include "timed_tasks/escheck/checks/missing_ids.h"

namespace escheck {

class CheckTally {
 public:
  // Record counts one check; cause matters for CouldNotCheck only.
  void Record(ExistsResult::Kind what, std::string_view id, std::string_view cause = {}) {
    std::lock_guard<std::mutex> hold(mu_);
    switch (what) {
      case ExistsResult::Kind::Present:
        ++counts_.Present;
        return;
      case ExistsResult::Kind::Absent:
        ++counts_.Absent;
        break;
      case ExistsResult::Kind::CouldNotCheck: {
        ++counts_.Failed;
        auto [it, added] = causes_.try_emplace(std::string(cause));
        if (added) it->second.Example = id;
        ++it->second.Count;
        break;
      }
    }
    ids_.Add(id);
  }
  std::size_t MissingCount() {
    std::lock_guard<std::mutex> hold(mu_);
    return ids_.size();
  }
  CheckCounts Counts() {
    std::lock_guard<std::mutex> hold(mu_);
    CheckCounts out = counts_;
    for (const auto& [cause, c] : causes_) out.Causes.push_back({cause, c.Count, c.Example});
    std::stable_sort(
        out.Causes.begin(), out.Causes.end(),
        [](const FailureCause& a, const FailureCause& b) { return a.Count > b.Count; });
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
  std::map<std::string, Seen> causes_;
};

}  // namespace escheck
