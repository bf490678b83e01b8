/*
 * Holds ids compactly. Add stores 24 lowercase hex digits as 12 bytes in fixed blocks, and any
 * other id as text with its position in chunks. Reading back position i needs k, the text ids
 * before it: the id is then text k, or object i - k. operator[] finds k by binary search, while
 * the iterator carries k along so a walk needs no search.
 */
#include "timed_tasks/escheck/tallies/missing_ids.h"

#include <algorithm>

namespace escheck {

bool AsObjectId(std::string_view id, toolbelt::ObjectId& out) {
  // Any other length stays text: 23 digits, or an empty id.
  if (id.size() != 2 * out.Bytes.size()) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: it would come back in lower case
  };
  for (std::size_t i = 0; i < out.Bytes.size(); ++i) {
    const int hi = nibble(id[2 * i]);
    const int lo = nibble(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.Bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

MissingIds::MissingIds(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) Add(id);
}

MissingIds::MissingIds(const MissingIds& o) : texts_(o.texts_), textCount_(o.textCount_) {
  // Only the ids held are copied: the rest of the last block stays unwritten.
  blocks_.reserve(o.blocks_.size());
  for (std::size_t b = 0; b < o.blocks_.size(); ++b) {
    blocks_.push_back(std::make_unique_for_overwrite<Block>());
    // Only the last block can be partial: with BLOCK_IDS + 5 ids, block 0 copies BLOCK_IDS and
    // block 1 copies 5.
    const std::size_t held = std::min(BLOCK_IDS, o.objects_ - b * BLOCK_IDS);
    std::copy_n(o.blocks_[b]->begin(), held, blocks_.back()->begin());
  }
  objects_ = o.objects_;
}

MissingIds& MissingIds::operator=(const MissingIds& o) {
  // The copy is built first, so if it throws, *this is as it was; the move that follows cannot
  // throw.
  if (this != &o) *this = MissingIds(o);
  return *this;
}

bool MissingIds::operator==(const MissingIds& o) const {
  if (objects_ != o.objects_ || texts_ != o.texts_) return false;
  // Blocks' unwritten tails are never compared, only the objects_ ids held.
  for (std::size_t k = 0; k < objects_; ++k) {
    if (object(k) != o.object(k)) return false;
  }
  return true;
}

void MissingIds::Add(std::string_view id) {
  // Everything that can throw comes before the list changes.
  toolbelt::ObjectId oid;
  if (AsObjectId(id, oid)) {
    // True with no blocks, or when the last block is full: a new block is added.
    if (objects_ == blocks_.size() * BLOCK_IDS) {
      blocks_.push_back(std::make_unique_for_overwrite<Block>());
    }
    (*blocks_[objects_ / BLOCK_IDS])[objects_ % BLOCK_IDS] = oid.Bytes;
    ++objects_;
  } else {
    // size() before adding is the new id's position, so positions in texts_ only ascend.
    Text t{size(), std::string(id)};
    if (texts_.empty() || texts_.back().size() == TEXT_CHUNK) {
      std::vector<Text> chunk;
      // Only the first chunk grows by doubling; later ones are reserved whole and never
      // reallocate.
      if (!texts_.empty()) chunk.reserve(TEXT_CHUNK);
      chunk.push_back(std::move(t));
      texts_.push_back(std::move(chunk));
    } else {
      texts_.back().push_back(std::move(t));
    }
    ++textCount_;
  }
}

// Ids at positions 2 and 5 are text: textsBefore(5) gives 1, and isText(5, 1) holds, since text 1
// sits at 5.
std::size_t MissingIds::textsBefore(std::size_t i) const {
  // The first text id at position i or later.
  std::size_t lo = 0, hi = textCount_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (text(mid).At < i) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool MissingIds::isText(std::size_t i, std::size_t k) const {
  return k < textCount_ && text(k).At == i;
}

std::string MissingIds::at(std::size_t i, std::size_t k) const {
  if (isText(i, k)) return text(k).Id;
  // With one text id before position 3, the id there is object 2.
  return toolbelt::ObjectIdHex(object(i - k));
}

std::string MissingIds::operator[](std::size_t i) const { return at(i, textsBefore(i)); }

std::string MissingIds::const_iterator::operator*() const { return ids_->at(at_, textsBefore_); }

MissingIds::const_iterator& MissingIds::const_iterator::operator++() {
  // k moves on only when the iterator steps past a text id.
  if (ids_->isText(at_, textsBefore_)) ++textsBefore_;
  ++at_;
  return *this;
}

}  // namespace escheck
