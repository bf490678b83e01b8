/*
 * Stores ids compactly. An id that reads as a lowercase hex object id is kept as its bytes, and
 * any other id as text tagged with its position. The i-th id is rebuilt from whichever list holds
 * it.
 */
#include "timed_tasks/escheck/checks/missing_ids.h"

#include <algorithm>

namespace escheck {

bool AsObjectId(std::string_view id, toolbelt::ObjectId& out) {
  // The id must have exactly two hex digits per byte, no more and no fewer.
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

void MissingIds::Add(std::string_view id) {
  toolbelt::ObjectId oid;
  if (AsObjectId(id, oid)) {
    objects_.push_back(oid);  // unchanged when it throws
  } else {
    // At is the count of ids before this one, so texts_ stays sorted by position, as the binary
    // search in textsBefore needs.
    texts_.push_back(Text{size(), std::string(id)});
  }
}

std::size_t MissingIds::textsBefore(std::size_t i) const {
  auto it = std::lower_bound(texts_.begin(), texts_.end(), i,
                             [](const Text& t, std::size_t at) { return t.At < at; });
  return static_cast<std::size_t>(it - texts_.begin());
}

std::string MissingIds::operator[](std::size_t i) const {
  const std::size_t k = textsBefore(i);
  if (k < texts_.size() && texts_[k].At == i) return texts_[k].Id;
  // For example, with texts at positions 1 and 4, id 3 has one text before it, so it is
  // objects_[2].
  return toolbelt::ObjectIdHex(objects_[i - k]);
}

std::string MissingIds::const_iterator::operator*() const {
  const auto& texts = ids_->texts_;
  if (textsBefore_ < texts.size() && texts[textsBefore_].At == at_) {
    return texts[textsBefore_].Id;
  }
  return toolbelt::ObjectIdHex(ids_->objects_[at_ - textsBefore_]);
}

MissingIds::const_iterator& MissingIds::const_iterator::operator++() {
  const auto& texts = ids_->texts_;
  // Counting the texts passed along the way spares the iterator a search at each step.
  if (textsBefore_ < texts.size() && texts[textsBefore_].At == at_) ++textsBefore_;
  ++at_;
  return *this;
}

}  // namespace escheck
