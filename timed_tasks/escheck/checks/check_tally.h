// CheckTally: what the checks of one window found, by kind, the ids of the
// documents found missing (absent or not checkable), in the order their
// checks finished, and apart from them the ids of the stale copies, with
// the fields they differ in.
//
// Thread contract: Record is called from the stage's threads, the rest from
// the scan's thread; everything is guarded by mu_.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/checks/document_exists.h"

namespace escheck {

class CheckTally {
 public:
  // fields: the compared fields, whose stale copies are counted by field.
  explicit CheckTally(std::vector<std::string> fields = {}) {
    for (auto& f : fields) {
      staleFields_.emplace_back();
      staleFields_.back().Field = std::move(f);
    }
  }

  // Record counts one check; cause matters for CouldNotCheck only.
  void Record(ExistsResult::Kind what, std::string id, std::string_view cause = {}) {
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
    ids_.push_back(std::move(id));
  }
  // RecordStale counts a present copy that differs from the store in the
  // compared fields at the places given (ascending); show(k) gives field k's
  // two values as shown, and is asked only for a field's first example.
  template <class Show>
  void RecordStale(std::string id, const std::vector<std::size_t>& differ, Show show) {
    std::lock_guard<std::mutex> hold(mu_);
    ++counts_.Stale;
    for (std::size_t k : differ) {
      StaleField& f = staleFields_[k];
      if (f.Count++ == 0) {
        f.Example = id;
        std::tie(f.Store, f.Index) = show(k);
      }
    }
    stale_.push_back(std::move(id));
  }
  std::size_t MissingCount() {
    std::lock_guard<std::mutex> hold(mu_);
    return ids_.size() + stale_.size();
  }
  CheckCounts Counts() {
    std::lock_guard<std::mutex> hold(mu_);
    CheckCounts out = counts_;
    for (const auto& [cause, c] : causes_) out.Causes.push_back({cause, c.Count, c.Example});
    for (const auto& f : staleFields_) {
      if (f.Count > 0) out.StaleFields.push_back(f);
    }
    std::stable_sort(
        out.Causes.begin(), out.Causes.end(),
        [](const FailureCause& a, const FailureCause& b) { return a.Count > b.Count; });
    return out;
  }
  std::vector<std::string> TakeIds() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(ids_);
  }
  std::vector<std::string> TakeStale() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(stale_);
  }

 private:
  struct Seen {
    std::size_t Count = 0;
    std::string Example;
  };
  std::mutex mu_;
  std::vector<std::string> ids_;
  std::vector<std::string> stale_;
  CheckCounts counts_;  // without Causes and StaleFields, which the members below hold
  std::vector<StaleField> staleFields_;  // one for each compared field
  std::map<std::string, Seen> causes_;
};

}  // namespace escheck
