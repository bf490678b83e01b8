// CheckTally: what the checks of one window found, by kind, the ids of the
// documents found missing (absent or not checkable), in the order their
// checks finished (and of them, apart, those whose check failed), and apart
// from them the ids of the stale copies, with the fields they differ in
// (and those whose values could not be compared); both lists held compactly (MissingIds). And
// whether the checks were given up because memory ran out (an id that could
// not be kept is a document that was not checked, so the day cannot be
// taken as checked).
//
// Thread contract: Record is called from the stage's threads, the rest from
// the scan's thread; everything is guarded by mu_ but whether the checks
// were given up, which is atomic so that the stages read it without a lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "timed_tasks/escheck/checks/check_stage.h"
#include "timed_tasks/escheck/search_node/document_exists.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"

namespace escheck {

class CheckTally {
 public:
  // fields: the compared fields, whose stale copies are counted by field.
  explicit CheckTally(std::vector<std::string> fields = {}) {
    for (auto& f : fields) {
      staleFields_.emplace_back();
      staleFields_.back().Field = f;
      unknownFields_.emplace_back();
      unknownFields_.back().Field = std::move(f);
    }
  }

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
          failed_.push_back(static_cast<std::uint32_t>(ids_.size()));
          try {
            ids_.Add(id);
          } catch (const std::bad_alloc&) {
            failed_.pop_back();
            throw;
          }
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
  void GiveUp() { outOfMemory_ = true; }
  // GivenUp tells whether they were, by GiveUp or by a record that could
  // not be kept; the stages stop checking on it.
  bool GivenUp() const { return outOfMemory_; }
  // RecordContent counts a present copy by its compared fields: stale when
  // it differs from the store in those at the places differ gives
  // (ascending), not comparable in those unknown gives, up to date
  // otherwise. show(k) gives field k's two values as shown, and is asked
  // only for a field's first example. Like Record, it never throws, and
  // says false when the checks are given up.
  template <class Show>
  [[nodiscard]] bool RecordContent(std::string_view id, const std::vector<std::size_t>& differ,
                                   const std::vector<std::size_t>& unknown, Show show) {
    std::lock_guard<std::mutex> hold(mu_);
    try {
      // Everything that allocates comes before anything is counted: a copy
      // whose id could not be kept is not counted at all.
      struct Example {
        StaleField* Field;
        std::string Id, Store, Index;
      };
      std::vector<Example> examples;
      auto example = [&](StaleField& f, std::size_t k) {
        if (f.Count > 0) return;
        Example& e = examples.emplace_back(Example{&f, std::string(id), {}, {}});
        std::tie(e.Store, e.Index) = show(k);
      };
      for (std::size_t k : differ) example(staleFields_[k], k);
      for (std::size_t k : unknown) example(unknownFields_[k], k);
      if (!differ.empty()) {
        stale_.Add(id);
        ++counts_.Stale;
      } else {
        ++counts_.Present;
        if (!unknown.empty()) ++counts_.NotComparable;
      }
      for (std::size_t k : differ) ++staleFields_[k].Count;
      for (std::size_t k : unknown) ++unknownFields_[k].Count;
      for (Example& e : examples) {
        e.Field->Example = std::move(e.Id);
        e.Field->Store = std::move(e.Store);
        e.Field->Index = std::move(e.Index);
      }
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
    return !outOfMemory_;
  }
  // RecordStale counts a copy that differs in the fields at the places
  // given, as RecordContent does.
  template <class Show>
  [[nodiscard]] bool RecordStale(std::string_view id, const std::vector<std::size_t>& differ,
                                 Show show) {
    return RecordContent(id, differ, {}, show);
  }
  // RecordTooLarge counts a present copy whose answer alone was over the
  // lookup's bound, so that its content was not compared; size as shown.
  [[nodiscard]] bool RecordTooLarge(std::string_view id, std::string_view size) {
    std::lock_guard<std::mutex> hold(mu_);
    try {
      if (counts_.TooLarge.Count == 0) {
        std::string example(id), shown(size);
        counts_.TooLarge.Example = std::move(example);
        counts_.TooLarge.Size = std::move(shown);
      }
      ++counts_.TooLarge.Count;
      ++counts_.Present;
      ++counts_.NotComparable;
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
    return !outOfMemory_;
  }
  std::size_t MissingCount() {
    std::lock_guard<std::mutex> hold(mu_);
    return ids_.size() + stale_.size();
  }
  CheckCounts Counts() {
    std::lock_guard<std::mutex> hold(mu_);
    CheckCounts out = counts_;
    try {
      for (const auto& [cause, c] : causes_) out.Causes.push_back({cause, c.Count, c.Example});
      for (const auto& f : staleFields_) {
        if (f.Count > 0) out.StaleFields.push_back(f);
      }
      for (const auto& f : unknownFields_) {
        if (f.Count > 0) out.NotComparableFields.push_back(f);
      }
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
  MissingIds TakeStale() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(stale_);
  }
  std::vector<std::uint32_t> TakeFailed() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(failed_);
  }

 private:
  struct Seen {
    std::size_t Count = 0;
    std::string Example;
  };
  std::mutex mu_;
  MissingIds ids_;
  std::vector<std::uint32_t> failed_;  // the places in ids_ of those whose check failed
  MissingIds stale_;
  CheckCounts counts_;  // without Causes and the fields' counts, which the members below hold
  std::atomic<bool> outOfMemory_{false};
  std::vector<StaleField> staleFields_;    // one for each compared field
  std::vector<StaleField> unknownFields_;  // the same, for values not comparable
  std::map<std::string, Seen> causes_;
};

}  // namespace escheck
