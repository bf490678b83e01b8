/*
 * Keeps the ids a scan read, each with the rule that rejected it, as 13-byte entries: twelve id
 * bytes and a rule byte. Add appends into fixed-size blocks held by pointer, so entries never move
 * as the block list grows. Seal sorts them in place through Iter, which shows the blocks as one
 * array. Find binary-searches them and answers only after Seal, and any Add undoes the seal.
 */
#include "timed_tasks/escheck/store_side/read_ids.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace escheck {

// A random-access iterator over the blocks, for sorting and searching them
// in place as one array.
class ReadIds::Iter {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = Entry*;
  using reference = Entry&;

  Iter() = default;
  Iter(const std::unique_ptr<Block>* blocks, difference_type at) : blocks_(blocks), at_(at) {}

  reference operator*() const {
    const auto i = static_cast<std::size_t>(at_);
    // Entry i lives in block i >> BLOCK_SHIFT at slot i & (BLOCK_IDS - 1); with a shift of 4 and
    // 16 ids a block, entry 37 is block 2, slot 5.
    return (*blocks_[i >> BLOCK_SHIFT])[i & (BLOCK_IDS - 1)];
  }
  pointer operator->() const { return &**this; }
  reference operator[](difference_type n) const { return *(*this + n); }
  Iter& operator++() {
    ++at_;
    return *this;
  }
  Iter operator++(int) {
    Iter was = *this;
    ++at_;
    return was;
  }
  Iter& operator--() {
    --at_;
    return *this;
  }
  Iter operator--(int) {
    Iter was = *this;
    --at_;
    return was;
  }
  Iter& operator+=(difference_type n) {
    at_ += n;
    return *this;
  }
  Iter& operator-=(difference_type n) {
    at_ -= n;
    return *this;
  }
  friend Iter operator+(Iter it, difference_type n) { return it += n; }
  friend Iter operator+(difference_type n, Iter it) { return it += n; }
  friend Iter operator-(Iter it, difference_type n) { return it -= n; }
  friend difference_type operator-(const Iter& a, const Iter& b) { return a.at_ - b.at_; }
  friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const Iter& a, const Iter& b) { return a.at_ <=> b.at_; }

 private:
  // Points into blocks_'s storage, so an iterator lasts only until an Add grows that vector.
  const std::unique_ptr<Block>* blocks_ = nullptr;
  difference_type at_ = 0;
};

namespace {

// Ids are unique in a day's scan: the id alone orders them.
bool idLess(const std::array<std::uint8_t, 13>& a, const std::array<std::uint8_t, 13>& b) {
  // Only the twelve id bytes are compared: the rule byte never orders entries.
  return std::memcmp(a.data(), b.data(), 12) < 0;
}

}  // namespace

ReadIds::Iter ReadIds::begin() const { return Iter(blocks_.data(), 0); }
ReadIds::Iter ReadIds::end() const {
  return Iter(blocks_.data(), static_cast<std::ptrdiff_t>(size_));
}

void ReadIds::Add(const toolbelt::ObjectId& id, int rule) {
  if (size_ == blocks_.size() * BLOCK_IDS) {
    // Both allocations come before anything changes.
    auto block = std::make_unique<Block>();
    // Reserving first, doubling from 16, means push_back cannot allocate, so a throw leaves size_
    // and blocks_ unchanged.
    if (blocks_.size() == blocks_.capacity())
      blocks_.reserve(std::max<std::size_t>(16, 2 * blocks_.size()));
    blocks_.push_back(std::move(block));
  }
  Entry& e = (*blocks_[size_ >> BLOCK_SHIFT])[size_ & (BLOCK_IDS - 1)];
  std::memcpy(e.Bytes.data(), id.Bytes.data(), 12);
  // The rule is kept as one unsigned byte.
  e.Bytes[12] = static_cast<std::uint8_t>(rule);
  ++size_;
  sealed_ = false;
}

void ReadIds::Seal() {
  auto less = [](const Entry& a, const Entry& b) { return idLess(a.Bytes, b.Bytes); };
  // Ids added already in order skip the sort.
  if (!std::is_sorted(begin(), end(), less)) std::sort(begin(), end(), less);
  sealed_ = true;
}

std::optional<int> ReadIds::Find(const toolbelt::ObjectId& id) const {
  // Before Seal the entries may be unsorted, so every id reads as not found.
  if (!sealed_) return std::nullopt;
  // The key's rule byte is zero; it is never compared.
  Entry key{};
  std::memcpy(key.Bytes.data(), id.Bytes.data(), 12);
  auto less = [](const Entry& a, const Entry& b) { return idLess(a.Bytes, b.Bytes); };
  const Iter it = std::lower_bound(begin(), end(), key, less);
  if (it == end() || std::memcmp(it->Bytes.data(), id.Bytes.data(), 12) != 0) return std::nullopt;
  return it->Bytes[12];
}

}  // namespace escheck
