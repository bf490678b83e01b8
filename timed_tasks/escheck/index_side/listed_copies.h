// ListedCopies: the copies a day's listing found whose id the day's scan did
// not read, kept until the store has been asked about each id, and for the
// orphans among them until they are deleted. Each id is kept once, with the
// index of every copy of it: an alias over several indices may hold one id
// in more than one, and each copy is deleted on its own.
//
// On a healthy day it holds nothing; on a day whose store lacks the day it
// holds every listed copy, so a copy takes few bytes: its id as MissingIds
// keeps one, and 12 for its index and the id's list of copies. Over several
// indices each id also takes a place in the set that finds a second copy.
//
// Ownership: a plain value. Thread contract: none; the index side's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "timed_tasks/escheck/index_side/index_listing.h"
#include "timed_tasks/escheck/tallies/missing_ids.h"

namespace escheck {

class ListedCopies {
 public:
  // severalIndices: the copies come from more than one index, so an id may
  // come twice.
  explicit ListedCopies(bool severalIndices) : several_(severalIndices) {}

  // Add keeps c (a second copy of an id joins the first); it throws
  // std::bad_alloc when there is no memory for it.
  void Add(ListedCopy&& c);

  // The ids, each once, in the order they were first listed.
  const MissingIds& Ids() const { return ids_; }
  std::size_t size() const { return ids_.size(); }
  // Every copy of the i-th id: its id and index.
  std::vector<ListedCopy> CopiesOf(std::size_t i) const;

 private:
  static constexpr std::uint32_t NONE = 0xffffffff;
  struct Copy {
    std::uint32_t Next;   // the id's next copy, or NONE
    std::uint32_t Index;  // its place in indices_
  };

  const bool several_;
  MissingIds ids_;
  std::vector<std::uint32_t> first_;  // beside ids_: the id's first copy
  std::vector<std::uint32_t> last_;   // beside ids_, over several indices: its last copy
  std::vector<Copy> copies_;
  std::vector<std::string> indices_;  // the indices' names, each once
  // Over several indices: the ids seen, each with its place in ids_.
  std::unordered_map<std::string, std::uint32_t> seen_;
};

}  // namespace escheck
