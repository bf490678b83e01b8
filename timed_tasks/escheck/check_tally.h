// CheckTally: what the checks of one window found, by kind, and the ids of
// the documents found missing (absent or not checkable), in the order their
// checks finished.
//
// Thread contract: Record is called from the check workers, the rest from
// the scan's thread; everything is guarded by mu_.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "timed_tasks/escheck/check_stage.h"
#include "timed_tasks/escheck/document_exists.h"

namespace escheck {

class CheckTally {
 public:
  void Record(ExistsResult::Kind what, std::string id) {
    std::lock_guard<std::mutex> hold(mu_);
    switch (what) {
      case ExistsResult::Kind::Present:
        ++counts_.Present;
        return;
      case ExistsResult::Kind::Absent:
        ++counts_.Absent;
        break;
      case ExistsResult::Kind::CouldNotCheck:
        ++counts_.Failed;
        break;
    }
    ids_.push_back(std::move(id));
  }
  std::size_t MissingCount() {
    std::lock_guard<std::mutex> hold(mu_);
    return ids_.size();
  }
  CheckCounts Counts() {
    std::lock_guard<std::mutex> hold(mu_);
    return counts_;
  }
  std::vector<std::string> TakeIds() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(ids_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
  CheckCounts counts_;
};

}  // namespace escheck
