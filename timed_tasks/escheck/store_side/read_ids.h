// ReadIds: the ids of the documents a day's scan read, candidates or not,
// each with what the scan made of it (a candidate, or the field rule that
// rejected it), kept so that the index's listing of the day can be held
// against them.
//
// A day can hold millions of them, so each takes BYTES_PER_ID: its object
// id's 12 bytes and one for the rule, in blocks of a fixed size that are
// never copied as the set grows (a growing array would hold up to three
// times its size while it moves). Seal sorts them in place once the scan
// is over; Find then answers in log time. The store hands a window over in
// _id order where it walks an index (MongoDB does), and Seal finds such a
// set sorted already.
//
// Ownership: a plain value; it owns its blocks. Thread contract: none of
// its own; the scan's thread fills it and the day's run reads it after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "timed_tasks/escheck/store_side/scan_watch.h"
#include "toolbelt/value.h"

namespace escheck {

class ReadIds : public ScanWatch {
 public:
  // The heap an id costs: its 13 bytes, and its block's share of the
  // allocator's overhead and of the list of blocks (under 0.01 byte).
  static constexpr std::size_t BYTES_PER_ID = 13;

  // Add keeps id with rule (0: a candidate, 1 to 4: the rule that rejected
  // it). It throws std::bad_alloc when there is no memory for it, and the
  // set is then as it was. Not after Seal.
  void Add(const toolbelt::ObjectId& id, int rule);
  void Read(const toolbelt::ObjectId& id, int rule) override { Add(id, rule); }
  // Seal sorts the ids; Find needs it.
  void Seal();
  // Find gives the rule an id was read with (0: a candidate), or nothing
  // when the scan did not read it.
  std::optional<int> Find(const toolbelt::ObjectId& id) const;
  std::size_t size() const { return size_; }

 private:
  struct Entry {
    std::array<std::uint8_t, 13> Bytes;  // the id, then the rule
  };
  // Ids a block holds: 52 KiB, below the size from which the allocator
  // maps blocks of their own.
  static constexpr std::size_t BLOCK_SHIFT = 12;
  static constexpr std::size_t BLOCK_IDS = std::size_t{1} << BLOCK_SHIFT;
  using Block = std::array<Entry, BLOCK_IDS>;
  class Iter;

  Iter begin() const;
  Iter end() const;

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t size_ = 0;
  bool sealed_ = false;
};

}  // namespace escheck
