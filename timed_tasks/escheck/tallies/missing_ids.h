// tallies/: the day's lists and tallies of ids (missing_ids) and of the
// runs of missing documents in time (missing_ranges). They know nothing of
// the checks that fill them or of the report that reads them.
//
// MissingIds: a compact list of document ids, in the order they were
// added: a day's missing documents and stale copies, held from the checks
// until the dispatch and the report, and the index side's findings (the
// listed ids the scan did not read, orphans, excluded but indexed).
//
// A day can hold millions of them, so each is kept in as few bytes as it
// can be given back from: an id that is an object id's 24 lowercase
// hexadecimal digits (what the store's object ids become) takes its 12 bytes;
// any other id (a text id, an empty one) is kept as its text, with its
// position. Object ids sit in blocks of a fixed size that are never copied
// as the list grows, so the list never holds twice its size while growing.
// An id comes back byte for byte as it was added. An empty list holds no
// memory, and moving a list allocates none: a list can be handed on when
// memory has run out.
//
// Ownership: a plain value; it owns its blocks. Thread contract: none of its
// own; the tally guards the one the checks fill.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbelt/value.h"

namespace escheck {

class MissingIds {
 public:
  // The most an id costs the heap: an object id its 12 bytes and its
  // block's share of the allocator's overhead; a text id its length, its
  // position and its string (40 bytes), the allocator's header and rounding
  // of its text (up to 24), and its chunk's share of the list of chunks.
  static constexpr std::size_t OBJECT_ID_BYTES = 13;
  static constexpr std::size_t TEXT_ID_OVERHEAD_BYTES = 104;

  MissingIds() = default;
  MissingIds(std::initializer_list<std::string_view> ids);
  MissingIds(const MissingIds& o);
  MissingIds& operator=(const MissingIds& o);
  // A list moved from is empty, and can be filled again.
  MissingIds(MissingIds&& o) noexcept
      : blocks_(std::move(o.blocks_)),
        objects_(std::exchange(o.objects_, 0)),
        texts_(std::move(o.texts_)),
        textCount_(std::exchange(o.textCount_, 0)) {
    o.blocks_.clear();
    o.texts_.clear();
  }
  MissingIds& operator=(MissingIds&& o) noexcept {
    blocks_ = std::move(o.blocks_);
    objects_ = std::exchange(o.objects_, 0);
    texts_ = std::move(o.texts_);
    textCount_ = std::exchange(o.textCount_, 0);
    o.blocks_.clear();
    o.texts_.clear();
    return *this;
  }

  // Add appends id; it throws std::bad_alloc when there is no memory for
  // it, and the list is then as it was.
  void Add(std::string_view id);

  std::size_t size() const { return objects_ + textCount_; }
  bool empty() const { return size() == 0; }
  // The i-th id added, as it was added.
  std::string operator[](std::size_t i) const;

  // Walks the ids in order, each given as its text.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;

    const_iterator() = default;
    std::string operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class MissingIds;
    const_iterator(const MissingIds* ids, std::size_t at, std::size_t textsBefore)
        : ids_(ids), at_(at), textsBefore_(textsBefore) {}
    const MissingIds* ids_ = nullptr;
    std::size_t at_ = 0;
    std::size_t textsBefore_ = 0;  // text ids before position at_
  };
  using value_type = std::string;
  using iterator = const_iterator;
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, size(), textCount_}; }
  // Every id as its text, for a short list.
  std::vector<std::string> Texts() const { return {begin(), end()}; }

  bool operator==(const MissingIds& o) const;

 private:
  struct Text {
    std::size_t At;  // position in the list
    std::string Id;
    bool operator==(const Text&) const = default;
  };
  // Object ids a block holds: with the allocator's header, 256 KiB, which
  // it maps on its own (see memory_settings.h). A block's pages take memory
  // only once ids are written into them, and no other allocation shares
  // them: in the arena the checks' threads share, blocks between answers
  // freed there left holes (about 1 byte an id more, in batched mode). So a
  // block is raw bytes, made without being written: an ObjectId zeroes
  // itself, and a block of them would take all its pages for its first id.
  using IdBytes = decltype(toolbelt::ObjectId::Bytes);
  static constexpr std::size_t BLOCK_IDS = (256 * 1024 - 16) / sizeof(IdBytes);
  using Block = std::array<IdBytes, BLOCK_IDS>;

  // Text ids sit in chunks of TEXT_CHUNK that are never copied once full:
  // only the first grows (by doubling, up to TEXT_CHUNK), so the list never
  // holds its text ids twice while it grows, and a list of one text id
  // takes one small chunk.
  static constexpr std::size_t TEXT_CHUNK = 256;

  // The number of text ids before position i.
  std::size_t textsBefore(std::size_t i) const;
  // With k the text ids before position i: whether the id there is a text
  // id, and the id itself.
  bool isText(std::size_t i, std::size_t k) const;
  std::string at(std::size_t i, std::size_t k) const;
  const Text& text(std::size_t k) const { return texts_[k / TEXT_CHUNK][k % TEXT_CHUNK]; }
  toolbelt::ObjectId object(std::size_t k) const {
    return toolbelt::ObjectId{(*blocks_[k / BLOCK_IDS])[k % BLOCK_IDS]};
  }

  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t objects_ = 0;               // object ids held
  std::vector<std::vector<Text>> texts_;  // by ascending position, all full but the last
  std::size_t textCount_ = 0;             // text ids held
};

// AsObjectId reads id as an object id when it is 24 lowercase hexadecimal
// digits, the one form that gives the same text back.
bool AsObjectId(std::string_view id, toolbelt::ObjectId& out);

}  // namespace escheck
