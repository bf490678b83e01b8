/*
 * Read counts each id not read before, follows the largest id and whether each came above the
 * last, and keeps ids up to the cap. After a cursor fails, Plan picks the query to reopen from
 * these, asking for a count only when it decides. Resumed then either sorts the kept ids, so that
 * Read steps over them as a whole-window query gives them again, or lets them go.
 */
#include "timed_tasks/escheck/store_side/scan_position.h"

#include <algorithm>

namespace escheck {

using toolbelt::ObjectId;

// Only the first sorted_ ids are sorted; ids kept after a Whole resume lie unsorted behind them
// and are not searched.
bool ScanPosition::seenBefore(const ObjectId& id) const {
  return std::binary_search(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                            id);
}

void ScanPosition::dropKept() {
  std::vector<ObjectId>().swap(kept_);
  sorted_ = 0;
}

bool ScanPosition::Read(const ObjectId& id) {
  // A repeat returns before it counts, so placed_ and inOrder_ see each id once.
  if (sorted_ > 0 && seenBefore(id)) return false;
  ++placed_;
  // An id at or below the largest clears inOrder_ for the rest of the scan.
  if (largest_ && !(*largest_ < id)) inOrder_ = false;
  if (!largest_ || *largest_ < id) largest_ = id;
  if (keepsAll_) {
    // With a cap of 3, ids 1, 2 and 3 are kept; the fourth read sets keepsAll_ false and is not
    // kept. A cap of 0 stops keeping at the first read.
    if (kept_.size() < cap_) {
      // All at once, so that the ids never cost twice their size while the
      // vector grows.
      if (kept_.capacity() == 0) kept_.reserve(cap_);
      kept_.push_back(id);
    } else {
      keepsAll_ = false;
      // A whole-window query under way still gives the kept ones again.
      if (sorted_ == 0) dropKept();
    }
  }
  return true;
}

ResumePlan ScanPosition::Plan(
    const std::function<toolbelt::Result<std::int64_t>(const ObjectId&)>& countUpTo) const {
  using Kind = ResumePlan::Kind;
  if (unplaced_) {
    return {Kind::GiveUp,
            {},
            "a document whose id could not be read was read, so no query can step over exactly "
            "the documents read"};
  }
  if (!largest_) return {Kind::Whole, {}, ""};
  // Out of order with every id at hand: a count could only disagree.
  if (keepsAll_ && !inOrder_) return {Kind::Whole, {}, ""};
  if (!countable_) {
    if (keepsAll_) return {Kind::Whole, {}, ""};
    return {Kind::GiveUp,
            {},
            std::to_string(placed_) +
                " documents of the change window were read, whose documents can change while the "
                "scan waits, so that no count tells the unread ones; the ids of no more than the "
                "first " +
                std::to_string(cap_) + " are kept to step over"};
  }
  // Equal counts mean no id at or below the largest is unread. Reading 2, 3, 4, 5 of {2, 3, 4, 5,
  // 6, 1} counts 5 up to id 5 against 4 read, so id 1 is unread and Above would miss it.
  auto upTo = countUpTo(*largest_);
  if (!upTo) return {Kind::Retry, {}, upTo.Err().Message};
  if (*upTo == placed_) return {Kind::Above, *largest_, ""};
  if (keepsAll_) return {Kind::Whole, {}, ""};
  return {Kind::GiveUp,
          {},
          std::to_string(*upTo) + " of the window's documents lie up to " +
              toolbelt::ObjectIdHex(*largest_) + " and " + std::to_string(placed_) +
              " were read; the ids of no more than the first " + std::to_string(cap_) +
              " are kept, so the unread ones cannot be told apart"};
}

// Must follow the query that was actually opened: Read's stepping over depends on sorted_.
void ScanPosition::Resumed(const ResumePlan& plan) {
  if (plan.What == ResumePlan::Kind::Whole) {
    std::sort(kept_.begin(), kept_.end());
    sorted_ = kept_.size();
    return;
  }
  // Nothing below After comes again.
  sorted_ = 0;
  // Ids that outgrew the cap while sorted_ held them are freed here.
  if (!keepsAll_) dropKept();
}

}  // namespace escheck
