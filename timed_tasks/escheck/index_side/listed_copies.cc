/*
 * Keeps listed copies compactly: each id once in ids_, heading a chain of Copy entries in copies_
 * linked through Next, with index names stored once and referred to by position. Add builds the
 * chains; CopiesOf walks them back into ListedCopy values.
 */
#include "timed_tasks/escheck/index_side/listed_copies.h"

#include <algorithm>
#include <utility>

namespace escheck {

void ListedCopies::Add(ListedCopy&& c) {
  // A linear search keeps each index name once in indices_.
  auto indexAt = std::find(indices_.begin(), indices_.end(), c.Index);
  if (indexAt == indices_.end()) {
    indices_.push_back(c.Index);
    indexAt = indices_.end() - 1;
  }
  const Copy copy{NONE, static_cast<std::uint32_t>(indexAt - indices_.begin())};
  const auto at = static_cast<std::uint32_t>(copies_.size());
  copies_.push_back(copy);
  // From one index each Add is a new id, so seen_ and last_ are left untouched.
  if (several_) {
    const auto [seen, added] = seen_.try_emplace(c.Id, static_cast<std::uint32_t>(ids_.size()));
    if (!added) {
      copies_[last_[seen->second]].Next = at;
      last_[seen->second] = at;
      return;
    }
    last_.push_back(at);
  }
  first_.push_back(at);
  ids_.Add(c.Id);
}

std::vector<ListedCopy> ListedCopies::CopiesOf(std::size_t i) const {
  std::vector<ListedCopy> out;
  const std::string id = ids_[i];
  for (std::uint32_t at = first_[i]; at != NONE; at = copies_[at].Next) {
    const Copy& c = copies_[at];
    ListedCopy l;
    l.Id = id;
    l.Index = indices_[c.Index];
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace escheck
